/*
 * Runs the one start-up check from the constructor: checkRulesOnStart picks a way out on the main
 * thread, a pool thread looks for the file, download sends the request and fetchRules turns the
 * answer into a file. The results meet in one completion, which returns to the main thread to
 * record the date and emit rulesChecked. Work off the main thread holds shared copies of m_parts
 * and m_alive instead of the object, so it can outlast it. An empty optional and a Fetched with
 * written false end alike for listeners.
 */
#include "Tarnwick/stores/UpdateRules.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/stores/RuleDownloadErrors.h"
#include "base/ReplaceFile.h"
#include "base/StringHelpers.h"
#include "platform/defaults/DefaultsSuite.h"
#include "shared/ConsoleCredential.h"
#include "shared/NetworkManager.h"
#include "shared/ServerDate.h"
#include "shared/SharedDefaults.h"

#include <QPointer>
#include <QThreadPool>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace tw::app {

namespace {

// Stands in when mainBundleIdentifier() comes back empty, so the group name is still built from a
// full identifier.
constexpr const char* kDefaultBundleIdentifier = "com.tarnwick.macos.agent";

// Seconds since 1970 as the log shows a date value: the shortest decimal text, a whole number with ".0".
std::string secondsText(double seconds) {
    // The shortest text of a double fits easily in 64 bytes. 1712345678 comes out as "1712345678"
    // and gets ".0"; a text with a point or an exponent stays as it is, and the "n" in the search
    // set keeps "nan" and "inf" from getting a suffix.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

} // namespace

// Gaps in the parts are filled before they are frozen behind a pointer to const, because the pool
// thread later reads them without a lock. The check has to start last, as it copies m_parts.
UpdateRules::UpdateRules(Parts parts, QObject* parent) : QObject(parent) {
    if (!parts.session) parts.session = platform::URLSession::shared();
    if (parts.filtersDirectory.empty()) parts.filtersDirectory = filtersDirectory(appGroupID());
    if (!parts.isConnected) parts.isConnected = [] { return NetworkManager::shared().isConnected(); };
    m_parts = std::make_shared<const Parts>(std::move(parts));
    checkRulesOnStart();
}

UpdateRules::~UpdateRules() {
    m_alive->store(false);
}

std::string UpdateRules::appGroupID() {
    std::string identifier = mainBundleIdentifier();
    return SharedDefaults::groupName(identifier.empty() ? kDefaultBundleIdentifier : identifier);
}

std::filesystem::path UpdateRules::filtersDirectory(const std::string& appGroupID) {
    return platform::containerDirectory(appGroupID, platform::ContainerRole::extension) / "Library" / "Filters";
}

platform::URLRequest UpdateRules::makeRequest(const std::string& updateServerURL, std::chrono::milliseconds deadline) {
    platform::URLRequest request;
    request.url = updateServerURL + kServerPathPrefix + rulesFileName;
    request.method = "GET";
    request.timeout = std::chrono::seconds(60);
    request.deadline = deadline;
    request.headers = {{"Authorization", "Basic " + base64(kConsoleCredential)}};
    return request;
}

void UpdateRules::checkRulesOnStart() {
    QPointer<UpdateRules> self(this);
    // The pool thread only carries the QPointer along; it is tested inside the queued call, on the
    // thread where the object lives, so the object cannot go between the test and its use.
    auto finish = [self](std::optional<Fetched> fetched) {
        MainQueue::async([self, fetched] {
            if (!self) return;
            bool written = fetched && fetched->written;
            // The date is recorded before the signal, so a slot on rulesChecked already finds the
            // new update time.
            if (written) self->setFileDate(fetched->serverDate);
            emit self->rulesChecked(written);
        });
    };
    if (!m_parts->isConnected()) {
        finish(std::nullopt);
        return;
    }
    // The disk and the network are waited on off the main thread.
    QThreadPool::globalInstance()->start([parts = m_parts, alive = m_alive, finish] {
        // The flag spares needless work once the object has gone; it is read again when the answer
        // arrives, since the download may take long.
        if (!alive->load()) return;
        const auto file = parts->filtersDirectory / rulesFileName;
        std::error_code ec;
        // A file that is present ends the check whatever its age. If the lookup itself fails,
        // exists() gives false and the download goes ahead; fetchRules then looks at the file
        // again before writing.
        if (std::filesystem::exists(file, ec)) {
            appLogger().info("Rules Exist - No Init Required");
            finish(std::nullopt);
            return;
        }
        download(*parts, [file, alive, finish](const platform::URLResult& result) {
            if (!alive->load()) return; // nobody is waiting for this answer any more
            std::string error;
            auto fetched = fetchRules(result, file, error);
            if (!error.empty()) appLogger().error("Error init rules: %s", error);
            finish(fetched);
        });
    });
}

// A directory that cannot be made is reported as a failed URLResult, so fetchRules handles it like
// a network failure. In that case done runs before this function returns, otherwise from the
// session's completion.
void UpdateRules::download(const Parts& parts, std::function<void(const platform::URLResult&)> done) {
    std::error_code ec;
    std::filesystem::create_directories(parts.filtersDirectory, ec);
    if (ec) {
        done(unexpected(platform::URLError{platform::URLErrorCode::other,
                                           "Cannot create " + parts.filtersDirectory.string() + ": " + ec.message()}));
        return;
    }
    parts.session->dataTask(makeRequest(parts.updateServerURL, parts.requestDeadline),
                            [done = std::move(done)](platform::URLResult result) { done(result); });
}

// Returns nothing when the download failed or its date cannot be read, with error set except for a
// cancelled request. A default Fetched means the answer was dealt with but no file was put in
// place, so no update time is recorded.
std::optional<UpdateRules::Fetched> UpdateRules::fetchRules(const platform::URLResult& result,
                                                            const std::filesystem::path& file, std::string& error) {
    if (!result) {
        if (result.error().code == platform::URLErrorCode::cancelled) {
            // The app is going away: nothing went wrong with the server.
            appLogger().info("Rules download cancelled");
            return std::nullopt;
        }
        appLogger().error("Error downloading rules: %s", result.error().description);
        error = result.error().description;
        return std::nullopt;
    }
    const platform::HTTPResponse& response = *result;
    if (response.statusCode <= 0) {
        error = RuleDownloadErrors::invalidResponseType().localizedDescription();
        appLogger().error("Error downloading rules: %s", error);
        return std::nullopt;
    }
    if (response.statusCode == 404) {
        appLogger().error("File not found on server");
        return Fetched{};
    }
    // Only a 200 carries the rules file; any other answer is an error page, whatever its headers say.
    if (response.statusCode != 200) {
        appLogger().error("Error downloading rules: %s",
                          "the update server answered with status " + std::to_string(response.statusCode));
        return Fetched{};
    }
    if (response.body.empty()) {
        appLogger().error("Error downloading rules: %s", "the update server sent an empty file");
        return Fetched{};
    }

    auto lastModified = response.header("Last-Modified");
    // Without a server date the file could be neither compared nor stamped, so the body is
    // dropped.
    if (!lastModified) return Fetched{};
    auto date = parseServerDate(*lastModified);
    if (!date) {
        error = RuleDownloadErrors::invalidServerDate(*lastModified).localizedDescription();
        return std::nullopt;
    }
    // Both sides are compared in whole seconds, so a fraction in a file time does not decide. With
    // a server time of 1712345678, a local 1712345677.6 rounds to the same second and is kept,
    // while 1712345677.4 rounds to 1712345677 and is replaced.
    const double serverSeconds = std::round(*date);
    appLogger().info("Checking for rules update");

    ReplaceFileOptions options;
    options.mode = 0644;
    options.modificationTime = serverSeconds;
    struct stat st {};
    // The file is looked up again because the extension may have written it during the download.
    // lstat looks at the entry itself, so even a link whose target is gone counts as existing.
    const bool exists = ::lstat(file.c_str(), &st) == 0;
    if (exists) {
        double local = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        if (std::round(local) >= serverSeconds) return Fetched{}; // the local copy is current
    } else if (errno != ENOENT) {
        appLogger().error("Error reading file attributes: %@",
                          "The file \"" + file.string() + "\" couldn't be read: " + std::strerror(errno));
        return Fetched{};
    } else {
        // The extension may have written the file since: then its copy stays.
        options.keepExisting = true;
    }

    auto written = replaceFile(file, response.body, options);
    // Only the written outcome hands a date back. A file that could not be stamped counts as not
    // written, which keeps the recorded time from running ahead of the file.
    switch (written.outcome) {
    case ReplaceFileOutcome::written:
        if (!exists) appLogger().info("Rules Updated");
        return Fetched{true, serverSeconds};
    case ReplaceFileOutcome::existed:
        return Fetched{};
    case ReplaceFileOutcome::notStamped:
        appLogger().error("Error setting file modification date: %@", written.error);
        return Fetched{};
    case ReplaceFileOutcome::failed:
        appLogger().error("Error reading file attributes: %@", written.error);
        return Fetched{};
    }
    return Fetched{};
}

// Called from the completion on the main thread, and only after fetchRules reported a written
// file. Without a setRulesUpdated callback the update is just logged.
void UpdateRules::setFileDate(double serverDate) {
    // The file already carries the date (it was stamped before it took its place); what is left is the record.
    if (m_parts->setRulesUpdated) m_parts->setRulesUpdated(serverDate);
    appLogger().info("Rules updated: %s", secondsText(serverDate));
}

} // namespace tw::app
