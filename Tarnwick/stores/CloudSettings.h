#pragma once

// The app's client of the management console: it fetches the tenant's global settings (allow and deny entries
// for every device) and then this computer's settings (its own allow and deny entries, blocked countries,
// restrictions and feature switches), and hands each part to the store that owns it. The app's client updates
// the app-group suite and the app's stores only; the extension runs its own sync.
//
// Nothing here blocks the main thread: the requests are waited on by the URL session's threads, each answer is
// decoded on its completion thread, and what a document changes is applied on the main thread in one posted
// call (the stores live there). One sync runs at a time. An answer that arrives after the client has gone is
// dropped. Failures are printed to standard output ("Error making request: " and the error's text), as the
// console's client always has, and written to the log; a failed sync is not repeated by itself. Each request
// has an overall deadline beside the session's idle timeout.

#include "Tarnwick/stores/RequestDeadline.h"
#include "platform/urlsession/URLSession.h"
#include "shared/CloudSettings.h"
#include "shared/NetworkingError.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tw::app {

class AllowRules;
class DenyRules;
class GeoRules;
class AppSettings;
class RestrictionSettings;

class CloudSettings : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kGlobalsPath = "/common/get_globals.php";
    static constexpr const char* kMacSettingsPath = "/common/get_macos.php";

    struct Parts {
        /// Where requests go; none: the process's session.
        std::shared_ptr<platform::URLSession> session;
        /// "https://host[:port]" of the management console.
        std::string consoleURL;
        /// The configured tenant identity; none is sent as "".
        std::optional<std::string> tenantId;
        /// Whether the network is usable, asked before each request. None: NetworkManager::shared().
        std::function<bool()> isConnected;
        /// The device identity ("deviceid"); none: SerialNumber::deviceSerial().
        std::function<std::string()> deviceSerial;
        /// How long each request may take in all.
        std::chrono::milliseconds requestDeadline = kRequestDeadline;
    };

    /// The stores that the console's settings go to; they must outlive the client.
    struct Stores {
        AllowRules& allowRules;
        DenyRules& denyRules;
        GeoRules& geoRules;
        AppSettings& appSettings;
        RestrictionSettings& restrictions;
    };

    /// Logs "Init Cloud settings" and starts one sync. On the main thread.
    CloudSettings(Stores stores, Parts parts, QObject* parent = nullptr);
    ~CloudSettings() override;

    AllowRules& allowRules() const { return m_stores.allowRules; }
    DenyRules& denyRules() const { return m_stores.denyRules; }
    GeoRules& geoRules() const { return m_stores.geoRules; }
    AppSettings& appSettings() const { return m_stores.appSettings; }
    RestrictionSettings& restrictions() const { return m_stores.restrictions; }

    /// Starts one whole sync, the global settings and then this computer's, and returns at once. While a
    /// sync is under way another call does nothing.
    void fetchAll();
    bool isSyncing() const { return m_syncing; }

    /// A console GET: the tenant and device identities as query values, the credential.
    platform::URLRequest makeRequest(const std::string& path) const;

    /// Decodes this computer's settings and applies them; an undecodable document is logged and changes
    /// nothing. On the main thread.
    void applyMacSettings(const std::string& data);
    /// Applies this computer's settings, in order: its allow entries and deny entries on top of the global
    /// ones, its blocked countries, its restrictions (none: every restriction lifted), its feature switches.
    void applyMacSettings(const MacSetting& settings);

signals:
    /// A sync has ended, whatever its outcome (on the main thread).
    void syncFinished();

private:
    /// Why a step of the sync ended it.
    struct Failure {
        enum class Kind {
            error,     ///< printed as "Error making request: " and the text
            notice,    ///< printed as it is
            decoding,  ///< this computer's settings did not decode: logged
            cancelled, ///< the session is going away: nothing to say
        };
        Kind kind = Kind::error;
        std::string text;
    };
    template <typename T> using Step = std::variant<T, Failure>;

    void fetchGlobals();
    void fetchMacSettings();
    /// Sends a console GET; `decode` runs on the completion thread, `apply` with its result on the main thread
    /// (both only while the client lives).
    template <typename T>
    void get(const char* path, Step<T> (*decode)(const std::string& body), void (CloudSettings::*apply)(T&));
    static Step<GlobalSetting> decodeGlobals(const std::string& body);
    static Step<MacSetting> decodeMacSettings(const std::string& body);
    void applyGlobals(GlobalSetting& globals);
    void applyFetchedMacSettings(MacSetting& settings);
    void end(const Failure& failure);
    void finish();

    Stores m_stores;
    std::shared_ptr<const Parts> m_parts;
    bool m_syncing = false;
    /// Cleared when the client goes, so that completions still under way drop their answers.
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
};

} // namespace tw::app
