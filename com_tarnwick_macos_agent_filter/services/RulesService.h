#pragma once

// The rules files: local copies in the Filters directory of the extension's container, refreshed from the
// update server whenever the server's copy is newer, deciphered, decompressed, parsed and added to the
// decision engine's tables.
//
// A download is kept only when the server answered 200 and the body deciphers and decompresses; it is
// written to a temporary file in the same directory and renamed over the old copy, so an error page or a
// broken body never replaces good rules. A cancelled download ends its pass and changes nothing: no file, no
// date, no table. The server's "Last-Modified" date decides whether the local copy
// is current (whole seconds, both sides rounded) and is kept under "lastUpdatedRules" in the app-group
// suite, which is then pushed to the app.
//
// Loading only adds to the tables or replaces entries; nothing is taken out until the extension restarts.
// Both verdict caches are emptied when a pass starts and again when it has finished, so no verdict made
// during a load outlives it.
//
// Passes (the start-up load and the update checks) run one at a time: a second one waits for the first.
// Every operation runs on its caller's thread and may block on the network.

#include "base/Expected.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "platform/defaults/DefaultsSuite.h"
#include "platform/urlsession/URLSession.h"
#include "shared/ThreatType.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

namespace platform {
struct InstallationConfig;
}

/// Why a rules download failed.
struct RuleDownloadError {
    enum class Kind {
        transport,         ///< the request did not complete (no connection, time-out, TLS, cut off)
        invalidServerDate, ///< the "Last-Modified" value cannot be read
        badStatus,         ///< the server answered with a status other than 200 or 404
        invalidBody,       ///< the body does not decipher and decompress
        cancelled,         ///< the request was cancelled (the daemon is stopping)
    };
    Kind kind = Kind::transport;
    std::string description;

    const std::string& localizedDescription() const { return description; }
};

class RulesService {
public:
    static constexpr const char* filtersRulesFileName = "tarnwick_filters.amc";
    static constexpr const char* blocksRulesFileName = "tarnwick_blocks.amc";
    static constexpr const char* forensicsRulesFileName = "tarnwick_forensics.amc";
    static constexpr const char* policiesRulesFileName = "tarnwick_policies.amc";
    static constexpr const char* allowRulesFileName = "tarnwick_allow.amc";
    static constexpr const char* appGroupID = "Q3VN8KT2XW.com.tarnwick.macos.agent";
    static constexpr double fourHours = 14400.0;
    /// The path of a rules file on the update server is this prefix and the file name.
    static constexpr const char* kServerPathPrefix = "/privacy/mac/";
    /// The group that may write the Filters directory besides its owner (the app's side), when it exists.
    static constexpr const char* kSharedGroupName = "tarnwick";

    /// The rules set, in the order every pass handles it.
    static constexpr std::array<const char*, 3> kRulesSet{filtersRulesFileName, blocksRulesFileName,
                                                          allowRulesFileName};

    enum class RulesKind { filters, blocks, allow };

    struct Parts {
        std::shared_ptr<platform::URLSession> session;
        /// "https://host[:port]" of the update server.
        std::string updateServerURL;
        /// The 8-character secret the server's files are enciphered with; empty: this build's default.
        std::string rulesSecret;
        /// The Filters directory; empty: Library/Filters in the extension's container of appGroupID.
        std::filesystem::path filtersDirectory;
        /// The group given write access to the Filters directory when it is made; empty: none.
        std::string sharedGroup = kSharedGroupName;
        /// Where "lastUpdatedRules" is kept (none: nowhere).
        std::shared_ptr<platform::DefaultsSuite> groupDefaults;
        /// Whether the network is usable; an update check does nothing while it is not. None: always.
        std::function<bool()> isConnected;
        /// Now, in seconds since 1970. None: the system clock.
        std::function<double()> now;
        /// Sends the whole suite to the app (after the stored update date changed). None: nothing is sent.
        std::function<void()> sendDefaultsToClient;
    };

    RulesService(FilterEngine& engine, Parts parts);

    /// The daemon's service: the update server and secret of the installation's configuration, the app-group
    /// suite of AgentDefaults::shared() and the network state of NetworkManager::shared().
    static std::shared_ptr<RulesService> make(const platform::InstallationConfig& config,
                                              std::shared_ptr<platform::URLSession> session, FilterEngine& engine,
                                              std::function<void()> sendDefaultsToClient);

    /// The start-up load: every rules file present is loaded; when one is missing, the set is fetched from
    /// the server first. True once the rules are initialised (also when they already were); false when the
    /// fetch failed, and a later call tries again. Without an update server the files present are loaded
    /// and the rules are initialised: nothing is fetched, nor tried again.
    bool initRules();
    /// One update pass over the rules set: each file newer on the server is downloaded and loaded. True when
    /// at least one file was loaded and no download failed. Without an update server it does nothing.
    bool checkForUpdates();
    /// Whether there is an update server to download from (the installation configuration names one).
    bool downloadsEnabled() const { return !m_parts.updateServerURL.empty(); }
    bool rulesInitialized() const { return m_rulesInitialized.load(); }

    /// The Filters directory, made when missing (owned by this process, writable by the shared group with
    /// its group inherited by new files, when that group exists).
    std::filesystem::path filtersDirectory() const;
    /// Whether the filters, blocks and allow files all exist (tested in that order).
    bool allRulesExist(const std::filesystem::path& directory) const;

    /// Reads one rules file and adds it to the tables. False when it cannot be read, deciphered or
    /// decompressed (logged; the tables keep what they had).
    bool loadRulesFile(const std::filesystem::path& file);
    /// Adds the deciphered and decompressed content of a rules file of the given kind to the tables. A
    /// document that breaks off is logged and what came before the break is used. The text is let go as soon
    /// as it is parsed (a large file's text, parse and tables would otherwise all be held at once).
    void loadRulesData(RulesKind kind, std::vector<std::uint8_t> xml, const std::string& source);

    /// The stored update date, in seconds since 1970.
    std::optional<double> lastUpdatedRules() const;
    /// Stores the update date, then pushes the suite to the app.
    void storeUpdateDate(double secondsSince1970);

    static ThreatType categoryForGroupId(std::string_view groupId);
    /// Which file a name is: the blocks name, else the allow name, else the filters name, tested as
    /// substrings of the file name in that order.
    static std::optional<RulesKind> kindOfFile(const std::filesystem::path& file);

    const std::string& rulesSecret() const { return m_secret; }

private:
    enum class FetchOutcome { notFound, current, loadedLocal, updated };

    /// The error that ended the fetch, or nothing.
    std::optional<RuleDownloadError> fetchAllRules(const std::filesystem::path& directory);
    Expected<FetchOutcome, RuleDownloadError> fetchRulesFile(const std::filesystem::path& file,
                                                             const std::string& fileName);
    /// Loads a file that is present but not yet in the tables; true when it loaded.
    bool loadPresentFile(const std::filesystem::path& file);
    void loadAllRules(const std::filesystem::path& directory);
    void storeDateIfChanged(double serverDate);
    std::atomic<bool>& loadedFlag(RulesKind kind) { return m_loaded[static_cast<int>(kind)]; }
    double now() const;

    FilterEngine& m_engine;
    Parts m_parts;
    std::string m_secret;
    std::atomic<bool> m_rulesInitialized{false};
    /// One pass at a time.
    std::mutex m_passMutex;
    /// Whether each file of the set (filters, blocks, allow) was loaded into the tables since start.
    std::array<std::atomic<bool>, 3> m_loaded{};
};

} // namespace tw
