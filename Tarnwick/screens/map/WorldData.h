#pragma once

// The map's land, made at build time from Natural Earth layers (tools/mapdata) and compiled into the app:
// triangles of land with the lakes cut out and the land borders as line segments, each at full detail and as a
// simplified copy for small zooms. Every vertex is a Web Mercator unit point (see WebMercator.h).
//
// world.bin, little-endian: "TWWORLD1", u32 layer count, then per layer u32 kind, u32 vertex count, u32 index
// count, the vertices (f32 x, f32 y) and the indices (u32; three per triangle, two per segment).

#include "base/Expected.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tw::map {

enum class LayerKind : std::uint32_t { Land = 0, LandSimplified = 1, Borders = 2, BordersSimplified = 3 };
inline constexpr std::size_t kLayerKinds = 4;

struct Layer {
    /// x, y pairs.
    std::vector<float> vertices;
    std::vector<std::uint32_t> indices;

    std::size_t vertexCount() const { return vertices.size() / 2; }
};

struct WorldData {
    std::array<Layer, kLayerKinds> layers;

    Layer& layer(LayerKind kind) { return layers[std::size_t(kind)]; }
    const Layer& layer(LayerKind kind) const { return layers[std::size_t(kind)]; }

    /// The file's bytes.
    std::vector<std::byte> serialize() const;
    /// Reads a file strictly: the magic, each layer once, counts that fit the bytes, indices within their layer
    /// (whole triangles and segments), every vertex inside the unit square, no trailing bytes.
    static Expected<WorldData, std::string> parse(std::span<const std::byte> bytes);
};

} // namespace tw::map
