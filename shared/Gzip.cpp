#include "shared/Gzip.h"

#include "base/StringHelpers.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

namespace tw {
namespace {

// zlib counts in 32-bit units; larger buffers are fed in pieces.
constexpr std::size_t kMaxChunk = UINT_MAX;

// Worst case of deflate is about 1032:1, so a trailer claiming more than that is lying.
constexpr std::size_t kMaxInflateRatio = 1032;

// A first guess of the output size. A gzip member ends with its uncompressed size modulo 2^32; when that
// is plausible it sizes the buffer exactly (one byte more, so that reading the trailer never forces a
// growth). Otherwise twice the input, as a start for geometric growth.
std::size_t initialOutputSize(std::span<const std::uint8_t> data) {
    std::size_t guess = data.size() * 2;
    if (isGzipped(data) && data.size() >= 18) {
        const std::uint8_t* t = data.data() + data.size() - 4;
        std::size_t isize =
            std::size_t{t[0]} | std::size_t{t[1]} << 8 | std::size_t{t[2]} << 16 | std::size_t{t[3]} << 24;
        if (isize > 0 && isize / kMaxInflateRatio <= data.size()) guess = isize + 1;
    }
    return std::max<std::size_t>(guess, 64);
}

GzipError overLimit(std::size_t limit) {
    return GzipError{GzipError::Kind::memory,
                     "Decompressed data exceeds the limit of " + std::to_string(limit) + " bytes"};
}

} // namespace

GzipError GzipError::fromZlib(int code, const char* zlibMessage) {
    std::string message =
        zlibMessage != nullptr && isValidUtf8(zlibMessage) ? std::string(zlibMessage) : "Unknown gzip error";
    return GzipError{Kind::fromCode(code), std::move(message)};
}

bool isGzipped(std::span<const std::uint8_t> data) {
    return data.size() >= 2 && data[0] == 0x1f && data[1] == 0x8b;
}

Expected<std::vector<std::uint8_t>, GzipError> gunzipped(std::span<const std::uint8_t> data, std::size_t maxOutput) {
    if (data.empty()) return std::vector<std::uint8_t>{};

    z_stream zs{};
    // 15 + 32: the largest window, and a gzip or zlib header recognised by itself.
    int rc = inflateInit2(&zs, 15 + 32);
    if (rc != Z_OK) return unexpected(GzipError::fromZlib(rc, zs.msg));

    // The buffer may hold one byte beyond the limit: producing that byte is how an oversized stream shows.
    const std::size_t capacityLimit = maxOutput == SIZE_MAX ? SIZE_MAX : maxOutput + 1;
    std::vector<std::uint8_t> out;
    int status = Z_OK;
    try {
        out.resize(std::min(initialOutputSize(data), capacityLimit));
        do {
            if (zs.total_out == out.size()) {
                if (out.size() >= capacityLimit) break;
                // Doubling keeps the copying linear in the output size.
                std::size_t grown = out.size() > capacityLimit / 2 ? capacityLimit : out.size() * 2;
                out.resize(grown);
            }
            std::size_t consumed = zs.total_in;
            zs.next_in = const_cast<Bytef*>(data.data() + consumed);
            zs.avail_in = static_cast<uInt>(std::min(data.size() - consumed, kMaxChunk));
            zs.next_out = out.data() + zs.total_out;
            zs.avail_out = static_cast<uInt>(std::min(out.size() - zs.total_out, kMaxChunk));
            status = inflate(&zs, Z_SYNC_FLUSH);
        } while (status == Z_OK);
    } catch (const std::bad_alloc&) {
        inflateEnd(&zs);
        return unexpected(GzipError{GzipError::Kind::memory, "Out of memory"});
    }

    const char* message = zs.msg;
    std::size_t produced = zs.total_out;
    int endStatus = inflateEnd(&zs);
    if (produced > maxOutput) return unexpected(overLimit(maxOutput));
    if (endStatus != Z_OK || status != Z_STREAM_END) return unexpected(GzipError::fromZlib(status, message));

    out.resize(produced);
    return out;
}

Expected<std::vector<std::uint8_t>, GzipError> gzipped(std::span<const std::uint8_t> data, CompressionLevel level) {
    if (data.empty()) return std::vector<std::uint8_t>{};

    z_stream zs{};
    // 15 + 16: the largest window with a gzip wrapper; memory level 9, default strategy.
    int rc = deflateInit2(&zs, level.rawValue, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return unexpected(GzipError::fromZlib(rc, zs.msg));

    std::vector<std::uint8_t> out;
    int status = Z_OK;
    try {
        // The bound is exact enough that the loop below rarely has to grow.
        out.resize(std::max<std::size_t>(deflateBound(&zs, static_cast<uLong>(data.size())), 64));
        do {
            if (zs.total_out == out.size()) out.resize(out.size() * 2);
            std::size_t consumed = zs.total_in;
            std::size_t remaining = data.size() - consumed;
            zs.next_in = const_cast<Bytef*>(data.data() + consumed);
            zs.avail_in = static_cast<uInt>(std::min(remaining, kMaxChunk));
            zs.next_out = out.data() + zs.total_out;
            zs.avail_out = static_cast<uInt>(std::min(out.size() - zs.total_out, kMaxChunk));
            status = deflate(&zs, remaining <= kMaxChunk ? Z_FINISH : Z_NO_FLUSH);
        } while (status == Z_OK);
    } catch (const std::bad_alloc&) {
        deflateEnd(&zs);
        return unexpected(GzipError{GzipError::Kind::memory, "Out of memory"});
    }

    const char* message = zs.msg;
    std::size_t produced = zs.total_out;
    int endStatus = deflateEnd(&zs);
    if (endStatus != Z_OK || status != Z_STREAM_END) return unexpected(GzipError::fromZlib(status, message));

    out.resize(produced);
    return out;
}

} // namespace tw
