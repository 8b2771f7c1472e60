/*
 * Walks the text once from left to right, measuring the well-formed sequence at each position. A
 * good sequence is copied whole; otherwise one byte becomes U+FFFD and the walk resumes at the
 * next byte.
 */
#include "shared/Utf8Text.h"

namespace tw {

namespace {

/// The length of the well-formed sequence at `i`, or 0 when the byte there starts none.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto continuation = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        // The bounds test comes first, so a sequence cut off by the end of the text counts as
        // malformed and nothing past the end is read.
        return k < s.size() && byte(k) >= lo && byte(k) <= hi;
    };
    unsigned char b = byte(i);
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return continuation(i + 1) ? 2 : 0;
    if (b == 0xE0) return continuation(i + 1, 0xA0, 0xBF) && continuation(i + 2) ? 3 : 0;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return continuation(i + 1) && continuation(i + 2) ? 3 : 0;
    if (b == 0xED) return continuation(i + 1, 0x80, 0x9F) && continuation(i + 2) ? 3 : 0; // no surrogates
    if (b == 0xF0) return continuation(i + 1, 0x90, 0xBF) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return continuation(i + 1) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
    if (b == 0xF4) return continuation(i + 1, 0x80, 0x8F) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
    return 0;
}

} // namespace

std::string replacingInvalidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = sequenceLength(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Skipping a single byte lets a valid character right after a broken one survive: E2
            // 82 41 gives U+FFFD, U+FFFD, "A".
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

} // namespace tw
