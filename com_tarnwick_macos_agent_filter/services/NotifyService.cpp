/*
 * Turns a raised block into a JSON report and posts it to the console. notifyEvent runs three
 * steps in order: admit applies the back-off of the type's group, makeEvent builds the fields from
 * the arguments and the machine's environment, and sendEvent checks connectivity and starts the
 * request. A step that declines ends the report; nothing is queued or tried again. The back-off
 * times change between calls and have their own mutex, while the process-wide instance sits behind
 * a separate one.
 */
#include "com_tarnwick_macos_agent_filter/services/NotifyService.h"

#include "base/StringHelpers.h"
#include "platform/config/InstallationConfig.h"
#include "platform/oslog/OSLog.h"
#include "platform/sysconfig/SystemConfiguration.h"
#include "shared/AgentDefaults.h"
#include "shared/ConsoleCredential.h"
#include "shared/NetworkManager.h"
#include "shared/NetworkingError.h"
#include "shared/SerialNumber.h"

#include <chrono>

namespace tw {

namespace {

std::mutex g_sharedMutex;
std::shared_ptr<NotifyService> g_shared;

} // namespace

// A type that falls to the default gets no report. An empty technique still counts as reported:
// DenyList has a title with "", and mitreid is then sent as an empty text. The views point at
// string literals, so they stay valid after the return.
std::optional<NotifyTitle> notifyTitle(ThreatType type) {
    switch (type) {
    case ThreatType::Suspect:
        return NotifyTitle{"Suspicious Address", "T1008"};
    case ThreatType::BadNetwork:
        return NotifyTitle{"Network Threat detected", "T1071/004"};
    case ThreatType::DarkWeb:
        return NotifyTitle{"Anonymous Network detected", "T1188"};
    case ThreatType::Geofence:
        return NotifyTitle{"Egress to restricted geography", "T1535"};
    case ThreatType::Persistence:
        return NotifyTitle{"DDS Connection detected", "T1542/001"};
    case ThreatType::CryptoJacking:
        return NotifyTitle{"Cryptocurrency mining detected", "T1496"};
    case ThreatType::Phishing:
        return NotifyTitle{"Phishing site detected", "T1566"};
    case ThreatType::DenyList:
        return NotifyTitle{"Deny listed site detected", ""};
    case ThreatType::FakeNews:
        return NotifyTitle{"Fake News site detected", ""};
    case ThreatType::BotNet:
        return NotifyTitle{"Botnet C2 Network detected", "T1041"};
    case ThreatType::NetworkAccess:
        return NotifyTitle{"Illegal Process Traffic", ""};
    case ThreatType::Homograph:
        return NotifyTitle{"Homograph detected", "C632"};
    case ThreatType::Activity:
        return NotifyTitle{"Excessive traffic detected", ""};
    default:
        return std::nullopt;
    }
}

NotifyService::Environment NotifyService::Environment::system() {
    // The parts are functions, not values read once, so a change of console user or training mode
    // shows in the next report.
    Environment e;
    e.now = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
    e.isConnected = [] { return NetworkManager::shared().isConnected(); };
    e.deviceSerial = [] { return SerialNumber::deviceSerial(); };
    e.deviceName = [] { return platform::localizedHostName(); };
    e.consoleUser = [] { return platform::consoleUserName(); };
    e.trainingMode = [] {
        // The snapshot and its restrictions may both be absent; either case counts as not
        // training.
        auto snapshot = AgentDefaults::shared().snapshot();
        return snapshot && snapshot->restrictions && snapshot->restrictions->training;
    };
    return e;
}

std::shared_ptr<NotifyService> NotifyService::make(const platform::InstallationConfig& config,
                                                   std::shared_ptr<platform::URLSession> session) {
    return std::make_shared<NotifyService>(std::move(session), config.consoleURL, config.tenantId,
                                           Environment::system());
}

NotifyService::NotifyService(std::shared_ptr<platform::URLSession> session, std::string consoleURL,
                             std::optional<std::string> tenantId, Environment environment)
    : m_session(std::move(session)), m_consoleURL(std::move(consoleURL)), m_tenantId(std::move(tenantId)),
      m_environment(std::move(environment)) {}

std::shared_ptr<NotifyService> NotifyService::shared() {
    // The pointer is copied under the lock, so a caller can go on using its service while
    // installShared puts in another. It is null before the first install.
    std::lock_guard lock(g_sharedMutex);
    return g_shared;
}

void NotifyService::installShared(std::shared_ptr<NotifyService> service) {
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(service);
}

bool NotifyService::admit(ThreatType type) {
    double now = m_environment.now();
    std::lock_guard lock(m_backOffMutex);
    bool activity = type == ThreatType::Activity;
    // A reference, so that the assignment below updates the chosen group's own time. Test and
    // update share one lock: of two threads arriving together, one is admitted and the other sees
    // the new time.
    std::optional<double>& last = activity ? m_lastAlerted : m_lastNotified;
    double backOff = activity ? alertBackOff : notifyBackOff;
    // The end of the window still belongs to it: after an admission at 100.0 s, an event at 110.0
    // is refused and one at 110.5 goes through; for Activity the window runs through 400.0. An
    // empty time admits the first event.
    if (last && now <= *last + backOff) return false;
    last = now; // also for types that are not reported: they open a new window for their group
    return true;
}

void NotifyService::notifyEvent(ThreatType type, std::int64_t processId, const std::string& ipAddress,
                                const std::optional<std::string>& hostname, const std::string& processName,
                                std::int64_t port, const std::optional<GeoClass>& geo) {
    if (!admit(type)) return;
    auto event = makeEvent(type, processId, ipAddress, hostname, processName, port, geo);
    if (!event) return;
    sendEvent(event);
}

std::optional<NotifyEventData> NotifyService::makeEvent(ThreatType type, std::int64_t processId,
                                                        const std::string& ipAddress,
                                                        const std::optional<std::string>& hostname,
                                                        const std::string& processName, std::int64_t port,
                                                        const std::optional<GeoClass>& geo) const {
    auto title = notifyTitle(type);
    if (!title) return std::nullopt;
    bool activity = type == ThreatType::Activity;

    std::string description;
    if (activity) {
        description = "Exfiltration exceeded threshold of ";
    } else {
        description = "Unsafe connection to ";
        // Parts that carry nothing are left out: an empty host name, an empty process name, port 0
        // and PID 0. Port 443 with PID 77 ends the text with " Port -> 443 PID -> 77".
        if (hostname && !hostname->empty()) description += *hostname + " ";
        description += ipAddress + ". Blocking.";
        if (type == ThreatType::Geofence && geo) {
            description += " Region: ";
            description += geo->country.empty() ? geo->countryCode : geo->country + ".";
        }
        if (!processName.empty()) description += " Process -> " + processName;
        if (port != 0) description += " Port -> " + std::to_string(port);
        if (processId != 0) description += " PID -> " + std::to_string(processId);
    }

    // An environment part that is not set gives an empty text, or no training. The clock is called
    // without such a test and must be set.
    bool training = m_environment.trainingMode && m_environment.trainingMode();
    double now = m_environment.now();

    NotifyEventData e;
    e.tenantid = m_tenantId.value_or("");
    e.deviceid = m_environment.deviceSerial ? m_environment.deviceSerial() : "";
    e.devicename = m_environment.deviceName ? m_environment.deviceName() : "";
    // Seconds to whole milliseconds, the rest cut off: 1700000000.25 becomes 1700000000250.
    e.timestamp = static_cast<std::int64_t>(now * 1000.0);
    e.username = m_environment.consoleUser ? m_environment.consoleUser().value_or("") : "";
    e.systemid = 1;
    e.category = activity ? 6 : 4;
    e.type = rawValue(type);
    // Training marks the title alone: "Homograph detected" is sent as ">>>Homograph detected",
    // with the other fields unchanged.
    e.title = (training ? ">>>" : "") + std::string(title->title);
    e.description = std::move(description);
    e.hostip = ipAddress;
    e.region = (!activity && type == ThreatType::Geofence && geo) ? geo->countryCode : "";
    e.process = processName;
    e.port = (!activity && port != 0) ? std::to_string(port) : "";
    e.pid = std::to_string(processId);
    e.mitreid = std::string(title->mitreId);
    e.hostname = activity ? "" : hostname.value_or(ipAddress);
    return e;
}

void NotifyService::sendEvent(const std::optional<NotifyEventData>& event) {
    const auto& log = oslog::defaultLog();
    if (!event) {
        log.error("Agent: Notify No event data");
        return;
    }
    if (!event->category) {
        log.error("Agent: Notify Category not found");
        return;
    }
    // A missing check counts as no connection, so such a service sends nothing.
    if (!m_environment.isConnected || !m_environment.isConnected()) {
        log.error("Agent: Error sending event to cloud: No network connection");
        return;
    }

    platform::URLRequest request;
    request.url = m_consoleURL + kEventPath;
    request.method = "POST";
    request.timeout = std::chrono::seconds(60);
    request.body = event->encode();
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Basic " + base64(kConsoleCredential)}};
    // The handler captures nothing of this object, so an answer may arrive after the service is
    // gone. Success codes other than 200, such as 204, are logged as errors too.
    m_session->dataTask(std::move(request), [](platform::URLResult result) {
        if (result && result->statusCode == 200) return;
        oslog::defaultLog().error("Agent: Error sending event to cloud: %{public}@",
                                  NetworkingError::badServerResponse().description());
    });
}

} // namespace tw
