/*
 * Runs a sync as a chain of posted steps: fetchAll() requests the global document, applying it
 * issues the second request, and applying that one feeds the remaining stores. Each step carries
 * either a decoded document or a Failure through get(), which decodes off the main thread and
 * applies on it. While the client lives, success and failure both end in finish(), which clears
 * m_syncing and emits syncFinished. The two documents must be applied in that order, because the
 * first replaces managed entries and the second adds to them.
 */
#include "Tarnwick/stores/CloudSettings.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/stores/AllowRules.h"
#include "Tarnwick/stores/AppSettings.h"
#include "Tarnwick/stores/DenyRules.h"
#include "Tarnwick/stores/GeoRules.h"
#include "Tarnwick/stores/RestrictionSettings.h"
#include "Tarnwick/stores/StandardOutput.h"
#include "base/StringHelpers.h"
#include "shared/ConsoleCredential.h"
#include "shared/NetworkManager.h"
#include "shared/SerialNumber.h"

#include <QPointer>

namespace tw::app {

CloudSettings::CloudSettings(Stores stores, Parts parts, QObject* parent) : QObject(parent), m_stores(stores) {
    if (!parts.session) parts.session = platform::URLSession::shared();
    if (!parts.isConnected) parts.isConnected = [] { return NetworkManager::shared().isConnected(); };
    if (!parts.deviceSerial) parts.deviceSerial = [] { return SerialNumber::deviceSerial(); };
    m_parts = std::make_shared<const Parts>(std::move(parts));
    appLogger().info("Init Cloud settings");
    // Comes last because the requests read m_parts. Even without a connection the outcome is
    // posted, not delivered here, so a caller can still connect to syncFinished once the
    // constructor has returned.
    fetchAll();
}

// Neither cancels nor waits for a running request. A completion that has already passed its
// m_alive check is stopped later by the QPointer test on the main thread.
CloudSettings::~CloudSettings() {
    m_alive->store(false);
}

platform::URLRequest CloudSettings::makeRequest(const std::string& path) const {
    platform::URLRequest request;
    // Both identities are percent-encoded so that a "&" or "=" inside one cannot start another
    // query item. Without a tenant the query reads "?tenantid=&deviceid=...", so the parameter
    // itself stays present.
    request.url = m_parts->consoleURL + path + "?tenantid=" + percentEncoded(m_parts->tenantId.value_or("")) +
                  "&deviceid=" + percentEncoded(m_parts->deviceSerial());
    request.method = "GET";
    request.timeout = std::chrono::seconds(60);
    request.deadline = m_parts->requestDeadline;
    request.headers = {{"Content-Type", "text/html"}, {"Authorization", "Basic " + base64(kConsoleCredential)}};
    return request;
}

// MARK: The sync

void CloudSettings::fetchAll() {
    if (m_syncing) {
        appLogger().info("Cloud settings: a sync is under way");
        return;
    }
    // Stays set across both requests. A new path out of get() must therefore lead to end(),
    // finish() or a further request, or each later fetchAll() would be turned away.
    m_syncing = true;
    fetchGlobals();
}

void CloudSettings::fetchGlobals() {
    get<GlobalSetting>(kGlobalsPath, &CloudSettings::decodeGlobals, &CloudSettings::applyGlobals);
}

void CloudSettings::fetchMacSettings() {
    get<MacSetting>(kMacSettingsPath, &CloudSettings::decodeMacSettings, &CloudSettings::applyFetchedMacSettings);
}

// T ties the two callbacks to one document type. decode is a plain function pointer, so the
// completion thread needs no client object to run it; apply is a member and waits for the main
// thread.
template <typename T>
void CloudSettings::get(const char* path, Step<T> (*decode)(const std::string&), void (CloudSettings::*apply)(T&)) {
    QPointer<CloudSettings> self(this);
    if (!m_parts->isConnected()) {
        // Nothing is sent; the sync ends at the next turn, as it would with an answer.
        MainQueue::async([self] {
            if (self) self->end({Failure::Kind::error, NetworkingError::networkError().description()});
        });
        return;
    }
    // Two guards, one for each thread. The atomic flag is what the completion thread may read;
    // self is just carried through it and tested on the main thread, where the client lives and so
    // cannot vanish between test and use.
    m_parts->session->dataTask(makeRequest(path), [self, alive = m_alive, decode, apply](platform::URLResult result) {
        if (!alive->load()) return; // nobody is waiting for this answer any more
        Step<T> step = [&]() -> Step<T> {
            if (!result) {
                // Kept apart from other transport errors so that end() does not print a shutdown
                // as a failed request.
                if (result.error().code == platform::URLErrorCode::cancelled)
                    return Failure{Failure::Kind::cancelled, result.error().description};
                return Failure{Failure::Kind::error, result.error().description};
            }
            // Any status but 200 ends the sync before decoding: the body of a 404, or an empty
            // 204, never reaches decode.
            if (result->statusCode != 200)
                return Failure{Failure::Kind::error, NetworkingError::badServerResponse().description()};
            return decode(result->body);
        }();
        // The lambda is mutable because apply takes the document by non-const reference out of the
        // captured step.
        MainQueue::async([self, step = std::move(step), apply]() mutable {
            if (!self) return;
            if (auto* failure = std::get_if<Failure>(&step)) {
                self->end(*failure);
                return;
            }
            (self->*apply)(std::get<T>(step));
        });
    });
}

CloudSettings::Step<GlobalSetting> CloudSettings::decodeGlobals(const std::string& body) {
    auto globals = GlobalSetting::decode(body);
    // Counts as a request error, so it is printed and logged. The sync ends before anything is
    // applied and before the second request is sent.
    if (!globals) return Failure{Failure::Kind::error, NetworkingError::decodingError(globals.error()).description()};
    return std::move(*globals);
}

CloudSettings::Step<MacSetting> CloudSettings::decodeMacSettings(const std::string& body) {
    // The console's own bookkeeping ("_id", "_etag") is no setting.
    auto text = macSettingsWithoutConsoleIds(body);
    if (!text) {
        return Failure{Failure::Kind::notice, text.error() == MacSettingsTextError::notAnObject
                                                  ? "Failed to parse JSON data."
                                                  : "Failed to Serialize JSON data."};
    }
    // Text that passed the first stage can still fail here, when its content does not fit
    // MacSetting. That failure has its own kind, which goes to the log and not to standard output.
    auto settings = MacSetting::decode(*text);
    if (!settings) return Failure{Failure::Kind::decoding, settings.error().description()};
    return std::move(*settings);
}

void CloudSettings::applyGlobals(GlobalSetting& globals) {
    // The console's global entries replace every managed entry of both lists.
    m_stores.allowRules.applyCloudRules(globals.whitelist.rules, true);
    m_stores.denyRules.applyCloudRules(globals.blacklist.rules, true);
    // Sent after the global entries are in. With global deny entry A and this computer's B, the
    // managed entries become A, then A and B; in reverse order the replacing call would leave A
    // alone. If this second request fails, the global entries stay applied.
    fetchMacSettings();
}

void CloudSettings::applyFetchedMacSettings(MacSetting& settings) {
    applyMacSettings(settings);
    // A sync that went through says so once, as a failed one does.
    appLogger().info("Cloud settings: synced with the management console");
    finish();
}

// Works outside a sync: it reports failures itself instead of calling end(), so it neither clears
// m_syncing nor emits syncFinished.
void CloudSettings::applyMacSettings(const std::string& data) {
    auto step = decodeMacSettings(data);
    if (auto* failure = std::get_if<Failure>(&step)) {
        if (failure->kind == Failure::Kind::decoding)
            appLogger().error("Error decoding cloud settings JSON: %@", failure->text);
        else
            printLine(failure->text);
        return;
    }
    applyMacSettings(std::get<MacSetting>(step));
}

void CloudSettings::applyMacSettings(const MacSetting& settings) {
    // This computer's entries go on top of the global ones.
    m_stores.allowRules.applyCloudRules(settings.whitelist.rules, false);
    // The false keeps the managed entries already in the list, which is why applyGlobals() has to
    // run first in a sync.
    m_stores.denyRules.applyCloudRules(settings.blacklist.rules, false);
    m_stores.geoRules.applyCloudGeography(settings.geography.regions);
    // A computer without restrictions has every restriction lifted.
    m_stores.restrictions.applyCloud(settings.restriction.value_or(Restrictions{}));
    // The suite writer makes these writes, so the switches may be published after syncFinished has
    // been emitted.
    m_stores.appSettings.applyCloudNetwork(settings.network);
}

// Each kind differs just in how it is reported. All of them, cancelled included, go on to
// finish(), so no failure leaves the client marked as syncing.
void CloudSettings::end(const Failure& failure) {
    switch (failure.kind) {
    case Failure::Kind::error:
        printLine("Error making request: " + failure.text);
        appLogger().error("Error making request: %s", failure.text);
        break;
    case Failure::Kind::notice:
        printLine(failure.text);
        break;
    case Failure::Kind::decoding:
        appLogger().error("Error decoding cloud settings JSON: %@", failure.text);
        break;
    case Failure::Kind::cancelled:
        appLogger().info("Cloud settings: request cancelled");
        break;
    }
    finish();
}

void CloudSettings::finish() {
    // Cleared before the signal, so that a directly connected slot can call fetchAll() and start a
    // new sync.
    m_syncing = false;
    emit syncFinished();
}

} // namespace tw::app
