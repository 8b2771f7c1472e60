/*
 * Supplies a map with a region to show and with pins for logged addresses. The region comes from
 * the positioning source or, when that is absent, fails, gives no valid position or stays silent
 * too long, from a table of time zones; both ways emit regionSubject, and setRegion() applies the
 * result after a short delay. For the pins, the stored log is decoded, thinned to one record per
 * position and converted, then log and pins are posted to the event loop together. The constructor
 * starts both, but their results arrive only once events are processed.
 */
#include "Tarnwick/stores/LocationManager.h"

#include "Tarnwick/stores/StandardOutput.h"
#include "shared/JsonCoding.h"
#include "shared/SharedDefaults.h"

#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>
#include <QMetaObject>
#include <QTimeZone>
#include <QTimer>

#include <charconv>
#include <chrono>
#include <cmath>
#include <unordered_set>

namespace tw::app {

namespace {

// GeoClass compares by coordinates only; a published log changes when any field does.
bool sameRecords(const QList<GeoClass>& a, const QList<GeoClass>& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const GeoClass& x = a[i];
        const GeoClass& y = b[i];
        if (x.id != y.id || x.ipAddress != y.ipAddress || x.timeStamp != y.timeStamp || x.til != y.til ||
            x.countryCode != y.countryCode || x.country != y.country || x.region != y.region || x.city != y.city ||
            x.latitude != y.latitude || x.longitude != y.longitude)
            return false;
    }
    return true;
}

} // namespace

const std::map<std::string, std::pair<double, double>>& LocationManager::timeZoneLocations() {
    static const std::map<std::string, std::pair<double, double>> table = {
        {"Pacific/Honolulu", {21.3070833, -157.8583333}},    {"America/New_York", {40.7127841, -74.0059413}},
        {"America/Los_Angeles", {34.0522341, -118.2436856}}, {"America/Chicago", {41.8781111, -87.6297978}},
        {"America/Denver", {39.7391667, -104.9847222}},      {"America/Anchorage", {61.1941667, -149.9002778}},
        {"Europe/London", {51.5073513, -0.1277583}},         {"Europe/Paris", {48.8566, 2.3522}},
        {"Europe/Athens", {37.98385, 23.7225616}},           {"Asia/Dubai", {25.2046944, 55.2707856}},
        {"Asia/Tokyo", {35.6894999, 139.6917022}},           {"Australia/Sydney", {-33.8688022, 151.209296}},
    };
    return table;
}

LocationManager::LocationManager(Parts parts, QObject* parent)
    : QObject(parent), m_parts(std::move(parts)),
      m_region(MapRegion::fromDistances(kStartLatitude, kStartLongitude, kRegionMetres, kRegionMetres)) {
    // Gaps in the parts are filled before anything else, because later code uses them unchecked:
    // the wait timer dereferences positionWait and timeZoneFallback() calls timeZoneId.
    if (!m_parts.groupDefaults) m_parts.groupDefaults = SharedDefaults::shared().groupDefaults();
    if (!m_parts.timeZoneId) m_parts.timeZoneId = [] { return QTimeZone::systemTimeZoneId(); };
    if (!m_parts.positionWait) m_parts.positionWait = kPositionWait;

    m_manager =
        m_parts.positionSource ? m_parts.positionSource(this) : QGeoPositionInfoSource::createDefaultSource(this);
    if (m_manager) {
        // Whatever parent the factory gave the source, it now belongs to this store and is deleted
        // with it.
        m_manager->setParent(this);
        m_manager->setPreferredPositioningMethods(QGeoPositionInfoSource::AllPositioningMethods);
        connect(m_manager, &QGeoPositionInfoSource::positionUpdated, this, [this](const QGeoPositionInfo& info) {
            // An invalid position is passed on as an empty list, which locationsUpdated() answers
            // with the time zone's region.
            locationsUpdated(info.isValid() ? QList<QGeoPositionInfo>{info} : QList<QGeoPositionInfo>{});
        });
        connect(m_manager, &QGeoPositionInfoSource::errorOccurred, this,
                [this](QGeoPositionInfoSource::Error) { locationFailed(); });
        // Updates are never stopped: every new position re-centres the map. A source that neither answers nor
        // fails would leave the map at its start, so its first answer is waited for only so long. Updates start
        // from the event loop: a source may answer inside startUpdates (a recording does), before the region's
        // road below is laid.
        m_positionWait = new QTimer(this);
        m_positionWait->setSingleShot(true);
        connect(m_positionWait, &QTimer::timeout, this, [this] {
            printLine("NO LOCATION within " + std::to_string(m_parts.positionWait->count()) +
                      " ms -> falling back to timezone");
            timeZoneFallback();
        });
        m_positionWait->start(*m_parts.positionWait);
        QMetaObject::invokeMethod(m_manager, &QGeoPositionInfoSource::startUpdates, Qt::QueuedConnection);
    } else {
        // No location service here: as when one refuses, once the store is set up.
        QMetaObject::invokeMethod(this, &LocationManager::locationFailed, Qt::QueuedConnection);
    }
    bindRegion();
    // The results are posted, not set here, so whoever creates the store on its thread can still
    // connect to the signals before they fire.
    reloadGeoLogs();
}

LocationManager::~LocationManager() = default;

LocationManager& LocationManager::shared() {
    static LocationManager* instance = new LocationManager(sharedParts()); // lives as long as the app
    return *instance;
}

// Handed out by reference so that it can be filled in beforehand; shared() copies it on its first
// call, and later changes do not reach the store.
LocationManager::Parts& LocationManager::sharedParts() {
    static Parts parts;
    return parts;
}

void LocationManager::setRegion(const MapRegion& region) {
    if (region == m_region) return;
    m_region = region;
    emit regionChanged();
}

void LocationManager::bindRegion() {
    // Each computed region lands on the main thread and takes its place a tenth of a second later.
    connect(
        this, &LocationManager::regionSubject, this,
        [this](const MapRegion& region) {
            // Each region gets its own timer, so none replaces another: a time zone region at 0 ms
            // and a position at 40 ms are applied at about 100 and 140 ms, and the later one
            // stays. Destroying the store cancels those still waiting.
            QTimer::singleShot(std::chrono::milliseconds(100), this, [this, region] { setRegion(region); });
        },
        Qt::QueuedConnection);
}

void LocationManager::locationsUpdated(const QList<QGeoPositionInfo>& locations) {
    // Null when there is no source. Stopping the wait keeps a late timeout from moving the map off
    // a position that has arrived; a position that comes after the timeout still re-centres it.
    if (m_positionWait) m_positionWait->stop();
    if (locations.isEmpty()) {
        printLine("NO LOCATION -> falling back to timezone");
        timeZoneFallback();
        return;
    }
    const QGeoCoordinate where = locations.last().coordinate();
    if (where != m_position) {
        m_position = where;
        emit positionChanged();
    }
    emit regionSubject(MapRegion::fromDistances(where.latitude(), where.longitude(), kRegionMetres, kRegionMetres));
}

void LocationManager::locationFailed() {
    if (m_positionWait) m_positionWait->stop();
    printLine("Failed to get user location -> fallback to timezone");
    timeZoneFallback();
}

void LocationManager::timeZoneFallback() {
    const std::string zone = m_parts.timeZoneId().toStdString();
    printLine("Timezone: " + zone);
    const auto& table = timeZoneLocations();
    auto row = table.find(zone);
    // A zone without a row, such as "Europe/Berlin", takes the fallback's. The result is
    // dereferenced unchecked, so kFallbackTimeZone must remain a key of the table.
    if (row == table.end()) row = table.find(kFallbackTimeZone);
    const auto [latitude, longitude] = row->second;
    emit regionSubject(MapRegion::fromDistances(latitude, longitude, kFallbackNorthSouthMetres, kRegionMetres));
}

void LocationManager::reloadGeoLogs() {
    // Posted ahead of the new lists, so reloading an unchanged log that has records still signals
    // twice: once emptied, once filled.
    clearGeoLogs();
    auto records = decodeGeoLogs();
    if (!records) return; // the log stays empty, the pins as they were
    auto distinct = distinctPositions(std::move(*records));
    // Built from the thinned records, so a position gets at most one pin. Five records, two at one
    // position and another with an unreadable latitude, give four log entries but three pins.
    QList<MapLocation> pins = buildMapPins(distinct);
    QList<GeoClass> logs(distinct.begin(), distinct.end());
    // After the clearing above: blocks posted from one thread run in order.
    QMetaObject::invokeMethod(
        this,
        [this, logs = std::move(logs), pins = std::move(pins)]() mutable {
            setGeoLogs(std::move(logs));
            setMapLocationPins(std::move(pins));
        },
        Qt::QueuedConnection);
}

void LocationManager::clearGeoLogs() {
    QMetaObject::invokeMethod(
        this, [this] { setGeoLogs({}); }, Qt::QueuedConnection);
}

std::optional<std::vector<GeoClass>> LocationManager::decodeGeoLogs() const {
    if (!m_parts.groupDefaults) return std::nullopt;
    auto text = m_parts.groupDefaults->string(sharedDefaultsKey);
    if (!text) return std::nullopt;
    auto decoded = decodeList<GeoClass>(*text);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

std::vector<GeoClass> LocationManager::distinctPositions(std::vector<GeoClass> records) {
    std::unordered_set<GeoClass> seen;
    seen.reserve(records.size());
    std::vector<GeoClass> distinct;
    distinct.reserve(records.size());
    for (auto& record : records) {
        // GeoClass compares by coordinates, so the first record of a position is kept and the
        // order is preserved. insert() stores a copy, which leaves the record whole for the move.
        if (seen.insert(record).second) distinct.push_back(std::move(record));
    }
    return distinct;
}

// The whole text must be a number, whatever the locale: "48.85" is read, while "48,85" stops at
// the comma and is refused, as are empty text and a leading space. from_chars also accepts "nan"
// and "inf"; the finite check drops them, since NaN would pass the range test in buildMapPins().
std::optional<double> LocationManager::coordinate(const std::string& text) {
    double value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || !std::isfinite(value)) return std::nullopt;
    return value;
}

QList<MapLocation> LocationManager::buildMapPins(const std::vector<GeoClass>& records) {
    QList<MapLocation> pins;
    pins.reserve(static_cast<qsizetype>(records.size()));
    for (const auto& record : records) {
        auto latitude = coordinate(record.latitude);
        auto longitude = coordinate(record.longitude);
        if (!latitude || !longitude) continue;
        // Off the globe: a damaged record, not a place to pin.
        if (std::fabs(*latitude) > 90.0 || std::fabs(*longitude) > 180.0) continue;
        // Every build makes new ids, so a pin's id does not survive a reload.
        pins.push_back(
            MapLocation{QUuid::createUuid(), QString::fromStdString(record.ipAddress), *latitude, *longitude});
    }
    return pins;
}

void LocationManager::setGeoLogs(QList<GeoClass> logs) {
    if (sameRecords(logs, m_geoLogs)) return;
    m_geoLogs = std::move(logs);
    emit geoLogsChanged();
}

void LocationManager::setMapLocationPins(QList<MapLocation> pins) {
    if (pins == m_mapLocationPins) return;
    m_mapLocationPins = std::move(pins);
    emit mapLocationPinsChanged();
}

} // namespace tw::app
