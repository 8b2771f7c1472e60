/*
 * Gathers the device's facts, encodes them as JSON and posts them to the console, in one attempt
 * without a retry. The gathering, encoding and sending run on a pool thread, while the answer
 * comes back through the session's completion. The sole state is a constant Parts behind a shared
 * pointer, so copies of the reporter are cheap and can be used from another thread.
 */
#include "Tarnwick/stores/CollectDevice.h"

#include "Tarnwick/common/AppLogger.h"
#include "base/StringHelpers.h"
#include "platform/bundle/Bundle.h"
#include "platform/sysconfig/SystemConfiguration.h"
#include "shared/ConsoleCredential.h"
#include "shared/DeviceReport.h"
#include "shared/NetworkManager.h"
#include "shared/SerialNumber.h"

#include <QThreadPool>

#include <chrono>

namespace tw::app {

CollectDevice::CollectDevice(Parts parts) {
    if (!parts.session) parts.session = platform::URLSession::shared();
    if (!parts.isConnected) parts.isConnected = [] { return NetworkManager::shared().isConnected(); };
    if (!parts.hardware) {
        // The empty deleter lets the shared pointer refer to the system object without owning it;
        // the default one would delete an object that was not allocated for it.
        parts.hardware = std::shared_ptr<const platform::HardwareInfo>(&platform::HardwareInfo::system(),
                                                                       [](const platform::HardwareInfo*) {});
    }
    if (!parts.deviceSerial) parts.deviceSerial = [] { return SerialNumber::deviceSerial(); };
    if (!parts.hostName) parts.hostName = [] { return platform::localizedHostName(); };
    if (!parts.now) {
        parts.now = [] {
            // Seconds since the clock's epoch with their fraction, so 1500 ms after it gives 1.5.
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    }
    const auto& bundle = platform::Bundle::main();
    // A version the caller set is kept even when it is empty. A missing bundle key becomes "", so
    // both versions hold a value from here on, and report() can dereference them without a check.
    if (!parts.shortVersion) parts.shortVersion = bundle.stringForInfoKey("CFBundleShortVersionString").value_or("");
    if (!parts.buildVersion) parts.buildVersion = bundle.stringForInfoKey("CFBundleVersion").value_or("");
    m_parts = std::make_shared<const Parts>(std::move(parts));
}

// Runs on the pool thread when called through buildReport(), so the sources in Parts must be
// callable off the main thread. They are asked anew for each report, except the two versions,
// which were settled at construction.
nlohmann::json CollectDevice::report() const {
    DeviceReport::Facts facts;
    facts.hostName = m_parts->hostName();
    facts.deviceSerial = m_parts->deviceSerial();
    facts.shortVersion = *m_parts->shortVersion;
    facts.buildVersion = *m_parts->buildVersion;
    facts.tenantId = m_parts->tenantId.value_or("");
    facts.now = m_parts->now();
    return DeviceReport::build(*m_parts->hardware, facts);
}

// The task works on its own copy of the reporter, which shares m_parts, so this object may be
// destroyed before the task runs.
void CollectDevice::buildReport() {
    // The facts come from files; the main thread does not wait for them.
    QThreadPool::globalInstance()->start([reporter = CollectDevice(*this)] {
        auto body = DeviceReport::encode(reporter.report());
        if (!body) {
            // A fact that is not UTF-8 (a host name read from a file) cannot be sent as JSON.
            appLogger().error("Cannot serialize the device report: %s", body.error());
            return;
        }
        reporter.send(std::move(*body));
    });
}

void CollectDevice::send(std::string body) const {
    // Asked after the facts have been gathered, just before sending. Without a connection the
    // report is dropped with no log line.
    if (!m_parts->isConnected()) return;
    platform::URLRequest request;
    request.url = m_parts->consoleURL + kCollectDevicePath;
    request.method = "POST";
    request.timeout = std::chrono::seconds(60);
    request.deadline = m_parts->requestDeadline;
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Basic " + base64(kConsoleCredential)}};
    request.body = std::move(body);
    // The completion captures nothing, so the reporter's copy may be gone by the time the answer
    // arrives.
    m_parts->session->dataTask(std::move(request), [](platform::URLResult result) {
        if (!result) {
            // A cancelled request stays out of the log; other transport errors are recorded there.
            if (result.error().code != platform::URLErrorCode::cancelled)
                appLogger().error("HTTP Error: %s", result.error().description);
            return;
        }
        // The console's answer carries nothing the app keeps; its status is not looked at.
    });
}

} // namespace tw::app
