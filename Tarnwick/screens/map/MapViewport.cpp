/*
 * Converts between the unit square and view pixels and works out the view after a fit, pan or
 * zoom. Operations leave the original untouched and return a new Viewport, passed through
 * clamped() so that scale and centre stay in range. fit() and region() are counterparts, turning a
 * region in degrees into a view and back.
 */
#include "Tarnwick/screens/map/MapViewport.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tw::map {

// 256 pixels give zoom 0, 1024 give zoom 2.
double Viewport::zoom() const { return std::log2(scale / kTileSize); }

// Never below kTileSize, so a view without a size still has a scale that can be divided by.
double Viewport::minScale() const { return std::max(width, kTileSize); }

// The outer max keeps the upper limit from falling below the lower one, which std::clamp requires.
double Viewport::maxScale() const { return std::max(kTileSize * std::exp2(kMaxZoom), minScale()); }

Viewport Viewport::clamped() const {
    Viewport v = *this;
    // std::clamp would let NaN through. Infinity arrives here from fit() when both spans are zero,
    // and becomes the whole world's width.
    if (!std::isfinite(v.scale)) v.scale = v.minScale();
    v.scale = std::clamp(v.scale, v.minScale(), v.maxScale());
    if (!std::isfinite(v.centreX)) v.centreX = 0.5;
    // Keeps the fraction: 1.25 becomes 0.25 and -0.1 becomes 0.9.
    v.centreX -= std::floor(v.centreX);
    // Half the view's height in unit coordinates: 512 pixels at scale 1024 give 0.25, so the
    // centre stays within 0.25 to 0.75. From 0.5 up those bounds would cross, hence the fixed
    // middle.
    const double half = v.height / 2 / v.scale;
    v.centreY = half >= 0.5 || !std::isfinite(v.centreY) ? 0.5 : std::clamp(v.centreY, half, 1 - half);
    return v;
}

Viewport Viewport::fit(const app::MapRegion& region, double width, double height) {
    Viewport v;
    v.width = width;
    v.height = height;
    const auto centre = project(region.latitude, region.longitude);
    if (!centre) return v.clamped();
    v.centreX = centre->x;
    v.centreY = centre->y;
    const double xSpan = std::abs(region.longitudeDelta) / 360.0;
    const double ySpan = std::abs(projectLatitude(region.latitude - std::abs(region.latitudeDelta) / 2) -
                                  projectLatitude(region.latitude + std::abs(region.latitudeDelta) / 2));
    const double inf = std::numeric_limits<double>::infinity();
    const double byX = xSpan > 0 ? width / xSpan : inf;
    const double byY = ySpan > 0 ? height / ySpan : inf;
    // The smaller scale lets both spans fit. A span of 90° is a quarter of the world, so 800
    // pixels of width ask for scale 3200.
    v.scale = std::min(byX, byY);
    return v.clamped();
}

app::MapRegion Viewport::region() const {
    app::MapRegion r;
    const LatLon centre = unproject({centreX, centreY});
    r.latitude = centre.latitude;
    r.longitude = centre.longitude;
    r.longitudeDelta = std::min(width / scale, 1.0) * 360.0;
    // The latitude span that a fit of this region takes for the view's height: a Mercator view is not symmetric
    // in degrees about its centre, so the span is found by halving, not read off the edges.
    const double ySpan = height / scale;
    const auto spanOf = [&](double d) {
        // y grows southwards, so the southern edge minus the northern one is positive, and it does
        // not shrink as d grows.
        return projectLatitude(r.latitude - d / 2) - projectLatitude(r.latitude + d / 2);
    };
    double low = 0, high = 180;
    if (spanOf(high) <= ySpan) {
        r.latitudeDelta = high;
        return r;
    }
    // Keeps the answer between low and high. Halving 180° down to 1e-13 takes about 51 rounds; the
    // cap of 100 ends the loop regardless.
    for (int i = 0; i < 100 && high - low > 1e-13; ++i) {
        const double mid = (low + high) / 2;
        (spanOf(mid) < ySpan ? low : high) = mid;
    }
    r.latitudeDelta = (low + high) / 2;
    return r;
}

void Viewport::toScreen(UnitPoint point, double& x, double& y) const {
    double dx = point.x - centreX;
    // A point at 0.95 seen from a centre at 0.05 is 0.9 away, which becomes -0.1: just to the
    // west.
    dx -= std::round(dx); // the nearest copy of the world
    x = dx * scale + width / 2;
    y = (point.y - centreY) * scale + height / 2;
}

// Not wrapped: near the antimeridian x may leave [0, 1], which the map item relies on to match
// tiles of the neighbouring copies.
UnitPoint Viewport::toUnit(double x, double y) const {
    return {centreX + (x - width / 2) / scale, centreY + (y - height / 2) / scale};
}

Viewport Viewport::panned(double dx, double dy) const {
    Viewport v = *this;
    v.centreX -= dx / scale;
    v.centreY -= dy / scale;
    return v.clamped();
}

Viewport Viewport::zoomedAbout(double x, double y, double factor) const {
    const UnitPoint anchor = toUnit(x, y);
    Viewport v = *this;
    // Limited before the centre is derived, so at the zoom limits the anchor is placed with the
    // scale really used. The final clamped() may still shift the view at the top or bottom edge.
    v.scale = std::clamp(scale * factor, minScale(), maxScale());
    v.centreX = anchor.x - (x - width / 2) / v.scale;
    v.centreY = anchor.y - (y - height / 2) / v.scale;
    return v.clamped();
}

} // namespace tw::map
