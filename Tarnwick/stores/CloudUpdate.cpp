/*
 * Builds the console client, the device reporter and the rules download from one set of parts, so
 * that they share a session and a connection check. Their work starts during construction, so the
 * parts must be complete beforehand. The app-wide pointer is set separately through setShared()
 * and owns nothing.
 */
#include "Tarnwick/stores/CloudUpdate.h"

#include "Tarnwick/stores/AllowRules.h"
#include "Tarnwick/stores/AppSettings.h"
#include "Tarnwick/stores/DenyRules.h"
#include "Tarnwick/stores/GeoRules.h"
#include "Tarnwick/stores/RestrictionSettings.h"
#include "shared/NetworkManager.h"

#include <QDateTime>

#include <cmath>

namespace tw::app {

namespace {

CloudUpdate* g_shared = nullptr;

} // namespace

CloudUpdate::Parts CloudUpdate::Parts::fromConfig(const platform::InstallationConfig& config,
                                                  std::shared_ptr<platform::URLSession> session) {
    // The connection check, Filters directory and device sources stay unset here; a caller may
    // fill them in before making the holder, else their defaults apply.
    Parts parts;
    parts.session = std::move(session);
    parts.consoleURL = config.consoleURL;
    parts.updateServerURL = config.updateServerURL;
    parts.tenantId = config.tenantId;
    return parts;
}

CloudSettings::Stores CloudUpdate::sharedStores() {
    return CloudSettings::Stores{AllowRules::shared(), DenyRules::shared(), GeoRules::shared(), AppSettings::shared(),
                                 RestrictionSettings::shared()};
}

CloudUpdate* CloudUpdate::shared() {
    return g_shared;
}

void CloudUpdate::setShared(CloudUpdate* holder) {
    g_shared = holder;
}

CloudUpdate::CloudUpdate(CloudSettings::Stores stores, Parts parts, QObject* parent) : QObject(parent) {
    if (!parts.isConnected) parts.isConnected = [] { return NetworkManager::shared().isConnected(); };

    CloudSettings::Parts cloud;
    cloud.session = parts.session;
    cloud.consoleURL = parts.consoleURL;
    cloud.tenantId = parts.tenantId;
    cloud.isConnected = parts.isConnected;
    // Must be copied before parts.device is moved from below, or the client could lose a supplied
    // serial source and fall back to the default one.
    cloud.deviceSerial = parts.device.deviceSerial;
    m_cloudSettings = std::make_unique<CloudSettings>(stores, std::move(cloud));

    CollectDevice::Parts device = std::move(parts.device);
    device.session = parts.session;
    device.consoleURL = parts.consoleURL;
    device.tenantId = parts.tenantId;
    device.isConnected = parts.isConnected;
    m_collectDevice = std::make_unique<CollectDevice>(std::move(device));
    // The reporter does nothing on construction, so its one report is asked for here.
    m_collectDevice->buildReport();

    UpdateRules::Parts rules;
    rules.session = parts.session;
    rules.updateServerURL = parts.updateServerURL;
    rules.filtersDirectory = parts.filtersDirectory;
    rules.isConnected = parts.isConnected;
    // Binds to the store itself, not to the stores parameter, so the callback stays usable after
    // this constructor returns.
    AppSettings& appSettings = stores.appSettings;
    rules.setRulesUpdated = [&appSettings](double seconds) {
        // Seconds become whole milliseconds by rounding: 1.001 * 1000.0 is slightly under 1001 in
        // a double, and truncation would give 1000.
        appSettings.setRulesUpdated(QDateTime::fromMSecsSinceEpoch(std::llround(seconds * 1000.0), Qt::UTC));
    };
    m_updateRules = std::make_unique<UpdateRules>(std::move(rules));
}

CloudUpdate::~CloudUpdate() {
    // The test keeps a newer holder registered when an older one is destroyed after it.
    if (g_shared == this) g_shared = nullptr;
}

} // namespace tw::app
