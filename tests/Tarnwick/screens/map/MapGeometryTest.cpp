// The map's arithmetic: Web Mercator and its inverse on known points, and the way a region becomes a view and a
// moved view becomes a region again.

#include "Tarnwick/screens/map/MapViewport.h"
#include "Tarnwick/screens/map/WebMercator.h"
#include "Tarnwick/stores/LocationManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tw::map;
using tw::app::LocationManager;
using tw::app::MapRegion;

TEST(WebMercator, ProjectsKnownPoints) {
    // Expected values worked out to 40 digits elsewhere.
    struct Case {
        const char* name;
        double latitude, longitude, x, y;
    };
    for (const Case& c : {
             Case{"origin", 0, 0, 0.5, 0.5},
             Case{"north edge", kMaxLatitude, 0, 0.5, 0},
             Case{"south edge", -kMaxLatitude, 0, 0.5, 1},
             Case{"antimeridian west", 0, -180, 0, 0.5},
             Case{"antimeridian east", 0, 180, 1, 0.5},
             Case{"London", 51.5073513, -0.1277583, 0.49964511583333333, 0.33252573995938357},
             Case{"Sydney", -33.8688022, 151.209296, 0.92002582222222222, 0.6000922588187597},
         }) {
        const auto p = project(c.latitude, c.longitude);
        ASSERT_TRUE(p) << c.name;
        EXPECT_NEAR(p->x, c.x, 1e-9) << c.name;
        EXPECT_NEAR(p->y, c.y, 1e-9) << c.name;
        if (std::abs(c.longitude) == 180) continue; // the antimeridian's two sides are one line
        const LatLon back = unproject(*p);
        EXPECT_NEAR(back.latitude, c.latitude, 1e-9) << c.name;
        EXPECT_NEAR(back.longitude, c.longitude, 1e-9) << c.name;
    }
}

TEST(WebMercator, ClampsToTheSquareAndRefusesWhatIsNoNumber) {
    EXPECT_NEAR(project(90, 0)->y, 0, 1e-12);
    EXPECT_NEAR(project(-89.9, 0)->y, 1, 1e-12);
    EXPECT_DOUBLE_EQ(project(0, 200)->x, 1);
    EXPECT_NEAR(unproject({0.25, -3}).latitude, kMaxLatitude, 1e-9);
    EXPECT_NEAR(unproject({1.25, 0.5}).longitude, -90, 1e-9); // round the world
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(project(nan, 0));
    EXPECT_FALSE(project(0, nan));
    EXPECT_FALSE(project(inf, 0));
    // What the map shows at all: on the globe, finite.
    EXPECT_TRUE(isShowable(90, -180));
    EXPECT_FALSE(isShowable(90.5, 0));
    EXPECT_FALSE(isShowable(0, -180.01));
    EXPECT_FALSE(isShowable(nan, 0));
}

namespace {

// Metres across the view at its centre's latitude.
double metresAcross(const Viewport& v) {
    const MapRegion r = v.region();
    return r.longitudeDelta * MapRegion::kMetresPerDegree * std::cos(r.latitude * M_PI / 180);
}

} // namespace

TEST(MapViewport, FitsTheLargestZoomAtWhichBothSpansShow) {
    struct Case {
        const char* name;
        MapRegion region;
    };
    for (const Case& c : {
             Case{"start", MapRegion::fromDistances(LocationManager::kStartLatitude, LocationManager::kStartLongitude,
                                                    LocationManager::kRegionMetres, LocationManager::kRegionMetres)},
             Case{"time-zone fallback",
                  MapRegion::fromDistances(51.5073513, -0.1277583, LocationManager::kFallbackNorthSouthMetres,
                                           LocationManager::kRegionMetres)},
         }) {
        const Viewport v = Viewport::fit(c.region, 1100, 750);
        const MapRegion shown = v.region();
        EXPECT_NEAR(shown.latitude, c.region.latitude, 1e-9) << c.name;
        EXPECT_NEAR(shown.longitude, c.region.longitude, 1e-9) << c.name;
        // Both spans fit, and one of them fills its side (the largest zoom).
        EXPECT_GE(shown.latitudeDelta, c.region.latitudeDelta - 1e-9) << c.name;
        EXPECT_GE(shown.longitudeDelta, c.region.longitudeDelta - 1e-9) << c.name;
        const bool tight = std::abs(shown.longitudeDelta - c.region.longitudeDelta) < 1e-9 ||
                           std::abs(shown.latitudeDelta - c.region.latitudeDelta) < 1e-6;
        EXPECT_TRUE(tight) << c.name;
        // Given back, the same view.
        const Viewport again = Viewport::fit(shown, 1100, 750);
        EXPECT_NEAR(again.scale, v.scale, 1e-6 * v.scale) << c.name;
        EXPECT_NEAR(again.centreX, v.centreX, 1e-12) << c.name;
        EXPECT_NEAR(again.centreY, v.centreY, 1e-12) << c.name;
    }
    // The fallback's 889 m by 2,500 km shows 2,500 km across, not a street.
    const Viewport fallback =
        Viewport::fit(MapRegion::fromDistances(51.5073513, -0.1277583, 889, 2500000), 1100, 750);
    EXPECT_NEAR(metresAcross(fallback), 2500000, 1);
}

TEST(MapViewport, APanIsWrittenBackAsTheRegionNowShown) {
    const Viewport start = Viewport::fit(MapRegion::fromDistances(48.8566, 2.3522, 2500000, 2500000), 1000, 600);
    // Dragging the world 250 pixels left and 100 down shows what lay east and north.
    const Viewport moved = start.panned(-250, 100);
    const MapRegion written = moved.region();
    EXPECT_NEAR(written.longitude, 2.3522 + 250 / start.scale * 360, 1e-9);
    EXPECT_NEAR(written.latitude, unprojectY(start.centreY - 100 / start.scale), 1e-9);
    // What was written back shows the same view when it comes back from the store.
    const Viewport back = Viewport::fit(written, 1000, 600);
    EXPECT_NEAR(back.centreX, moved.centreX, 1e-12);
    EXPECT_NEAR(back.centreY, moved.centreY, 1e-12);
    EXPECT_NEAR(back.scale, moved.scale, 1e-6 * moved.scale);
}

TEST(MapViewport, StaysInsideTheWorldAndItsZooms) {
    const Viewport world = Viewport::fit({0, 0, 180, 360}, 1280, 800);
    EXPECT_DOUBLE_EQ(world.scale, 1280); // the whole world across the view
    EXPECT_DOUBLE_EQ(world.zoomedAbout(100, 100, 0.1).scale, 1280);
    EXPECT_DOUBLE_EQ(world.zoomedAbout(100, 100, 1e9).scale, kTileSize * 1024); // about zoom 10
    // Dragged far north, the top edge of the world stays at the top of the view.
    const Viewport north = world.zoomedAbout(640, 400, 4).panned(0, 1e6);
    EXPECT_NEAR(north.toUnit(0, 0).y, 0, 1e-12);
    // Round the world eastwards, endlessly.
    const Viewport east = world.panned(-1280 * 3.25, 0);
    EXPECT_NEAR(east.centreX, 0.75, 1e-12);
    // Zooming keeps the point under the pointer where it was.
    const Viewport z = world.zoomedAbout(300, 200, 3);
    const UnitPoint before = world.toUnit(300, 200), after = z.toUnit(300, 200);
    EXPECT_NEAR(after.x, before.x, 1e-12);
    EXPECT_NEAR(after.y, before.y, 1e-12);
}
