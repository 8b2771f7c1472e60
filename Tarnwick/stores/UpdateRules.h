#pragma once

// Makes sure the filters rules file exists soon after the app starts. The extension keeps the rules files in
// the Filters directory of its container and refreshes them itself; when the filters file is missing there,
// the app downloads it from the update server, as it is (enciphered), and records the update time.
//
// Only a 200 answer with a body and a readable "Last-Modified" date becomes the file. The body is written to
// a temporary file beside it (a name the extension never takes for a rules file), flushed, dated with the
// server's time and renamed into place, so the extension, which reads that directory and may write the same
// file, never sees a torn or wrongly dated file. The update time is recorded only once the file is in place.
//
// The check runs once per object, from its construction. It never blocks the main thread: the disk and the
// network are waited on elsewhere, and what the stores learn is applied on the main thread. An answer that
// arrives after the object has gone is dropped.

#include "Tarnwick/stores/RequestDeadline.h"
#include "platform/urlsession/URLSession.h"

#include <QObject>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tw::app {

class UpdateRules : public QObject {
    Q_OBJECT
public:
    static constexpr const char* rulesFileName = "tarnwick_filters.amc";
    /// The path of a rules file on the update server is this prefix and the file name.
    static constexpr const char* kServerPathPrefix = "/privacy/mac/";

    struct Parts {
        /// Where requests go; none: the process's session.
        std::shared_ptr<platform::URLSession> session;
        /// "https://host[:port]" of the update server.
        std::string updateServerURL;
        /// The Filters directory; empty: filtersDirectory() of appGroupID().
        std::filesystem::path filtersDirectory;
        /// Whether the network is usable; nothing is tried while it is not. None: NetworkManager::shared().
        std::function<bool()> isConnected;
        /// Records a rules update (seconds since 1970) with the feature settings store; called on the main
        /// thread.
        std::function<void(double)> setRulesUpdated;
        /// How long the download may take in all.
        std::chrono::milliseconds requestDeadline = kRequestDeadline;
    };

    /// Starts the check.
    explicit UpdateRules(Parts parts, QObject* parent = nullptr);
    ~UpdateRules() override;

    /// "Q3VN8KT2XW." + the main bundle identifier: the app group whose extension container holds the files.
    static std::string appGroupID();
    /// Library/Filters in the extension's container of the group.
    static std::filesystem::path filtersDirectory(const std::string& appGroupID);

    /// The file this object looks after.
    std::filesystem::path rulesFile() const { return m_parts->filtersDirectory / rulesFileName; }

    /// The GET of the filters file from the update server, with the credential.
    static platform::URLRequest makeRequest(const std::string& updateServerURL,
                                            std::chrono::milliseconds deadline = kRequestDeadline);

signals:
    /// The start-up check has ended (on the main thread); `written` when it put the file in place.
    void rulesChecked(bool written);

private:
    /// What the answer came to, worked out off the main thread.
    struct Fetched {
        bool written = false;
        double serverDate = 0;
    };

    void checkRulesOnStart();
    /// Makes the directory and sends the request; off the main thread. The completion is `done`.
    static void download(const Parts& parts, std::function<void(const platform::URLResult&)> done);
    /// Writes the file from the answer when it should. Nothing, with `error` set to what the check logs,
    /// when the download failed.
    static std::optional<Fetched> fetchRules(const platform::URLResult& result, const std::filesystem::path& file,
                                             std::string& error);
    /// Records the update once the file is in place; on the main thread.
    void setFileDate(double serverDate);

    std::shared_ptr<const Parts> m_parts;
    /// Cleared when the object goes, so that work still under way elsewhere stops touching it.
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
};

} // namespace tw::app
