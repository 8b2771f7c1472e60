/*
 * Builds the map's drawing data from polygon files: land as triangles and borders as line
 * segments, each in full detail and in a simplified copy. Rings are first projected to flat x,y
 * lists, then optionally thinned, then appended to a layer as vertices and indices. Land goes
 * through the GLU tessellator, which reports its results through callbacks into a state object
 * made for each outer ring. Indices are shifted by the vertices already in the layer, so many
 * polygons can share one.
 */
#include "tools/mapdata/WorldBuilder.h"

#include "Tarnwick/screens/map/WebMercator.h"

#include <GL/glu.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

namespace tw::mapdata {

namespace {

// Starts inside out, so the first point added sets all four sides, and a box without points
// contains nothing.
struct Box {
    double x0 = std::numeric_limits<double>::max(), y0 = x0;
    double x1 = -std::numeric_limits<double>::max(), y1 = x1;
    void add(double x, double y) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
    bool contains(double x, double y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

Box boxOf(const UnitRing& ring) {
    Box b;
    for (std::size_t i = 0; i < ring.size(); ++i) b.add(ring.xy[2 * i], ring.xy[2 * i + 1]);
    return b;
}

// Distance from p to the segment a-b, not to the endless line. The clamp picks the nearer end when
// the foot of the perpendicular lies outside, and a segment of no length, as when both ends
// coincide, counts as its start point.
double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double len = dx * dx + dy * dy;
    double t = len > 0 ? ((px - ax) * dx + (py - ay) * dy) / len : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Marks in keep the points between first and last that the simplified line needs. The two ends are
// not marked here: the caller has to do that.
void douglasPeucker(const UnitRing& in, std::size_t first, std::size_t last, double tolerance,
                    std::vector<bool>& keep) {
    // An explicit stack: the longest coastlines would nest deeply.
    std::vector<std::pair<std::size_t, std::size_t>> work{{first, last}};
    while (!work.empty()) {
        auto [a, b] = work.back();
        work.pop_back();
        if (b <= a + 1) continue;
        // Below any distance, so the first point looked at always replaces it.
        double worst = -1;
        std::size_t at = a;
        for (std::size_t i = a + 1; i < b; ++i) {
            const double d = segmentDistance(in.xy[2 * i], in.xy[2 * i + 1], in.xy[2 * a], in.xy[2 * a + 1],
                                             in.xy[2 * b], in.xy[2 * b + 1]);
            if (d > worst) worst = d, at = i;
        }
        // The farthest point is kept and splits the span in two. If even that one is within the
        // tolerance, all points between a and b stay unmarked.
        if (worst > tolerance) {
            keep[at] = true;
            work.push_back({a, at});
            work.push_back({at, b});
        }
    }
}

// The tessellator's state for one polygon: the vertices it made (ours and the ones it added where edges
// cross) and the triangles it reports.
struct Tess {
    std::deque<std::array<double, 3>> vertices; // stable addresses for GLU
    std::vector<std::uint32_t> triangles;
    bool failed = false;
};

// The vertex pointer is not an address but an index into the vertices, packed into the pointer
// when it was handed to GLU.
void GLAPIENTRY onVertex(void* vertex, void* polygon) {
    auto* t = static_cast<Tess*>(polygon);
    t->triangles.push_back(std::uint32_t(reinterpret_cast<std::uintptr_t>(vertex)));
}
// GLU calls this where it needs a vertex of its own, such as at a crossing of edges. With 10
// contour vertices, numbered 0 to 9, the first added one becomes 10, and GLU passes that number on
// to the vertex callback.
void GLAPIENTRY onCombine(GLdouble coords[3], void*[4], GLfloat[4], void** out, void* polygon) {
    auto* t = static_cast<Tess*>(polygon);
    t->vertices.push_back({coords[0], coords[1], 0});
    *out = reinterpret_cast<void*>(std::uintptr_t(t->vertices.size() - 1));
}
void GLAPIENTRY onEdgeFlag(GLboolean, void*) {} // asks for plain triangles only
void GLAPIENTRY onError(GLenum, void* polygon) { static_cast<Tess*>(polygon)->failed = true; }

} // namespace

// Takes either the lines or everything else, never both, and keeps the order of the file.
std::vector<UnitRing> projectRings(const Pn2File& file, bool lines) {
    std::vector<UnitRing> out;
    for (const auto& ring : file.rings) {
        if ((ring.kind == Pn2Kind::Line) != lines) continue;
        UnitRing r;
        r.xy.reserve(ring.points.size() * 2);
        for (const auto& p : ring.points) {
            const auto u = map::project(p.latitude, p.longitude);
            r.xy.push_back(u->x);
            r.xy.push_back(u->y);
        }
        // A ring is closed by definition; a repeat of the first point at the end adds nothing.
        if (!lines && r.size() > 1 && r.xy[0] == r.xy[r.xy.size() - 2] && r.xy[1] == r.xy.back()) r.xy.resize(r.xy.size() - 2);
        out.push_back(std::move(r));
    }
    return out;
}

// Thins each ring on its own and leaves out those with too few points before or after: two are
// needed for a line, three for a ring.
std::vector<UnitRing> simplify(const std::vector<UnitRing>& rings, double tolerance, bool lines) {
    std::vector<UnitRing> out;
    const std::size_t least = lines ? 2 : 3;
    for (const auto& ring : rings) {
        const std::size_t n = ring.size();
        if (n < least) continue;
        std::vector<bool> keep(n, false);
        // The ends always stay, as the point selection marks only what lies between them.
        keep[0] = keep[n - 1] = true;
        if (lines) {
            douglasPeucker(ring, 0, n - 1, tolerance, keep);
        } else {
            // A ring is split at its first point and its farthest point, so that both halves have two ends.
            std::size_t far = 0;
            double best = -1;
            for (std::size_t i = 1; i < n; ++i) {
                const double d = std::hypot(ring.xy[2 * i] - ring.xy[0], ring.xy[2 * i + 1] - ring.xy[1]);
                if (d > best) best = d, far = i;
            }
            keep[far] = true;
            douglasPeucker(ring, 0, far, tolerance, keep);
            douglasPeucker(ring, far, n - 1, tolerance, keep);
        }
        UnitRing r;
        for (std::size_t i = 0; i < n; ++i)
            if (keep[i]) r.xy.insert(r.xy.end(), {ring.xy[2 * i], ring.xy[2 * i + 1]});
        // A ring can shrink to two points, for example when its farthest point is also its last
        // and the rest lie within the tolerance. It encloses no area then and is dropped.
        if (r.size() >= least) out.push_back(std::move(r));
    }
    return out;
}

// Counts how many edges a ray from the point towards larger x crosses; an odd number means inside.
// In the unit square, the ray from (0.5, 0.5) crosses only the side at x = 1, so the point is
// inside.
bool contains(const UnitRing& ring, double x, double y) {
    bool inside = false;
    const std::size_t n = ring.size();
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const double xi = ring.xy[2 * i], yi = ring.xy[2 * i + 1];
        const double xj = ring.xy[2 * j], yj = ring.xy[2 * j + 1];
        // The first test is true only when the ends lie on different sides of y, so the division
        // never meets equal y values. Comparing with > at both ends counts a corner at exactly
        // that height consistently for the two edges that share it.
        if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) inside = !inside;
    }
    return inside;
}

// Appends one triangulated polygon per outer ring to the layer. Holes and lakes are assigned by
// their first point alone, so each must have at least one. On false, the layer keeps the polygons
// finished before the failure.
bool triangulateLand(const std::vector<UnitRing>& outers, const std::vector<UnitRing>& inners,
                     const std::vector<UnitRing>& lakes, map::Layer& out) {
    GLUtesselator* tess = gluNewTess();
    if (!tess) return false;
    gluTessCallback(tess, GLU_TESS_VERTEX_DATA, reinterpret_cast<_GLUfuncptr>(onVertex));
    gluTessCallback(tess, GLU_TESS_COMBINE_DATA, reinterpret_cast<_GLUfuncptr>(onCombine));
    gluTessCallback(tess, GLU_TESS_EDGE_FLAG_DATA, reinterpret_cast<_GLUfuncptr>(onEdgeFlag));
    gluTessCallback(tess, GLU_TESS_ERROR_DATA, reinterpret_cast<_GLUfuncptr>(onError));
    // A point is filled when an odd number of contours surround it: land inside the outer ring
    // counts 1, a hole in it 2 and stays empty. The direction in which a ring is drawn does not
    // matter.
    gluTessProperty(tess, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_ODD);
    gluTessNormal(tess, 0, 0, 1);

    std::vector<Box> innerBoxes, lakeBoxes;
    for (const auto& r : inners) innerBoxes.push_back(boxOf(r));
    for (const auto& r : lakes) lakeBoxes.push_back(boxOf(r));

    bool ok = true;
    for (const auto& outer : outers) {
        // The box is a cheap first test that spares most point-in-ring walks along long
        // coastlines.
        const Box box = boxOf(outer);
        std::vector<const UnitRing*> contours{&outer};
        std::vector<const UnitRing*> holes;
        for (std::size_t i = 0; i < inners.size(); ++i)
            if (box.contains(inners[i].xy[0], inners[i].xy[1]) && contains(outer, inners[i].xy[0], inners[i].xy[1]))
                holes.push_back(&inners[i]);
        contours.insert(contours.end(), holes.begin(), holes.end());
        for (std::size_t i = 0; i < lakes.size(); ++i) {
            const double x = lakes[i].xy[0], y = lakes[i].xy[1];
            if (!box.contains(x, y) || !contains(outer, x, y)) continue;
            // A lake in a hole of the land is water already; cutting it again would fill it.
            if (std::any_of(holes.begin(), holes.end(), [&](const UnitRing* h) { return contains(*h, x, y); }))
                continue;
            contours.push_back(&lakes[i]);
        }

        // All contour vertices are stored before GLU starts, so the ones added by the combine
        // callback come after them and the input numbering stays valid.
        Tess t;
        for (const UnitRing* ring : contours)
            for (std::size_t i = 0; i < ring->size(); ++i) t.vertices.push_back({ring->xy[2 * i], ring->xy[2 * i + 1], 0});
        gluTessBeginPolygon(tess, &t);
        // Runs on across contours in the order in which the vertices were stored above, so each
        // number matches its coordinates.
        std::size_t next = 0;
        for (const UnitRing* ring : contours) {
            gluTessBeginContour(tess);
            for (std::size_t i = 0; i < ring->size(); ++i, ++next)
                gluTessVertex(tess, t.vertices[next].data(), reinterpret_cast<void*>(std::uintptr_t(next)));
            gluTessEndContour(tess);
        }
        gluTessEndPolygon(tess);
        // The edge flag callback makes GLU report separate triangles, so the indices must come in
        // threes.
        if (t.failed || t.triangles.size() % 3 != 0) {
            ok = false;
            break;
        }
        // Taken before this polygon's vertices are added: with 100 vertices in the layer, its
        // local index 4 becomes 104.
        const auto base = std::uint32_t(out.vertexCount());
        for (const auto& v : t.vertices) {
            out.vertices.push_back(std::clamp(float(v[0]), 0.0f, 1.0f));
            out.vertices.push_back(std::clamp(float(v[1]), 0.0f, 1.0f));
        }
        for (std::uint32_t i : t.triangles) out.indices.push_back(base + i);
    }
    gluDeleteTess(tess);
    return ok;
}

// Adds every point once and joins neighbours by index pairs: four points starting at 10 give
// 10-11, 11-12 and 12-13. Nothing joins the last point to the first or one line to the next.
void lineSegments(const std::vector<UnitRing>& lines, map::Layer& out) {
    for (const auto& line : lines) {
        const auto base = std::uint32_t(out.vertexCount());
        for (std::size_t i = 0; i < line.size(); ++i) {
            out.vertices.push_back(std::clamp(float(line.xy[2 * i]), 0.0f, 1.0f));
            out.vertices.push_back(std::clamp(float(line.xy[2 * i + 1]), 0.0f, 1.0f));
            if (i > 0) out.indices.insert(out.indices.end(), {base + std::uint32_t(i) - 1, base + std::uint32_t(i)});
        }
    }
}

namespace {

// Plain rings count as outer ones, since they bound land just as well. The matching rings are
// copied into a temporary file object so that the projection can be reused.
std::vector<UnitRing> ringsOfKind(const Pn2File& file, Pn2Kind kind) {
    Pn2File only;
    for (const auto& r : file.rings)
        if (r.kind == kind || (kind == Pn2Kind::Outer && r.kind == Pn2Kind::Ring)) only.rings.push_back(r);
    return projectRings(only, false);
}

// Half a pixel when the world is 4,096 pixels wide: below that zoom the simplified copy is drawn.
constexpr double kSimplifyTolerance = 0.5 / 4096;

} // namespace

// Fills four layers of the given world and returns false as soon as a land layer fails, with
// whatever was added until then still in it.
bool buildWorld(const Layers& layers, map::WorldData& out) {
    const auto outers = ringsOfKind(layers.land, Pn2Kind::Outer);
    const auto inners = ringsOfKind(layers.land, Pn2Kind::Inner);
    const auto lakes = projectRings(layers.lakes, false);
    const auto borders = projectRings(layers.borders, true);
    using map::LayerKind;
    if (!triangulateLand(outers, inners, lakes, out.layer(LayerKind::Land))) return false;
    // Thinning rings separately can make their edges cross; the combine callback supplies the
    // vertices needed there.
    if (!triangulateLand(simplify(outers, kSimplifyTolerance, false), simplify(inners, kSimplifyTolerance, false),
                         simplify(lakes, kSimplifyTolerance, false), out.layer(LayerKind::LandSimplified)))
        return false;
    lineSegments(borders, out.layer(LayerKind::Borders));
    lineSegments(simplify(borders, kSimplifyTolerance, true), out.layer(LayerKind::BordersSimplified));
    return true;
}

} // namespace tw::mapdata
