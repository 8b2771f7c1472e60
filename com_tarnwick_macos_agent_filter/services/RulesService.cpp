/*
 * Keeps the blocks, allow and filters rules current, on disk and in the engine's tables. initRules
 * loads them at start and checkForUpdates refreshes them later; both take the pass mutex for this
 * work, since they share the files and the loaded flags. Downloads go through fetchRulesFile,
 * which compares dates, checks the body, replaces the file and has it loaded; loadRulesData parses
 * the XML and hands the entries to the engine. Verdict caches are cleared before and after the
 * tables change, so that a verdict from old or partial rules does not outlast the pass.
 */
#include "com_tarnwick_macos_agent_filter/services/RulesService.h"

#include "base/ReplaceFile.h"
#include "base/StringHelpers.h"
#include "com_tarnwick_macos_agent_filter/services/Decrypt.h"
#include "platform/config/InstallationConfig.h"
#include "platform/oslog/OSLog.h"
#include "shared/AgentDefaults.h"
#include "shared/ConsoleCredential.h"
#include "shared/Gzip.h"
#include "shared/HostEntry.h"
#include "shared/NetworkManager.h"
#include "shared/ParseAllow.h"
#include "shared/ParseBlocks.h"
#include "shared/ParseFilters.h"
#include "shared/ServerDate.h"
#include "shared/XMLParser.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

namespace tw {

namespace {

const oslog::Logger& log() {
    return oslog::defaultLog();
}

std::string errnoText(int err) {
    return std::strerror(err);
}

std::string statusText(long status) {
    return "The update server answered with status " + std::to_string(status);
}

} // namespace

RulesService::RulesService(FilterEngine& engine, Parts parts) : m_engine(engine), m_parts(std::move(parts)) {
    // Parts left empty get their defaults here: the secret from Decrypt, the app group's container
    // and the shared session. The clock, the suite and the two callbacks may stay unset; they are
    // tested where they are used.
    m_secret = m_parts.rulesSecret.empty() ? std::string(Decrypt::rulesSecret()) : m_parts.rulesSecret;
    if (m_parts.filtersDirectory.empty()) {
        m_parts.filtersDirectory =
            platform::containerDirectory(appGroupID, platform::ContainerRole::extension) / "Library" / "Filters";
    }
    if (!m_parts.session) m_parts.session = platform::URLSession::shared();
}

std::shared_ptr<RulesService> RulesService::make(const platform::InstallationConfig& config,
                                                 std::shared_ptr<platform::URLSession> session, FilterEngine& engine,
                                                 std::function<void()> sendDefaultsToClient) {
    Parts parts;
    parts.session = std::move(session);
    parts.updateServerURL = config.updateServerURL;
    parts.rulesSecret = config.rulesSecret;
    parts.groupDefaults = AgentDefaults::shared().groupDefaults();
    parts.isConnected = [] { return NetworkManager::shared().isConnected(); };
    parts.sendDefaultsToClient = std::move(sendDefaultsToClient);
    return std::make_shared<RulesService>(engine, std::move(parts));
}

double RulesService::now() const {
    if (m_parts.now) return m_parts.now();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// MARK: Start-up

bool RulesService::initRules() {
    // Held through the downloads too: a second caller waits for the whole pass, then returns at
    // the check below if that pass succeeded.
    std::lock_guard pass(m_passMutex);
    if (m_rulesInitialized) return true;
    log().info("Agent: Init Rules");
    auto directory = filtersDirectory();
    if (!downloadsEnabled()) {
        // Nothing to fetch from: the files on disk are the rules, now and until they change on disk.
        log().info("Agent: No update server: loading the rules files on disk");
        m_engine.clearVerdictCaches();
        for (const char* name : kRulesSet)
            loadPresentFile(directory / name);
        m_rulesInitialized = true;
        m_engine.clearVerdictCaches();
        return true;
    }
    if (allRulesExist(directory)) {
        log().info("Agent: All rules exist. Loading...");
        loadAllRules(directory);
        return true;
    }
    log().info("Agent: Attempting to fetch rules");
    if (auto failure = fetchAllRules(directory)) {
        if (failure->kind == RuleDownloadError::Kind::cancelled) {
            // Stopping: the tables stay as they are, nothing is read from disk now.
            log().info("Agent: Rules download cancelled");
            return false;
        }
        log().error("Agent: Error init Rules: %{public}@", failure->localizedDescription());
        // The filter should not run bare while the server is away: use what is on disk until the next try.
        bool loaded = false;
        // The call stands left of the ||, so a file is still loaded after another one succeeded.
        // Kinds that the failed fetch had already loaded are skipped by their flag.
        for (const char* name : kRulesSet)
            loaded = loadPresentFile(directory / name) || loaded;
        if (loaded) m_engine.clearVerdictCaches();
        // m_rulesInitialized stays false, so the next initRules tries the server again unless the
        // whole set is on disk by then.
        return false;
    }
    return true;
}

void RulesService::loadAllRules(const std::filesystem::path& directory) {
    m_engine.clearVerdictCaches();
    // Results are ignored: a file that cannot be read leaves its loaded flag as it was, and
    // fetchRulesFile comes back to it in a later pass.
    for (const char* name : kRulesSet)
        loadRulesFile(directory / name);
    m_rulesInitialized = true;
    // Flows decided while the tables filled were judged on part of the rules.
    m_engine.clearVerdictCaches();
}

std::optional<RuleDownloadError> RulesService::fetchAllRules(const std::filesystem::path& directory) {
    m_engine.clearVerdictCaches();
    for (const char* name : kRulesSet) {
        auto file = directory / name;
        log().info("Agent: Fetching rules file: %{public}@", file.string());
        // A failure ends the loop, but files already replaced and loaded stay in use. A file the
        // server does not have is not a failure.
        auto outcome = fetchRulesFile(file, name);
        if (!outcome) {
            m_engine.clearVerdictCaches();
            return outcome.error();
        }
    }
    storeUpdateDate(now());
    m_rulesInitialized = true;
    m_engine.clearVerdictCaches();
    return std::nullopt;
}

// MARK: Update pass

bool RulesService::checkForUpdates() {
    // False covers several cases alike: no update server or no network, a pass that failed, and a
    // pass in which nothing was loaded. Connectivity is tested before the lock, so an offline call
    // does not wait for a running pass; without a check the network is taken as usable.
    if (!downloadsEnabled()) return false;
    if (m_parts.isConnected && !m_parts.isConnected()) return false;
    std::lock_guard pass(m_passMutex);
    auto directory = filtersDirectory();
    m_engine.clearVerdictCaches();
    bool anyLoaded = false;
    for (const char* name : kRulesSet) {
        auto outcome = fetchRulesFile(directory / name, name);
        if (!outcome) {
            if (outcome.error().kind == RuleDownloadError::Kind::cancelled)
                log().info("Agent: Rules download cancelled");
            else
                log().error("Agent: Error checking rules update: %{public}@", outcome.error().localizedDescription());
            // Files before the failing one may be in the tables already, so the caches are cleared
            // on this way out too.
            m_engine.clearVerdictCaches();
            return false;
        }
        log().info("Agent: Rules update for: %{public}@", name);
        anyLoaded = anyLoaded || *outcome == FetchOutcome::updated || *outcome == FetchOutcome::loadedLocal;
    }
    m_engine.clearVerdictCaches();
    return anyLoaded;
}

// An error ends the caller's pass, while a FetchOutcome lets it go on to the next file. A local
// problem, such as a file that cannot be written, is therefore logged and reported as current
// instead of as an error.
Expected<RulesService::FetchOutcome, RuleDownloadError> RulesService::fetchRulesFile(const std::filesystem::path& file,
                                                                                     const std::string& fileName) {
    platform::URLRequest request;
    request.url = m_parts.updateServerURL + kServerPathPrefix + fileName;
    request.method = "GET";
    request.timeout = std::chrono::seconds(60);
    request.headers = {{"Authorization", "Basic " + base64(kConsoleCredential)}};
    auto result = m_parts.session->send(std::move(request));
    if (!result) {
        using Kind = RuleDownloadError::Kind;
        // Cancelling gets its own kind because callers treat it as a stop, not a fault: it is
        // logged as information, and initRules then leaves the disk alone.
        bool cancelled = result.error().code == platform::URLErrorCode::cancelled;
        return unexpected(RuleDownloadError{cancelled ? Kind::cancelled : Kind::transport, result.error().description});
    }
    const platform::HTTPResponse& response = *result;

    if (response.statusCode == 404) {
        log().info("Agent: Rules not found on server");
        // The local copy, if any, stays in use.
        return loadPresentFile(file) ? FetchOutcome::loadedLocal : FetchOutcome::notFound;
    }
    // Only a 200 carries a rules file; any other answer is an error page whatever its headers say.
    if (response.statusCode != 200)
        return unexpected(RuleDownloadError{RuleDownloadError::Kind::badStatus, statusText(response.statusCode)});

    // Without a date there is nothing to compare the local copy with, so the body is not used,
    // even on a 200. A date that is present but unreadable is an error instead and ends the pass.
    auto lastModified = response.header("Last-Modified");
    if (!lastModified) {
        log().error("Agent: Rules answer for %{public}@ carries no Last-Modified date", fileName);
        return loadPresentFile(file) ? FetchOutcome::loadedLocal : FetchOutcome::current;
    }
    auto serverDate = parseServerDate(*lastModified);
    if (!serverDate) {
        return unexpected(RuleDownloadError{RuleDownloadError::Kind::invalidServerDate,
                                            "The update server's date \"" + *lastModified + "\" cannot be read"});
    }

    std::error_code ec;
    bool exists = std::filesystem::exists(file, ec);
    if (exists) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            log().error("Agent: Checking for rules update: %{public}@",
                        "The file \"" + file.string() + "\" couldn't be read: " + errnoText(errno));
            return FetchOutcome::current;
        }
        double fileTime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        // Both times are rounded, since file times carry fractions and HTTP dates do not: against
        // a server date of 1000, a file time of 999.6 counts as current and 999.4 as older.
        if (std::round(fileTime) >= std::round(*serverDate)) {
            storeDateIfChanged(*serverDate);
            log().info("Agent: => No rules update needed");
            // A copy that is current but not in the tables yet (the start-up fetch, or a copy that failed to
            // load) is loaded now; one that cannot be read is replaced by the server's below.
            auto kind = kindOfFile(file);
            if (!kind || loadedFlag(*kind)) return FetchOutcome::current;
            if (loadRulesFile(file)) return FetchOutcome::loadedLocal;
            log().error("Agent: Replacing unreadable rules file %{public}@ with the server's copy", file.string());
        }
    }

    // Keep the body only when it is a rules file: it must decipher and decompress.
    std::vector<std::uint8_t> bytes(response.body.begin(), response.body.end());
    // Noted before the move below, after which bytes no longer tells. bytes is a copy because
    // response.body has to be written to disk as it came, still enciphered.
    bool enciphered = !bytes.empty();
    auto plain = Decrypt::unpack(std::move(bytes), m_secret);
    if (!enciphered || !plain) {
        std::string why = enciphered ? plain.error().localizedDescription() : std::string("the body is empty");
        return unexpected(RuleDownloadError{RuleDownloadError::Kind::invalidBody,
                                            "The rules file " + fileName + " from the server is unusable: " + why});
    }
    // The temporary file's name holds no rules file name, so nothing ever routes it as one.
    if (auto written = replaceFile(file, response.body); !written.ok()) {
        // The new rules are not loaded either: the tables and the stored date stay as they were,
        // and a later pass can try again.
        log().error("Agent: Checking for rules update: %{public}@", written.error);
        return FetchOutcome::current;
    }
    storeDateIfChanged(*serverDate);
    log().info("Agent: Loading rules: %{public}@", file.string());
    if (auto kind = kindOfFile(file)) {
        // The body checked above is parsed directly, so the file is not read and deciphered a
        // second time. The loaded flag is not consulted here, as a newer copy must be loaded even
        // when its kind already was.
        loadRulesData(*kind, std::move(*plain), file.string());
        loadedFlag(*kind) = true;
    }
    if (exists) log().info("Agent: => Rules updated");
    return FetchOutcome::updated;
}

bool RulesService::loadPresentFile(const std::filesystem::path& file) {
    // False means that nothing was loaded now, which includes a kind already in the tables. After
    // a 404 fetchRulesFile therefore reports notFound for rules that are loaded and remain in use.
    auto kind = kindOfFile(file);
    std::error_code ec;
    if (!kind || loadedFlag(*kind) || !std::filesystem::exists(file, ec)) return false;
    return loadRulesFile(file);
}

// MARK: Files and directory

std::filesystem::path RulesService::filtersDirectory() const {
    // The path is returned even when the directory could not be created or shared; callers get no
    // sign of it beyond the log.
    const auto& directory = m_parts.filtersDirectory;
    std::error_code ec;
    if (!std::filesystem::exists(directory, ec)) {
        std::filesystem::create_directories(directory, ec);
        if (ec) {
            log().error("Agent: Error creating directory: %{public}@", ec.message());
            return directory;
        }
        log().info("Agent: Directory created successfully at: %{public}@", directory.string());
    }
    // The app downloads into the same directory: give its group write access, and have new files take the
    // group. A machine without the group keeps the directory to this process alone.
    if (!m_parts.sharedGroup.empty()) {
        // Holds the texts that entry points to, so it must live as long as entry is used. A group
        // record too large for it makes the call return nonzero, which is treated like a missing
        // group.
        std::vector<char> buffer(16384);
        group entry{};
        group* found = nullptr;
        if (::getgrnam_r(m_parts.sharedGroup.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
            struct stat st {};
            // The mask 07777 leaves the permission bits without the file type. 02775 is rwxrwxr-x
            // plus setgid, the bit that hands the directory's group to new files. A directory
            // already in this state is not touched.
            if (::stat(directory.c_str(), &st) == 0 && (st.st_gid != found->gr_gid || (st.st_mode & 07777) != 02775)) {
                // An owner of -1 leaves the owner unchanged. The mode is set second, because chown
                // may clear the setgid bit.
                if (::chown(directory.c_str(), static_cast<uid_t>(-1), found->gr_gid) != 0 ||
                    ::chmod(directory.c_str(), 02775) != 0) {
                    log().error("Agent: Cannot share %{public}@ with the group %{public}@: %{public}@",
                                directory.string(), m_parts.sharedGroup, errnoText(errno));
                }
            }
        }
    }
    return directory;
}

bool RulesService::allRulesExist(const std::filesystem::path& directory) const {
    for (const char* name : kRulesSet) {
        std::error_code ec;
        if (!std::filesystem::exists(directory / name, ec)) return false;
    }
    return true;
}

std::optional<RulesService::RulesKind> RulesService::kindOfFile(const std::filesystem::path& file) {
    // Looks at the last path component and matches anywhere in it, so a name with something before
    // or after the known one is still recognised. The first match wins.
    std::string name = file.filename().string();
    if (name.find(blocksRulesFileName) != std::string::npos) return RulesKind::blocks;
    if (name.find(allowRulesFileName) != std::string::npos) return RulesKind::allow;
    if (name.find(filtersRulesFileName) != std::string::npos) return RulesKind::filters;
    return std::nullopt;
}

bool RulesService::loadRulesFile(const std::filesystem::path& file) {
    log().info("Agent: Loading rules: %{public}@", file.string());
    auto kind = kindOfFile(file);
    if (!kind) return false;
    auto data = Decrypt::readRulesFile(file, m_secret);
    if (!data) return false;
    loadRulesData(*kind, std::move(*data), file.string());
    loadedFlag(*kind) = true;
    return true;
}

void RulesService::loadRulesData(RulesKind kind, std::vector<std::uint8_t> xml, const std::string& source) {
    // Frees the bytes right after parsing, before the entries are built, to keep peak memory down.
    // It can serve one call: a second would find xml empty. A broken document still counts as
    // loaded, with the entries read up to the break.
    auto parse = [&](ParserBase& root) {
        XMLParser parser(std::span<const std::uint8_t>(xml.data(), xml.size()));
        parser.setDelegate(&root);
        if (!parser.parse()) {
            log().error("Agent: Rules file %{public}@ breaks off at line %ld: %{public}@; using what came before",
                        source, static_cast<long>(parser.errorLine()), parser.errorDescription());
        }
        std::vector<std::uint8_t>().swap(xml);
    };
    switch (kind) {
    case RulesKind::blocks: {
        ParseBlocks root;
        parse(root);
        std::vector<std::pair<std::string, ThreatType>> entries;
        for (auto& group : root.groups) {
            ThreatType category = categoryForGroupId(group->groupId);
            for (auto& ip : group->ips)
                entries.emplace_back(std::move(ip), category);
        }
        root.groups.clear();
        m_engine.blockedCheck().addIPEntries(entries);
        break;
    }
    case RulesKind::allow: {
        ParseAllow root;
        parse(root);
        std::vector<std::pair<std::string, ThreatType>> entries;
        entries.reserve(root.ips.size());
        for (auto& ip : root.ips)
            entries.emplace_back(std::move(ip), ThreatType::None);
        std::vector<std::string>().swap(root.ips);
        m_engine.allowedCheck().addIPEntries(entries);
        break;
    }
    case RulesKind::filters: {
        ParseFilters root;
        parse(root);
        FilterRulesBatch batch;
        for (auto& group : root.groups) {
            // Skipped before the lookup: the table maps geography to None, and its hosts would
            // otherwise enter the lists under that category.
            if (group->groupId == "geography") continue;
            ThreatType category = categoryForGroupId(group->groupId);
            for (auto& option : group->options) {
                for (auto& host : option->hostname) {
                    // Compared as names from DNS answers are read: no white space around, no final dot.
                    makeHostEntryForm(host);
                    // A leading dot decides before the wildcard option: .ads.example goes to
                    // filterWild either way, while ads.example goes to filterCard with the option
                    // and to filterList without it. The empty test comes first because front() on
                    // an empty text is undefined.
                    if (!host.empty() && host.front() == '.')
                        batch.filterWild.emplace_back(std::move(host), category);
                    else if (option->wildcard)
                        batch.filterCard.emplace_back(std::move(host), category);
                    else
                        batch.filterList.emplace_back(std::move(host), category);
                }
            }
        }
        root.groups.clear();
        m_engine.filterRules().addRules(batch);
        break;
    }
    }
    // The text, the parse results and the tables that were swapped out are freed by now, but the allocator
    // keeps most of what they held (chunks of a few dozen bytes, millions of them) unless asked to give it
    // back: without this a daemon that loaded a million hosts stays at two to three times their size.
    malloc_trim(0);
}

// MARK: Update date

std::optional<double> RulesService::lastUpdatedRules() const {
    if (!m_parts.groupDefaults) return std::nullopt;
    auto date = m_parts.groupDefaults->date(AgentDefaults::lastUpdatedRulesKey);
    if (!date) return std::nullopt;
    return date->secondsSince1970;
}

void RulesService::storeUpdateDate(double secondsSince1970) {
    if (m_parts.groupDefaults &&
        !m_parts.groupDefaults->set(AgentDefaults::lastUpdatedRulesKey, platform::Date{secondsSince1970})) {
        log().error("Agent: Error storing the rules update date");
    }
    if (m_parts.sendDefaultsToClient) m_parts.sendDefaultsToClient();
}

void RulesService::storeDateIfChanged(double serverDate) {
    // Spares a write and a message to the client when the same date is already stored.
    auto stored = lastUpdatedRules();
    if (!stored || *stored != serverDate) storeUpdateDate(serverDate);
}

// MARK: Helpers

ThreatType RulesService::categoryForGroupId(std::string_view groupId) {
    // Ids are matched exactly, capitals included. The wording of id and type can differ: malware
    // gives Phishing and computrace gives Persistence. cloudstorage and geography give None, the
    // same as an id that is not listed.
    struct Row {
        std::string_view id;
        ThreatType type;
    };
    static constexpr Row kTable[] = {
        {"drop", ThreatType::BadNetwork},        {"anon", ThreatType::DarkWeb},
        {"botnet", ThreatType::BotNet},          {"advertising", ThreatType::Advertising},
        {"malware", ThreatType::Phishing},       {"profiling", ThreatType::Profiling},
        {"computrace", ThreatType::Persistence}, {"cloudstorage", ThreatType::None},
        {"geography", ThreatType::None},         {"facebook", ThreatType::Facebook},
        {"tiktok", ThreatType::TikTok},          {"cryptomining", ThreatType::CryptoJacking},
        {"newsfake", ThreatType::FakeNews},
    };
    for (const auto& row : kTable)
        if (row.id == groupId) return row.type;
    return ThreatType::None;
}

} // namespace tw
