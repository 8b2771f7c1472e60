/*
 * Brings the console's policy into the rule stores and the defaults suite, and separately posts a
 * report on the machine. A sync holds one mutex through the globals fetch, the device settings
 * fetch and the finishing step, in that order, because the device's entries are laid over what the
 * globals leave behind. The fetch results are not looked at, so the finishing step works on
 * whatever is stored by then, new or old. The report takes no part in this: it skips the queue and
 * the mutex and goes out as an asynchronous data task.
 */
#include "com_tarnwick_macos_agent_filter/services/CloudService.h"

#include "base/StringHelpers.h"
#include "com_tarnwick_macos_agent_filter/filter/AgentGeoRules.h"
#include "platform/oslog/OSLog.h"
#include "platform/sysconfig/SystemConfiguration.h"
#include "shared/CloudSettings.h"
#include "shared/ConsoleCredential.h"
#include "shared/DeviceReport.h"
#include "shared/NetworkManager.h"
#include "shared/SerialNumber.h"

#include <chrono>

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION ""
#endif
#ifndef TARNWICK_BUILD
#define TARNWICK_BUILD ""
#endif

namespace tw {

namespace {

const oslog::Logger& log() {
    return oslog::defaultLog();
}

std::string authorization() {
    return "Basic " + base64(kConsoleCredential);
}

// A transport error is false as well: the result is tested before the status code is read from it.
bool isOk(const platform::URLResult& result) {
    return result && result->statusCode == 200;
}

bool isCancelled(const platform::URLResult& result) {
    return !result && result.error().code == platform::URLErrorCode::cancelled;
}

} // namespace

CloudService::Environment CloudService::Environment::system() {
    Environment e;
    e.isConnected = [] { return NetworkManager::shared().isConnected(); };
    e.deviceSerial = [] { return SerialNumber::deviceSerial(); };
    e.hostName = [] { return platform::localizedHostName(); };
    e.now = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
    // The hardware object belongs to HardwareInfo::system() and is only borrowed here, hence the
    // deleter that does nothing; the default one would delete an object this pointer does not own.
    e.hardware = std::shared_ptr<const platform::HardwareInfo>(&platform::HardwareInfo::system(),
                                                               [](const platform::HardwareInfo*) {});
    e.shortVersion = TARNWICK_VERSION;
    e.buildVersion = TARNWICK_BUILD;
    return e;
}

// Fills in what the caller left empty. deviceSerial, now and hardware are later used without a
// check, so they must be set here. isConnected is left empty on purpose of its meaning:
// connected() reads an empty one as online. The version texts stay as given.
CloudService::CloudService(Parts parts) : m_parts(std::move(parts)) {
    if (!m_parts.session) m_parts.session = platform::URLSession::shared();
    auto& env = m_parts.environment;
    auto system = Environment::system();
    if (!env.deviceSerial) env.deviceSerial = system.deviceSerial;
    if (!env.hostName) env.hostName = system.hostName;
    if (!env.now) env.now = system.now;
    if (!env.hardware) env.hardware = system.hardware;
}

CloudService::~CloudService() {
    // Queued syncs hold a bare this, so the queue is stopped here, while the members they use are
    // still alive.
    m_queue.shutdown();
}

bool CloudService::connected() const {
    return !m_parts.environment.isConnected || m_parts.environment.isConnected();
}

// The result is a reference, so the case without settings needs an object that outlives the call;
// a temporary null pointer would dangle.
const std::shared_ptr<platform::DefaultsSuite>& CloudService::suite() const {
    static const std::shared_ptr<platform::DefaultsSuite> none;
    return m_parts.settings ? m_parts.settings->groupDefaults() : none;
}

// MARK: Sync

void CloudService::syncSettings() {
    m_queue.async([this] { sync(); });
}

void CloudService::drain() {
    m_queue.drain();
}

void CloudService::sync() {
    // The queue already runs its own syncs one by one; the lock covers a sync() called directly on
    // another thread meanwhile. It is not recursive, so a hook called from finishSync() must not
    // call sync() on the same thread.
    std::lock_guard lock(m_syncMutex);
    fetchGlobals();
    fetchMacSettings();
    finishSync();
}

// The console URL must not end in a slash, since the paths begin with one. Both query values are
// percent-encoded: a tenant "a&b" put in raw would end at the "&" and start another parameter. The
// serial is asked for anew with each request.
platform::URLRequest CloudService::makeRequest(const std::string& path) const {
    platform::URLRequest request;
    request.url = m_parts.consoleURL + path + "?tenantid=" + percentEncoded(m_parts.tenantId.value_or("")) +
                  "&deviceid=" + percentEncoded(m_parts.environment.deviceSerial());
    request.method = "GET";
    request.timeout = std::chrono::seconds(60);
    request.headers = {{"Content-Type", "text/html"}, {"Authorization", authorization()}};
    return request;
}

std::optional<std::string> CloudService::fetchBody(const std::string& path) {
    if (!connected()) return std::nullopt;
    auto result = m_parts.session->send(makeRequest(path));
    // isOk() is false for a cancelled request too, so this test must come first, or stopping the
    // daemon would be logged as a bad response.
    if (isCancelled(result)) {
        // The daemon is stopping: not the console's fault, and nothing changes.
        log().info("Agent: Console request cancelled: %{public}s", path);
        return std::nullopt;
    }
    if (!isOk(result)) {
        log().error("Agent: Bad Server Response");
        return std::nullopt;
    }
    return std::move(result->body);
}

// Decoding is finished before either store is touched, so an unreadable answer leaves both lists
// as they were.
bool CloudService::fetchGlobals() {
    const auto body = fetchBody(kGlobalsPath);
    if (!body) return false;
    auto globals = GlobalSetting::decode(*body);
    if (!globals) {
        log().error("Agent: Error decoding globals Json: %{public}@", globals.error().description());
        return false;
    }
    // The globals replace every managed entry of both stores.
    if (m_parts.allowRules) m_parts.allowRules->applyManaged(globals->whitelist.rules, true);
    if (m_parts.denyRules) m_parts.denyRules->applyManaged(globals->blacklist.rules, true);
    return true;
}

// The answer is stripped of console ids and decoded completely before the first store changes.
// After that the steps are independent: an absent store is skipped, and a failed write to the
// suite is only logged, so true does not prove that the suite was written.
bool CloudService::fetchMacSettings() {
    const auto body = fetchBody(kMacSettingsPath);
    if (!body) return false;
    auto text = macSettingsWithoutConsoleIds(*body);
    if (!text) {
        if (text.error() == MacSettingsTextError::notAnObject)
            log().error("Agent: Failed to parse JSON data.");
        else
            log().error("Agent: Failed to Serialize JSON data.");
        return false;
    }
    auto settings = MacSetting::decode(*text);
    if (!settings) {
        log().error("Agent: Error decoding mac JSON: %{public}@", settings.error().description());
        return false;
    }

    // The group's entries go on top of the globals' managed entries, replacing those with the same key.
    if (m_parts.allowRules) m_parts.allowRules->applyManaged(settings->whitelist.rules, false);
    if (m_parts.denyRules) m_parts.denyRules->applyManaged(settings->blacklist.rules, false);
    if (m_parts.geoRules) m_parts.geoRules->applyCloudRegions(settings->geography.regions);
    if (const auto& defaults = suite()) {
        // A device without restrictions stores the record with every flag off: "null" would read back as
        // undecodable, and the readers would keep the restrictions that the console has just lifted.
        std::string restriction = settings->restriction.value_or(Restrictions{}).encode();
        if (!defaults->set(AgentDefaults::restrictionSettingskey, restriction))
            log().error("Agent: Error storing the restrictions");
    }
    applyNetworkSettings(settings->network);
    return true;
}

// Builds a new list instead of editing the stored one. Example: a feature with default true,
// stored locally as false and missing from the console's answer, becomes local false and cloud
// false; with nothing stored it becomes local true and cloud false. The previous cloud value is
// not carried over, so a switch stays on only while the answers repeat it.
void CloudService::applyNetworkSettings(const std::map<std::string, bool>& network) {
    auto stored = loadStoredAppSettings();
    std::vector<AppSettingsStoredObject> next;
    for (AppSetting setting : allAppSettings()) {
        const auto& d = descriptor(setting);
        // Features without a console key get no record in the new list, not even when one was
        // stored before.
        if (d.cloudKey.empty()) continue;
        AppSettingsStoredObject object;
        object.key = std::string(d.key);
        object.localValue = d.defaultValue;
        // The first stored record with the key wins; later duplicates are dropped by the rewrite.
        for (const auto& s : stored) {
            if (s.key == d.key) {
                object.localValue = s.localValue;
                break;
            }
        }
        auto cloud = network.find(std::string(d.cloudKey));
        object.cloudValue = cloud != network.end() && cloud->second;
        next.push_back(std::move(object));
    }
    const auto& defaults = suite();
    if (!defaults) return;
    std::string text;
    // An exception leaving this method would also leave sync() before finishSync(); caught here,
    // the stored text stays and the sync goes on.
    try {
        text = encodeList(next);
    } catch (const std::exception& e) {
        log().error("Agent: Failed to encode settings array to JSON: %{public}@", e.what());
        return;
    }
    if (!defaults->set(AppSettingsKey, text)) log().error("Agent: Error storing the feature settings");
}

// An absent list is normal and returns silently; an unreadable one is logged. Both give an empty
// list, which makes applyNetworkSettings() fall back to the default for each local value.
std::vector<AppSettingsStoredObject> CloudService::loadStoredAppSettings() const {
    const auto& defaults = suite();
    if (!defaults) return {};
    auto text = defaults->string(AppSettingsKey);
    if (!text) return {};
    if (!isValidUtf8(*text)) {
        log().error("Error: Cannot convert json string to data under %{public}@", AppSettingsKey);
        return {};
    }
    auto decoded = decodeList<AppSettingsStoredObject>(*text);
    if (!decoded) {
        log().error("Agent: Error decoding settings JSON under %{public}@: %{public}@", AppSettingsKey,
                    decoded.error().description());
        return {};
    }
    return *decoded;
}

void CloudService::finishSync() {
    if (m_parts.clearVerdictCaches) m_parts.clearVerdictCaches();
    if (m_parts.settings) {
        // The reload must precede snapshot(), or the geofence would get the countries from before
        // this sync. The set merges duplicates: US, FR, US arrives as two codes.
        m_parts.settings->loadDefaults();
        if (m_parts.setBlockedCountries) {
            auto snapshot = m_parts.settings->snapshot();
            m_parts.setBlockedCountries(
                std::set<std::string>(snapshot->BlockedCountryCodes.begin(), snapshot->BlockedCountryCodes.end()));
        }
    }
    // Flows decided between the first emptying and the new snapshot were judged on the old settings.
    if (m_parts.clearVerdictCaches) m_parts.clearVerdictCaches();
    // Last, so that the app is sent the suite after the daemon has taken up the same settings.
    if (m_parts.sendDefaultsToClient) m_parts.sendDefaultsToClient();
}

// MARK: Device report

nlohmann::json CloudService::deviceReport() const {
    const auto& env = m_parts.environment;
    DeviceReport::Facts facts;
    facts.hostName = env.hostName ? env.hostName() : std::string();
    facts.deviceSerial = env.deviceSerial();
    facts.shortVersion = env.shortVersion;
    facts.buildVersion = env.buildVersion;
    facts.tenantId = m_parts.tenantId.value_or("");
    facts.now = env.now();
    return DeviceReport::build(*env.hardware, facts);
}

// The report is built and encoded on the calling thread, even when offline; the network is checked
// only in sendDeviceReport(), and only the post runs in the background.
void CloudService::collectDevice() {
    auto body = DeviceReport::encode(deviceReport());
    if (!body) {
        // A fact that is not UTF-8 (a host name read from a file) cannot be sent as JSON.
        log().error("Agent: Cannot serialize the device report: %{public}@", body.error());
        return;
    }
    sendDeviceReport(*body);
}

void CloudService::sendDeviceReport(const std::string& body) {
    if (!connected()) return;
    platform::URLRequest request;
    request.url = m_parts.consoleURL + kCollectDevicePath;
    request.method = "POST";
    request.timeout = std::chrono::seconds(60);
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", authorization()}};
    request.body = body;
    // The callback captures nothing of the service, so the answer may arrive after the service has
    // been destroyed.
    m_parts.session->dataTask(std::move(request), [](platform::URLResult result) {
        if (!result) {
            log().error("HTTP Error: %{public}@", result.error().description);
            return;
        }
        // The console's answer carries nothing the extension keeps.
        auto answer = nlohmann::json::parse(result->body, nullptr, false);
        (void)answer;
    });
}

} // namespace tw
