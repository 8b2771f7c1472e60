#pragma once

// Whole-buffer gzip codec over zlib: the rules-file loader unzips a deciphered rules file with it before
// the XML is parsed, and the rules-file packer zips the XML with it.

#include "base/Expected.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

/// A zlib compression level; any 32-bit value can be given, zlib decides whether it is valid.
struct CompressionLevel {
    std::int32_t rawValue;

    constexpr explicit CompressionLevel(std::int32_t value) : rawValue(value) {}

    static const CompressionLevel noCompression;
    static const CompressionLevel bestSpeed;
    static const CompressionLevel bestCompression;
    static const CompressionLevel defaultCompression;

    friend constexpr bool operator==(CompressionLevel, CompressionLevel) = default;
};

inline constexpr CompressionLevel CompressionLevel::noCompression{0};
inline constexpr CompressionLevel CompressionLevel::bestSpeed{1};
inline constexpr CompressionLevel CompressionLevel::bestCompression{9};
inline constexpr CompressionLevel CompressionLevel::defaultCompression{-1};

/// What went wrong, from zlib's return code. Two kinds are equal when they are the same case and, for
/// `unknown`, carry the same code.
class GzipErrorKind {
public:
    enum Case { stream, data, memory, buffer, version, unknown };

    constexpr GzipErrorKind(Case kind) : m_case(kind), m_code(codeOf(kind)) {}
    /// The kind for a zlib return code: -2..-6 name their case, anything else is unknown(code).
    static constexpr GzipErrorKind fromCode(int code) {
        switch (code) {
        case -2:
            return stream;
        case -3:
            return data;
        case -4:
            return memory;
        case -5:
            return buffer;
        case -6:
            return version;
        default:
            return GzipErrorKind(unknown, code);
        }
    }
    /// unknown(code), e.g. 2 when a preset dictionary is needed.
    static constexpr GzipErrorKind unknownCode(int code) { return GzipErrorKind(unknown, code); }

    constexpr Case kind() const { return m_case; }
    /// The zlib return code behind the kind.
    constexpr int code() const { return m_code; }

    friend constexpr bool operator==(GzipErrorKind a, GzipErrorKind b) {
        return a.m_case == b.m_case && (a.m_case != unknown || a.m_code == b.m_code);
    }

private:
    constexpr GzipErrorKind(Case kind, int code) : m_case(kind), m_code(code) {}
    static constexpr int codeOf(Case kind) {
        switch (kind) {
        case stream:
            return -2;
        case data:
            return -3;
        case memory:
            return -4;
        case buffer:
            return -5;
        case version:
            return -6;
        case unknown:
            break;
        }
        return 0;
    }

    Case m_case;
    int m_code;
};

struct GzipError {
    using Kind = GzipErrorKind;

    Kind kind;
    std::string message;

    /// Built from a zlib return code and zlib's message text (none, or not UTF-8: "Unknown gzip error").
    static GzipError fromZlib(int code, const char* zlibMessage);

    const std::string& localizedDescription() const { return message; }
};

/// The most that gunzipped() produces unless told otherwise. A rules file that inflates beyond it is
/// refused: the filter must not be starved of memory by one hostile download.
inline constexpr std::size_t kDefaultGunzipLimit = std::size_t{256} * 1024 * 1024;

/// True exactly when the bytes begin with the gzip magic 0x1f 0x8b.
bool isGzipped(std::span<const std::uint8_t> data);

/// Decompresses a whole gzip or zlib stream (the header is detected). Only the first gzip member is
/// read. Empty input gives empty output. Output larger than `maxOutput` bytes fails with kind `memory`.
Expected<std::vector<std::uint8_t>, GzipError> gunzipped(std::span<const std::uint8_t> data,
                                                         std::size_t maxOutput = kDefaultGunzipLimit);

/// Compresses a whole buffer into one gzip member at the given level. Empty input gives empty output.
Expected<std::vector<std::uint8_t>, GzipError> gzipped(std::span<const std::uint8_t> data,
                                                       CompressionLevel level = CompressionLevel::defaultCompression);

/// Byte views of text, for callers that hold their data as strings.
inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace tw
