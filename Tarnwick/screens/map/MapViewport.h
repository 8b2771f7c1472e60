#pragma once

// What a map shows: a centre in Web Mercator unit coordinates and a scale (pixels per unit, so the world is
// `scale` pixels wide) over an area of width x height pixels. Pure arithmetic: the item, the tests and the
// benchmarks share it.

#include "Tarnwick/screens/map/WebMercator.h"
#include "Tarnwick/stores/MapRegion.h"

namespace tw::map {

/// The pixels of the world's width at zoom 0; zoom z shows it 256 · 2^z pixels wide.
inline constexpr double kTileSize = 256;
inline constexpr double kMaxZoom = 10;

struct Viewport {
    double centreX = 0.5;
    double centreY = 0.5;
    double scale = kTileSize;
    double width = 0;
    double height = 0;

    double zoom() const;
    /// The least scale: the whole world's width across the view.
    double minScale() const;
    double maxScale() const;
    /// The same view kept within bounds: the scale within its limits, the centre's x taken round the world into
    /// [0, 1), its y so that the view stays inside the world's height (the middle when the world is lower than
    /// the view).
    Viewport clamped() const;

    /// The largest zoom at which both spans of the region fit, centred on the region's centre.
    static Viewport fit(const app::MapRegion& region, double width, double height);
    /// The region shown: the centre and the spans of the visible area.
    app::MapRegion region() const;

    /// Pixels of a unit point in the copy of the world nearest the view's centre.
    void toScreen(UnitPoint point, double& x, double& y) const;
    UnitPoint toUnit(double x, double y) const;
    /// Moved by a drag of dx, dy pixels (the world follows the pointer).
    Viewport panned(double dx, double dy) const;
    /// Zoomed by a factor with the point under (x, y) staying under it.
    Viewport zoomedAbout(double x, double y, double factor) const;

    bool operator==(const Viewport&) const = default;
};

} // namespace tw::map
