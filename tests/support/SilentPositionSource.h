#pragma once

// A location service that neither answers nor fails (a silent GeoClue), until the test makes it answer.

#include <QDateTime>
#include <QGeoCoordinate>
#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>

namespace tw::test {

class SilentPositionSource : public QGeoPositionInfoSource {
public:
    explicit SilentPositionSource(QObject* parent) : QGeoPositionInfoSource(parent) {}
    void setUpdateInterval(int) override {}
    QGeoPositionInfo lastKnownPosition(bool) const override { return {}; }
    PositioningMethods supportedPositioningMethods() const override { return AllPositioningMethods; }
    int minimumUpdateInterval() const override { return 0; }
    Error error() const override { return NoError; }
    void startUpdates() override {}
    void stopUpdates() override {}
    void requestUpdate(int) override {}
    void answer(double latitude, double longitude) {
        emit positionUpdated(QGeoPositionInfo(QGeoCoordinate(latitude, longitude), QDateTime::currentDateTimeUtc()));
    }
};

} // namespace tw::test
