#pragma once

// Turns the Natural Earth layers into the map's world data: land rings with the lakes inside them cut out,
// triangulated (odd winding) in Web Mercator unit coordinates, borders as segments, each also simplified for
// small zooms.

#include "Tarnwick/screens/map/WorldData.h"
#include "tools/mapdata/Pn2Reader.h"

#include <vector>

namespace tw::mapdata {

struct UnitRing {
    /// x, y pairs in unit coordinates, without a closing repeat of the first point.
    std::vector<double> xy;
    std::size_t size() const { return xy.size() / 2; }
};

/// The unit-coordinate rings of a layer's rings (or lines) of the given kinds.
std::vector<UnitRing> projectRings(const Pn2File& file, bool lines);

/// Douglas-Peucker with `tolerance` in unit coordinates; rings keep at least three points, lines two, and a ring
/// that would have fewer is left out.
std::vector<UnitRing> simplify(const std::vector<UnitRing>& rings, double tolerance, bool lines);

/// Triangles of the land: each outer ring with the land's inner rings and the lake rings that lie inside it (and
/// not inside one of its holes), odd winding. Returns false if the tessellator reported an error.
bool triangulateLand(const std::vector<UnitRing>& outers, const std::vector<UnitRing>& inners,
                     const std::vector<UnitRing>& lakes, map::Layer& out);

/// Segments of the lines.
void lineSegments(const std::vector<UnitRing>& lines, map::Layer& out);

/// Whether a point lies inside a ring (even-odd rule).
bool contains(const UnitRing& ring, double x, double y);

struct Layers {
    Pn2File land;
    Pn2File lakes;
    Pn2File borders;
};

/// The whole world file. Returns false if a triangulation failed.
bool buildWorld(const Layers& layers, map::WorldData& out);

} // namespace tw::mapdata
