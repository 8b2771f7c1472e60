/*
 * Turns the bytes of a PN2 file into a flat list of rings with coordinates in degrees, or into an
 * error with a byte offset. One cursor moves forward through the input and is shared by the header
 * code, the record loop and the node reader, so fields must be read in file order. Groups are not
 * kept as objects: their rings join the same list and carry the group's id. The first error ends
 * the reading, and no partial result is returned.
 */
#include "tools/mapdata/Pn2Reader.h"

namespace tw::mapdata {

namespace {

// The limits become 10800 and 21600. A signed 16-bit value reaches 32767, so a stored coordinate
// can lie outside them and has to be checked.
constexpr int kHalfArcMinutesPerDegree = 120;
constexpr int kMaxLatitude = 90 * kHalfArcMinutesPerDegree;
constexpr int kMaxLongitude = 180 * kHalfArcMinutesPerDegree;

// A cursor over bytes it does not own. The position never passes the end, so size minus position
// cannot wrap around. A read that does not fit returns false and leaves the position where it was,
// which lets callers use it as the error offset.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes) : m_bytes(bytes) {}

    std::size_t at() const { return m_at; }
    bool atEnd() const { return m_at == m_bytes.size(); }
    bool u8(std::uint8_t& v) {
        if (m_bytes.size() - m_at < 1) return false;
        v = std::uint8_t(m_bytes[m_at++]);
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (m_bytes.size() - m_at < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | std::uint32_t(m_bytes[m_at + i]);
        m_at += 4;
        return true;
    }
    bool i16(int& v) {
        if (m_bytes.size() - m_at < 2) return false;
        // The cast to a signed 16-bit type restores the sign: bytes FF 88 make 65416, which
        // becomes -120, one degree south or west.
        v = std::int16_t(std::uint16_t((std::uint32_t(m_bytes[m_at]) << 8) | std::uint32_t(m_bytes[m_at + 1])));
        m_at += 2;
        return true;
    }
    bool i8(int& v) {
        std::uint8_t b = 0;
        if (!u8(b)) return false;
        v = std::int8_t(b);
        return true;
    }
    std::size_t left() const { return m_bytes.size() - m_at; }

private:
    std::span<const std::byte> m_bytes;
    std::size_t m_at = 0;
};

Unexpected<Pn2Error> fail(std::size_t offset, std::string message) {
    return unexpected(Pn2Error{offset, std::move(message)});
}

bool inRange(int lat, int lon) { return lat >= -kMaxLatitude && lat <= kMaxLatitude && lon >= -kMaxLongitude && lon <= kMaxLongitude; }

Pn2Point point(int lat, int lon) {
    return {double(lat) / kHalfArcMinutesPerDegree, double(lon) / kHalfArcMinutesPerDegree};
}

// Appends the nodes to the ring and returns nothing on success. After an error the ring may be
// partly filled, and the caller drops it.
std::optional<Pn2Error> readNodes(Reader& r, Pn2Ring& ring) {
    const std::size_t start = r.at();
    std::uint32_t absolute = 0;
    if (!r.u32(absolute)) return Pn2Error{start, "truncated node count"};
    // Each absolute node takes six bytes at least: a count beyond the bytes left is a lie, not an allocation.
    if (std::uint64_t(absolute) * 6 > r.left()) return Pn2Error{start, "node count beyond the end of the file"};
    if (absolute == 0) return Pn2Error{start, "a ring without nodes"};
    for (std::uint32_t n = 0; n < absolute; ++n) {
        const std::size_t nodeAt = r.at();
        int lat = 0, lon = 0, relative = 0;
        if (!r.i16(lat) || !r.i16(lon) || !r.i16(relative)) return Pn2Error{nodeAt, "truncated node"};
        if (!inRange(lat, lon)) return Pn2Error{nodeAt, "coordinate out of range"};
        // The count follows two 16-bit coordinates, hence the offset of four bytes into the node.
        if (relative < 0) return Pn2Error{nodeAt + 4, "negative count of relative nodes"};
        ring.points.push_back(point(lat, lon));
        for (int k = 0; k < relative; ++k) {
            const std::size_t relAt = r.at();
            int dlat = 0, dlon = 0;
            if (!r.i8(dlat) || !r.i8(dlon)) return Pn2Error{relAt, "truncated relative node"};
            // Offsets do not add up: from latitude 1200, the offsets 5 and 10 give 1205 and 1210,
            // not 1215. The sum is checked again because it can leave the range although the
            // absolute node was inside.
            if (!inRange(lat + dlat, lon + dlon)) return Pn2Error{relAt, "coordinate out of range"};
            ring.points.push_back(point(lat + dlat, lon + dlon));
        }
    }
    return std::nullopt;
}

} // namespace

std::size_t Pn2File::pointCount() const {
    std::size_t n = 0;
    for (const auto& ring : rings) n += ring.points.size();
    return n;
}

Expected<Pn2File, Pn2Error> readPn2(std::span<const std::byte> bytes) {
    Reader r(bytes);
    Pn2File file;
    std::uint32_t count = 0;
    std::uint8_t colourField = 0;
    if (!r.u8(file.version) || !r.u32(count) || !r.u8(colourField)) return fail(r.at(), "truncated header");
    if (file.version != 2) return fail(0, "unsupported version " + std::to_string(file.version));
    // The flag sits at offset 5, after one byte of version and four of ring count.
    if (colourField > 1) return fail(5, "bad colour-field flag");
    file.colourField = colourField == 1;

    auto readRing = [&](std::uint8_t flag, std::size_t flagAt, std::optional<std::uint32_t> group)
        -> std::optional<Pn2Error> {
        // Checked before the cast below, so a ring's kind is always one of the four named values.
        if (flag > 3) return Pn2Error{flagAt, "unknown ring flag " + std::to_string(flag)};
        Pn2Ring ring;
        ring.kind = Pn2Kind(flag);
        ring.group = group;
        if (!r.u32(ring.id)) return Pn2Error{r.at(), "truncated ring id"};
        // The colour byte is present only under these conditions; reading it at the wrong time
        // would shift every later field by one byte.
        if (file.colourField && !group && ring.kind != Pn2Kind::Inner) {
            std::uint8_t colour = 0;
            if (!r.u8(colour)) return Pn2Error{r.at(), "truncated colour"};
            ring.colour = colour;
        }
        if (auto error = readNodes(r, ring)) return error;
        file.rings.push_back(std::move(ring));
        return std::nullopt;
    };

    // Counts finished rings, so a group advances the loop by its nested rings and not by itself.
    // Memory grows only with rings actually read, whatever the header announces.
    while (file.rings.size() < count) {
        const std::size_t flagAt = r.at();
        std::uint8_t flag = 0;
        if (!r.u8(flag))
            return fail(flagAt, "truncated: " + std::to_string(count - file.rings.size()) + " rings missing");
        if (flag != 4) {
            if (auto error = readRing(flag, flagAt, std::nullopt)) return unexpected(*error);
            continue;
        }
        std::uint32_t groupId = 0;
        std::uint8_t nested = 0;
        if (!r.u32(groupId)) return fail(r.at(), "truncated group id");
        // A group's colour is read to move past it and is not stored.
        if (file.colourField) {
            std::uint8_t colour = 0;
            if (!r.u8(colour)) return fail(r.at(), "truncated colour");
        }
        if (!r.u8(nested)) return fail(r.at(), "truncated group count");
        if (nested == 0) return fail(flagAt, "an empty group");
        // With 5 rings announced and 3 read, a group of 3 is refused here; otherwise the loop
        // would end with 6 rings and no error.
        if (file.rings.size() + nested > count) return fail(flagAt, "a group beyond the announced ring count");
        for (int k = 0; k < nested; ++k) {
            const std::size_t nestedAt = r.at();
            std::uint8_t nestedFlag = 0;
            if (!r.u8(nestedFlag)) return fail(nestedAt, "truncated nested ring");
            if (nestedFlag == 4) return fail(nestedAt, "a group inside a group");
            if (auto error = readRing(nestedFlag, nestedAt, groupId)) return unexpected(*error);
        }
    }
    if (!r.atEnd()) return fail(r.at(), "trailing bytes after the last ring");
    return file;
}

} // namespace tw::mapdata
