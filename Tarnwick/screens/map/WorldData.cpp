/*
 * Writes and reads the binary land file. serialize() emits it byte by byte, while parse() copies
 * whole blocks into the layers' vectors and stops at the first broken rule with a message that
 * gives the offset. Code that draws the layers can then index their vertices without checks of its
 * own.
 */
#include "Tarnwick/screens/map/WorldData.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace tw::map {

namespace {

constexpr char kMagic[8] = {'T', 'W', 'W', 'O', 'R', 'L', 'D', '1'};

// readBlock() copies numbers straight into float and integer arrays, so the host's byte order must
// match the file's.
static_assert(std::endian::native == std::endian::little, "world.bin is read in place as little-endian");

// Lowest byte first: 0x01020304 is written as 04 03 02 01.
void put32(std::vector<std::byte>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::byte((v >> (8 * i)) & 0xff));
}

// Walks the bytes from front to back. The position never passes the end, so size minus position
// cannot wrap around, and a failed read leaves the position where it was.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes) : m_bytes(bytes) {}
    bool read32(std::uint32_t& v) {
        if (m_bytes.size() - m_at < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t(m_bytes[m_at + i]) << (8 * i);
        m_at += 4;
        return true;
    }
    bool readBlock(void* to, std::size_t size) {
        if (m_bytes.size() - m_at < size) return false;
        if (size == 0) return true; // an empty block may have no storage to copy into
        std::memcpy(to, m_bytes.data() + m_at, size);
        m_at += size;
        return true;
    }
    std::size_t at() const { return m_at; }
    std::size_t left() const { return m_bytes.size() - m_at; }

private:
    std::span<const std::byte> m_bytes;
    std::size_t m_at = 0;
};

std::string at(std::size_t offset, const std::string& what) {
    return "world data: " + what + " at offset " + std::to_string(offset);
}

} // namespace

std::vector<std::byte> WorldData::serialize() const {
    std::vector<std::byte> out;
    for (char c : kMagic) out.push_back(std::byte(c));
    put32(out, std::uint32_t(kLayerKinds));
    for (std::size_t k = 0; k < kLayerKinds; ++k) {
        const Layer& l = layers[k];
        put32(out, std::uint32_t(k));
        put32(out, std::uint32_t(l.vertexCount()));
        put32(out, std::uint32_t(l.indices.size()));
        // The float's bits are written unchanged, so reading them back gives exactly the same
        // coordinate.
        for (float f : l.vertices) put32(out, std::bit_cast<std::uint32_t>(f));
        for (std::uint32_t i : l.indices) put32(out, i);
    }
    return out;
}

Expected<WorldData, std::string> WorldData::parse(std::span<const std::byte> bytes) {
    Reader r(bytes);
    char magic[8];
    // The length test comes first: a file under eight bytes fails before the uninitialised buffer
    // is compared.
    if (!r.readBlock(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0)
        return unexpected(at(0, "not a world file"));
    std::uint32_t count = 0;
    // Offset 8 is where the count sits, right after the magic.
    if (!r.read32(count) || count != kLayerKinds) return unexpected(at(8, "unexpected layer count"));
    WorldData world;
    // With exactly kLayerKinds layers, known kinds and no repeats, none can be absent at the end.
    std::array<bool, kLayerKinds> seen{};
    for (std::uint32_t n = 0; n < count; ++n) {
        const std::size_t start = r.at();
        std::uint32_t kind = 0, vertices = 0, indices = 0;
        if (!r.read32(kind) || !r.read32(vertices) || !r.read32(indices)) return unexpected(at(start, "truncated layer"));
        // The range test must stay in front, as it guards the lookup in seen.
        if (kind >= kLayerKinds || seen[kind]) return unexpected(at(start, "unknown or repeated layer"));
        seen[kind] = true;
        // Border layers hold segments of two indices, land layers triangles of three; seven
        // indices fit neither.
        const std::size_t step = (kind == std::uint32_t(LayerKind::Borders) ||
                                  kind == std::uint32_t(LayerKind::BordersSimplified)) ? 2 : 3;
        if (indices % step != 0) return unexpected(at(start, "a partial triangle or segment"));
        // Sizes are checked against what is left before anything is allocated.
        if (std::uint64_t(vertices) * 8 + std::uint64_t(indices) * 4 > r.left())
            return unexpected(at(start, "counts beyond the end of the file"));
        Layer& layer = world.layers[kind];
        // The sum above is done in 64 bits, since a 32-bit count times eight could wrap. Three
        // vertices and three indices need 36 bytes.
        layer.vertices.resize(std::size_t(vertices) * 2);
        layer.indices.resize(indices);
        // Neither block read can fail here, because their combined size was compared with what is
        // left; the results are therefore not looked at.
        r.readBlock(layer.vertices.data(), layer.vertices.size() * sizeof(float));
        const std::size_t indexStart = r.at();
        r.readBlock(layer.indices.data(), layer.indices.size() * sizeof(std::uint32_t));
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too.
        for (float f : layer.vertices)
            if (!(f >= 0.0f && f <= 1.0f)) return unexpected(at(start, "a vertex outside the unit square"));
        // tilesOf() uses these indices directly on the vertex array. The message points at the
        // index itself: the third one lies 8 bytes after indexStart.
        for (std::size_t i = 0; i < layer.indices.size(); ++i)
            if (layer.indices[i] >= vertices) return unexpected(at(indexStart + 4 * i, "an index beyond its layer"));
    }
    // Bytes after the last layer mean that the counts and the contents disagree, so the file is
    // refused.
    if (r.left() != 0) return unexpected(at(r.at(), "trailing bytes"));
    return world;
}

} // namespace tw::map
