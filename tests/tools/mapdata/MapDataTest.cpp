// The PN2 reader and the world data: hand-made files for each record kind and each fault, the installed Natural
// Earth layers, and the world.bin the build made.

#include "Tarnwick/screens/map/WorldData.h"
#include "tools/mapdata/Pn2Reader.h"
#include "tools/mapdata/WorldBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

using namespace tw::mapdata;
using tw::map::LayerKind;
using tw::map::WorldData;

namespace {

// Big-endian bytes of a PN2 file, written field by field.
struct Bytes {
    std::vector<std::byte> data;
    // Keeps the low eight bits, so a negative relative step goes in as its two's complement byte:
    // -2 becomes 0xfe. Each writer returns the object, so a record reads as one chain.
    Bytes& u8(int v) {
        data.push_back(std::byte(v & 0xff));
        return *this;
    }
    Bytes& u32(std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) u8(int(v >> s));
        return *this;
    }
    // High byte first; a negative value keeps its two's complement form, so -10800 is written as
    // d5 d0.
    Bytes& i16(int v) {
        u8((v >> 8) & 0xff);
        return u8(v & 0xff);
    }
    /// An absolute node and its relative ones.
    Bytes& node(int lat, int lon, std::initializer_list<std::pair<int, int>> relative = {}) {
        // Six bytes of latitude, longitude and relative count, then two bytes for each relative
        // node. The count comes from the list, so a node whose count disagrees with its bytes has
        // to be made with truncated().
        i16(lat).i16(lon).i16(int(relative.size()));
        for (auto [dlat, dlon] : relative) u8(dlat).u8(dlon);
        return *this;
    }
    // The six bytes before the first record: version 2, the ring count in four bytes, and the
    // colour flag. The offsets expected in the fault cases build on this length.
    Bytes& header(std::uint32_t rings, bool colour = false) { return u8(2).u32(rings).u8(colour ? 1 : 0); }
    // Drops bytes from the end; `by` must not exceed what has been written, since the subtraction
    // is unsigned.
    Bytes& truncated(std::size_t by) {
        data.resize(data.size() - by);
        return *this;
    }
};

// A file that cannot be opened gives an empty vector rather than an error, so a caller that needs
// the file has to check for that.
std::vector<std::byte> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(chars.size());
    std::memcpy(out.data(), chars.data(), chars.size());
    return out;
}

} // namespace

TEST(Pn2Reader, ReadsEveryKindOfRecord) {
    // A line, a ring, an outer ring with colour, an inner one without, and a group of an outer and an inner ring
    // (the group's rings count, the group itself does not).
    Bytes b;
    b.header(6, true);
    b.u8(0).u32(10).u8(3).u32(1).node(120, 240, {{1, 1}, {-2, 3}});
    b.u8(1).u32(11).u8(4).u32(1).node(0, 0, {{0, 10}, {10, 10}});
    // The count of 2 is of absolute nodes. The second has one relative node, so the ring has three
    // points, and the two absolute ones sit on the extreme corners that are still accepted.
    b.u8(2).u32(12).u8(5).u32(2).node(-10800, -21600).node(10800, 21600, {{-1, -1}});
    b.u8(3).u32(13).u32(1).node(60, 60, {{0, 5}, {5, 5}});
    // The group's own record: flag, id, colour and a one-byte count of the rings that follow.
    // Those two rings bring the total to the six announced in the header.
    b.u8(4).u32(14).u8(6).u8(2);
    b.u8(2).u32(15).u32(1).node(600, 600, {{0, 50}, {50, 50}});
    b.u8(3).u32(16).u32(1).node(610, 610, {{0, 5}, {5, 5}});

    auto file = readPn2(b.data);
    ASSERT_TRUE(file) << file.error().message << " at " << file.error().offset;
    ASSERT_EQ(file->rings.size(), 6u);
    EXPECT_TRUE(file->colourField);
    EXPECT_EQ(file->pointCount(), 3u + 3u + 3u + 3u + 3u + 3u);

    const auto& line = file->rings[0];
    EXPECT_EQ(line.kind, Pn2Kind::Line);
    EXPECT_EQ(line.id, 10u);
    EXPECT_EQ(line.colour, 3);
    EXPECT_DOUBLE_EQ(line.points[0].latitude, 1.0); // half arc-minutes: 120 of them are a degree
    EXPECT_DOUBLE_EQ(line.points[0].longitude, 2.0);
    // Relative nodes count from their absolute node, not from each other.
    EXPECT_DOUBLE_EQ(line.points[2].latitude, 118.0 / 120);
    // The second step is (-2, 3) from (120, 240), which gives 118 and 243. Chained to the first
    // relative node it would give 119 and 244.
    EXPECT_DOUBLE_EQ(line.points[2].longitude, 243.0 / 120);

    const auto& outer = file->rings[2];
    EXPECT_EQ(outer.kind, Pn2Kind::Outer);
    EXPECT_DOUBLE_EQ(outer.points[0].latitude, -90);
    EXPECT_DOUBLE_EQ(outer.points[0].longitude, -180);
    EXPECT_DOUBLE_EQ(outer.points[2].latitude, 10799.0 / 120);

    EXPECT_EQ(file->rings[3].kind, Pn2Kind::Inner);
    EXPECT_FALSE(file->rings[3].colour); // inner rings carry no colour
    EXPECT_EQ(file->rings[4].group, 14u);
    EXPECT_FALSE(file->rings[4].colour); // nor do nested ones
    EXPECT_EQ(file->rings[5].kind, Pn2Kind::Inner);
    EXPECT_EQ(file->rings[5].group, 14u);
}

// Every case breaks one rule and expects the offset of the field at fault. Without a colour field,
// an outer ring's flag is at 6, its id at 7, its node count at 11, the first node at 15 and its
// relative nodes from 21.
TEST(Pn2Reader, RefusesBrokenFilesNamingTheOffset) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t offset;
    };
    std::vector<Case> cases;
    cases.push_back({"version 1", Bytes().u8(1).u32(0).u8(0), 0});
    cases.push_back({"truncated header", Bytes().u8(2).u8(0), 1});
    cases.push_back({"latitude beyond 90", Bytes().header(1).u8(2).u32(1).u32(1).node(10801, 0), 15});
    cases.push_back({"longitude beyond 180", Bytes().header(1).u8(2).u32(1).u32(1).node(0, -21601), 15});
    cases.push_back({"relative node beyond the pole", Bytes().header(1).u8(2).u32(1).u32(1).node(10800, 0, {{1, 0}}), 21});
    // The pair starts at 21 and only its second byte is cut, so the offset is that of the pair,
    // not of the missing byte.
    cases.push_back({"truncated relative node", Bytes().header(1).u8(2).u32(1).u32(1).node(0, 0, {{1, 0}}).truncated(1), 21});
    cases.push_back({"node count beyond the bytes", Bytes().header(1).u8(2).u32(1).u32(1000).node(0, 0), 11});
    // One ring of the two is present and the file ends at 21, where the second record's flag would
    // be.
    cases.push_back({"fewer rings than announced", Bytes().header(2).u8(2).u32(1).u32(1).node(0, 0), 21});
    cases.push_back({"trailing bytes", Bytes().header(1).u8(2).u32(1).u32(1).node(0, 0).u8(0), 21});
    cases.push_back({"unknown flag", Bytes().header(1).u8(7).u32(1).u32(1).node(0, 0), 6});
    // The outer group takes 6 to 11: flag, four bytes of id and the ring count. The nested flag is
    // therefore at 12.
    cases.push_back({"group inside a group", Bytes().header(2).u8(4).u32(1).u8(1).u8(4), 12});
    // A group of two rings when the header announces one. The error points back to the group's
    // flag, not to its count at 11.
    cases.push_back({"group beyond the count", Bytes().header(1).u8(4).u32(1).u8(2), 6});
    for (auto& c : cases) {
        auto file = readPn2(c.bytes.data);
        ASSERT_FALSE(file) << c.name;
        EXPECT_EQ(file.error().offset, c.offset) << c.name << ": " << file.error().message;
    }
}

TEST(Pn2Reader, ReadsTheInstalledLayersAsAnnounced) {
    struct Case {
        const char* file;
        std::size_t rings, points;
    };
    for (const Case& c : {Case{"ne_50m_land.pn2", 1421, 60640}, Case{"ne_50m_lakes.pn2", 472, 20361},
                          Case{"ne_50m_admin_0_boundary_lines_land.pn2", 360, 19783}}) {
        const auto bytes = readAll(std::string(TW_NATURAL_EARTH_DIR) + "/" + c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        auto file = readPn2(bytes);
        ASSERT_TRUE(file) << c.file << ": " << file.error().message << " at " << file.error().offset;
        EXPECT_EQ(file->rings.size(), c.rings) << c.file;
        EXPECT_EQ(file->pointCount(), c.points) << c.file;
    }
    auto land = readPn2(readAll(std::string(TW_NATURAL_EARTH_DIR) + "/ne_50m_land.pn2"));
    std::size_t outer = 0, inner = 0;
    // Picks the counter to raise; every kind other than Inner counts as outer. The two totals add
    // up to the 1421 rings expected above.
    for (const auto& r : land->rings) (r.kind == Pn2Kind::Inner ? inner : outer) += 1;
    EXPECT_EQ(outer, 1420u);
    EXPECT_EQ(inner, 1u);
}

TEST(WorldBuilder, CutsLakesOutOfTheLandAndKeepsIslandsInThem) {
    // A square of land with a lake, and an island in the lake: odd winding fills land and island, not the lake.
    auto square = [](double x0, double y0, double x1, double y1) {
        return UnitRing{{x0, y0, x1, y0, x1, y1, x0, y1}};
    };
    tw::map::Layer layer;
    ASSERT_TRUE(triangulateLand({square(0.1, 0.1, 0.9, 0.9)}, {},
                                {square(0.3, 0.3, 0.7, 0.7), square(0.45, 0.45, 0.55, 0.55)}, layer));
    // Sums the triangles' areas. Taking the absolute value of each makes their winding irrelevant,
    // and overlapping triangles would show as a surplus.
    double area = 0;
    for (std::size_t t = 0; t < layer.indices.size(); t += 3) {
        // Vertices are stored flat as x, y pairs, hence the doubled index.
        auto p = [&](int k) { return &layer.vertices[2 * layer.indices[t + k]]; };
        area += std::abs((p(1)[0] - p(0)[0]) * (p(2)[1] - p(0)[1]) - (p(2)[0] - p(0)[0]) * (p(1)[1] - p(0)[1])) / 2;
    }
    // Land of side 0.8, less the lake of side 0.4, plus the island of side 0.1: 0.49. A filled
    // lake would give at least 0.64, a lost island 0.48.
    EXPECT_NEAR(area, 0.64 - 0.16 + 0.01, 1e-6);
}

TEST(WorldData, TheBuiltWorldReadsAndStaysInTheUnitSquare) {
    auto world = WorldData::parse(readAll(TW_WORLD_BIN));
    ASSERT_TRUE(world) << world.error();
    for (auto kind : {LayerKind::Land, LayerKind::LandSimplified, LayerKind::Borders, LayerKind::BordersSimplified}) {
        const auto& layer = world->layer(kind);
        EXPECT_GT(layer.indices.size(), 0u) << int(kind);
        // Written as a positive range check so that a NaN, which fails both comparisons, fails the
        // test too.
        for (float v : layer.vertices) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << int(kind) << ": " << v;
    }
    // The simplified copy is the lighter one.
    EXPECT_LT(world->layer(LayerKind::LandSimplified).indices.size(), world->layer(LayerKind::Land).indices.size() / 2);
    // Written again, the same bytes.
    EXPECT_EQ(world->serialize(), readAll(TW_WORLD_BIN));
}

TEST(WorldData, RefusesBrokenFiles) {
    WorldData small;
    small.layer(LayerKind::Land) = {{0, 0, 1, 0, 0, 1}, {0, 1, 2}};
    small.layer(LayerKind::Borders) = {{0, 0, 1, 1}, {0, 1}};
    const auto good = small.serialize();
    // The unchanged bytes must parse; otherwise the refusals below would prove nothing about the
    // damage done to them.
    ASSERT_TRUE(WorldData::parse(good));

    // Overwrites four bytes of a copy at a byte offset, leaving `good` intact for the next case.
    auto withFloat = [&](std::size_t at, float f) {
        auto bytes = good;
        std::memcpy(bytes.data() + at, &f, 4);
        return bytes;
    };
    auto withWord = [&](std::size_t at, std::uint32_t w) {
        auto bytes = good;
        std::memcpy(bytes.data() + at, &w, 4);
        return bytes;
    };
    // Land: kind at 12, counts at 16 and 20, vertices from 24, indices from 48.
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
    };
    auto trailing = good;
    trailing.push_back(std::byte(0));
    auto cut = good;
    cut.resize(cut.size() - 3);
    // The offsets hold for the small land layer only: three vertices of two floats fill 24 to 47.
    // The word at 48 + 8 is the third index, and 3 is the first value past the vertices 0 to 2. An
    // index count of 2 is no multiple of three.
    for (const Case& c : {Case{"trailing byte", trailing}, Case{"cut short", cut},
                          Case{"vertex outside the square", withFloat(24, 1.5f)},
                          Case{"NaN vertex", withFloat(28, std::numeric_limits<float>::quiet_NaN())},
                          Case{"index beyond the layer", withWord(48 + 8, 3)},
                          Case{"vertex count beyond the file", withWord(16, 0x10000000)},
                          Case{"partial triangle", withWord(20, 2)}, Case{"bad magic", withWord(0, 0)}}) {
        EXPECT_FALSE(WorldData::parse(c.bytes)) << c.name;
    }
}
