#pragma once

// Reader of PN2 polygon files (the Natural Earth layers of the marble-qt-data package). Big-endian:
//   u8 version (2), u32 ring count, u8 colour-field flag,
//   then records: u8 flag (0 line, 1 ring, 2 outer, 3 inner, 4 group), u32 id, a u8 colour index when the file
//   has the colour field (not for inner rings), then for a group a u8 count of nested records (each u8 flag,
//   u32 id, nodes; no colour), for the others the nodes: u32 absolute nodes, each i16 lat, i16 lon (half
//   arc-minutes), i16 count of relative nodes, each i8 dlat, i8 dlon from that absolute node.
// The ring count counts lines and rings, nested ones included, not the groups that hold them. Reading is strict:
// every coordinate within ±90° / ±180°, counts as announced, nothing after the last record.

#include "base/Expected.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tw::mapdata {

enum class Pn2Kind : std::uint8_t { Line = 0, Ring = 1, Outer = 2, Inner = 3 };

struct Pn2Point {
    double latitude = 0;
    double longitude = 0;
};

struct Pn2Ring {
    Pn2Kind kind = Pn2Kind::Line;
    std::uint32_t id = 0;
    std::optional<std::uint8_t> colour;
    /// The id of the group that holds the ring, if any.
    std::optional<std::uint32_t> group;
    std::vector<Pn2Point> points;
};

struct Pn2File {
    std::uint8_t version = 0;
    bool colourField = false;
    std::vector<Pn2Ring> rings;

    std::size_t pointCount() const;
};

struct Pn2Error {
    std::size_t offset = 0;
    std::string message;
};

Expected<Pn2File, Pn2Error> readPn2(std::span<const std::byte> bytes);

} // namespace tw::mapdata
