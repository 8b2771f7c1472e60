#pragma once

// The store behind the exfiltration map: where the map is centred (the computer's position, else a fixed
// place in its time zone), the extension's geo-IP log ("geoData" in the app-group suite) and the pins made
// from it, one per distinct pair of coordinates.
//
// Published values change on the main thread only. reloadGeoLogs may be called from any thread (the IPC
// client calls it from its callback thread): it reads and decodes there and hands the results to the main
// thread. A computed region reaches `region` 0.1 s later on the main thread.

#include "Tarnwick/stores/MapLocation.h"
#include "Tarnwick/stores/MapRegion.h"
#include "platform/defaults/DefaultsSuite.h"
#include "shared/GeoClass.h"

#include <QByteArray>
#include <QGeoCoordinate>
#include <QList>
#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QGeoPositionInfo;
class QGeoPositionInfoSource;
class QTimer;

Q_DECLARE_METATYPE(tw::GeoClass)

namespace tw::app {

class LocationManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(tw::app::MapRegion region READ region WRITE setRegion NOTIFY regionChanged)
    Q_PROPERTY(QList<tw::app::MapLocation> mapLocationPins READ mapLocationPins NOTIFY mapLocationPinsChanged)
    Q_PROPERTY(QList<tw::GeoClass> geoLogs READ geoLogs NOTIFY geoLogsChanged)
    /// The computer's last known position (not valid until one came).
    Q_PROPERTY(QGeoCoordinate position READ position NOTIFY positionChanged)

public:
    /// Where the map starts: San Francisco, 2,500 km each way.
    static constexpr double kStartLatitude = 37.7749;
    static constexpr double kStartLongitude = -122.4194;
    static constexpr double kRegionMetres = 2500000.0;
    /// The north-south span of the time-zone fallback.
    static constexpr double kFallbackNorthSouthMetres = 889.0;
    static constexpr const char* kFallbackTimeZone = "Europe/London";
    /// The wait for a first answer of the position source (a silent location service can take most of a
    /// minute, or never answer).
    static constexpr std::chrono::milliseconds kPositionWait = std::chrono::seconds(10);

    struct Parts {
        /// The suite that holds "geoData"; none: SharedDefaults::shared()'s group suite.
        std::shared_ptr<platform::DefaultsSuite> groupDefaults;
        /// Makes the source of the computer's position (owned by the store afterwards); none:
        /// QGeoPositionInfoSource::createDefaultSource (GeoClue2 where it runs). A factory that gives no
        /// source counts as a failure of location services.
        std::function<QGeoPositionInfoSource*(QObject* parent)> positionSource;
        /// The identifier of the current time zone; none: QTimeZone::systemTimeZoneId().
        std::function<QByteArray()> timeZoneId;
        /// How long the position source may stay silent (neither a position nor an error) before the map
        /// falls back to the time zone; a position that comes later still centres the map. None: kPositionWait.
        std::optional<std::chrono::milliseconds> positionWait;
    };

    explicit LocationManager(Parts parts = {}, QObject* parent = nullptr);
    ~LocationManager() override;

    /// The app's store, made on first use on the main thread.
    static LocationManager& shared();
    /// The parts the shared store is made with; set them before its first use.
    static Parts& sharedParts();

    const MapRegion& region() const { return m_region; }
    /// The map moves it too.
    void setRegion(const MapRegion& region);
    const QList<MapLocation>& mapLocationPins() const { return m_mapLocationPins; }
    const QList<GeoClass>& geoLogs() const { return m_geoLogs; }
    const QGeoCoordinate& position() const { return m_position; }

    static constexpr const char* sharedDefaultsKey = "geoData";
    /// Time-zone identifier to the coordinate the map falls back to.
    static const std::map<std::string, std::pair<double, double>>& timeZoneLocations();

    /// Reloads the geo log from the suite and rebuilds the pins. Any thread.
    void reloadGeoLogs();
    /// Centres the map on the time zone's place (London for a zone not in the table).
    void timeZoneFallback();

    /// The stored log; nothing when it is missing or undecodable.
    std::optional<std::vector<GeoClass>> decodeGeoLogs() const;
    /// One pin per record, in order; a record whose coordinates are not both finite decimal numbers (read
    /// whole, in the C locale's notation) gets none, nor does one with a latitude outside -90 to 90 or a
    /// longitude outside -180 to 180. Every pin gets a new id.
    static QList<MapLocation> buildMapPins(const std::vector<GeoClass>& records);
    /// The records without repeated coordinates, the first of each kept, in stored order.
    static std::vector<GeoClass> distinctPositions(std::vector<GeoClass> records);
    /// Reads a whole coordinate text; nothing unless it is a finite decimal number in the C locale's notation.
    static std::optional<double> coordinate(const std::string& text);

signals:
    void regionChanged();
    void mapLocationPinsChanged();
    void geoLogsChanged();
    void positionChanged();
    /// A newly computed region, on its way to `region`.
    void regionSubject(const tw::app::MapRegion& region);

private:
    void bindRegion();
    void clearGeoLogs();
    void locationsUpdated(const QList<QGeoPositionInfo>& locations);
    void locationFailed();
    void setGeoLogs(QList<GeoClass> logs);
    void setMapLocationPins(QList<MapLocation> pins);

    Parts m_parts;
    MapRegion m_region;
    QList<MapLocation> m_mapLocationPins;
    QList<GeoClass> m_geoLogs;
    QGeoPositionInfoSource* m_manager = nullptr;
    QTimer* m_positionWait = nullptr; ///< runs until the source first answers
    QGeoCoordinate m_position;
};

} // namespace tw::app
