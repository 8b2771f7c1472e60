/*
 * Hashes, encodes, decodes and cuts up strings. The digest functions share one wrapper around
 * OpenSSL's one-shot call, and the hex forms share one writer. Base64 is done by hand in both
 * directions, in a raw byte form and in a text form that adds a UTF-8 check before encoding or
 * after decoding. The same UTF-8 check guards the character lookup, which relies on ICU reporting
 * its boundaries as byte offsets into the caller's text. Failure shows in the returned value: an
 * empty optional, an empty digest text or a zeroed digest array.
 */
#include "base/StringHelpers.h"

#include <openssl/evp.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <climits>
#include <memory>

namespace tw {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Digest of the bytes in one update; false only when the crypto library refuses the algorithm.
bool digest(const EVP_MD* md, std::string_view bytes, unsigned char* out, unsigned int& length) {
    // The caller's buffer must hold the whole digest of the chosen algorithm, since no capacity is
    // passed; length receives the number of bytes written.
    return md != nullptr && EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr) == 1;
}

// Two characters per byte, high half first: 0xAF becomes "af". The string is sized beforehand, so
// the loop only overwrites positions.
std::string toHex(const unsigned char* bytes, std::size_t length) {
    std::string out(length * 2, '0');
    for (std::size_t i = 0; i < length; ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
    return out;
}

// Alphabet index of a Base64 character, or -1.
constexpr int sextet(char c) {
    // The three ranges follow the order of kAlphabet, so the offsets 26 and 52 must change with
    // it: 'b' gives 1 + 26 = 27, which is where kAlphabet holds 'b'.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

std::array<std::uint8_t, 16> md5Bytes(std::string_view bytes) {
    std::array<std::uint8_t, 16> out{};
    unsigned int length = 0;
    // A refused digest or an unexpected length gives sixteen zero bytes, where md5 gives an empty
    // text.
    if (!digest(EVP_md5(), bytes, out.data(), length) || length != out.size()) out.fill(0);
    return out;
}

std::string md5(std::string_view text) {
    // Large enough for the digest of any algorithm OpenSSL offers; only the first length bytes are
    // meaningful afterwards.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The crypto library refuses MD5 only when a restricted provider is configured; an empty text then makes
    // the failure visible rather than handing out a digest of zeros.
    if (!digest(EVP_md5(), text, out, length)) return {};
    return toHex(out, length);
}

std::string sha256(std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!digest(EVP_sha256(), text, out, length)) return {};
    return toHex(out, length);
}

std::string percentEncoded(std::string_view text) {
    // Hides the lower-case table of the same name above, because the escapes are written in upper
    // case.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: a byte such as 0xC3 held in a signed char would be negative and
    // its shift would index before the table. Here it gives "%C3".
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Compares plain ranges instead of asking the locale, so the bytes of multi-byte UTF-8
        // characters stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string base64(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each byte goes through uint8_t first, since a negative char would otherwise spread its
        // sign bit over the bits of its neighbours.
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                          std::uint8_t(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += kAlphabet[(v >> 6) & 0x3F];
        out += kAlphabet[v & 0x3F];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left and the missing low bits stay zero. "M" is 0x4D, so v is
        // 0x4D0000, the first two indices are 19 and 16, and the result is "TQ==".
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Encoded(std::string_view text) {
    if (!isValidUtf8(text)) return std::nullopt;
    return base64(text);
}

std::optional<std::string> base64DecodedBytes(std::string_view encoded) {
    if (encoded.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(encoded.size() / 4 * 3);
    for (std::size_t i = 0; i < encoded.size(); i += 4) {
        bool last = i + 4 == encoded.size();
        int padding = 0;
        // Padding is recognised only in the last group and only from its end, so "=" in another
        // place reaches sextet and is refused there. "====" fails too, as its first two characters
        // must still be from the alphabet.
        if (last && encoded[i + 3] == '=') padding = encoded[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // A padded place shifts in six zero bits, so v has 24 bits in every case and the bytes
            // sit at fixed positions. "TQ==" gives 0x4D0000 and yields "M"; "TR==" gives 0x4D1000
            // and is refused by the check below.
            if (k >= 4 - std::size_t(padding)) {
                v <<= 6;
                continue;
            }
            int s = sextet(encoded[i + k]);
            if (s < 0) return std::nullopt; // also a "=" anywhere but the padding
            v = v << 6 | std::uint32_t(s);
        }
        // Bits that the padding leaves unused must be zero, so that every byte sequence has one encoding.
        if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
        out += char(v >> 16);
        if (padding < 2) out += char((v >> 8) & 0xFF);
        if (padding < 1) out += char(v & 0xFF);
    }
    return out;
}

std::optional<std::string> base64Decoded(std::string_view encoded) {
    auto bytes = base64DecodedBytes(encoded);
    if (!bytes || !isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        auto b0 = std::uint8_t(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint8_t low = 0x80, high = 0xBF; // allowed range of the second byte
        // 0xC0 and 0xC1 are left out because they could only start overlong forms. They end in the
        // final branch, as do stray continuation bytes and everything above 0xF4.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            if (b0 == 0xE0) low = 0xA0;  // overlong
            if (b0 == 0xED) high = 0x9F; // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            if (b0 == 0xF0) low = 0x90;  // overlong
            if (b0 == 0xF4) high = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        // Must come before the reads below, which would otherwise run past the end on a sequence
        // cut short. The subtraction cannot wrap, as i is less than n.
        if (n - i < length) return false;
        auto b1 = std::uint8_t(bytes[i + 1]);
        if (b1 < low || b1 > high) return false;
        // Only the second byte has a range that depends on the first; later ones take the full
        // continuation range.
        for (std::size_t k = 2; k < length; ++k) {
            auto b = std::uint8_t(bytes[i + k]);
            if (b < 0x80 || b > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

std::optional<std::string> characterAt(std::string_view text, std::int64_t offset) {
    // ICU's break positions are 32-bit.
    if (offset < 0 || text.size() > std::size_t(INT32_MAX) || !isValidUtf8(text)) return std::nullopt;

    UErrorCode status = U_ZERO_ERROR;
    // One iterator per thread: building one loads the break rules, and an iterator must not be shared.
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!iterator) return std::nullopt;

    // The iterator is built only on a thread's first call, and a status left over from that must
    // not affect the opening of the text.
    status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), std::int64_t(text.size()), &status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        return std::nullopt;
    }
    iterator->setText(utext, status);
    std::optional<std::string> result;
    if (U_SUCCESS(status)) {
        std::int32_t start = iterator->first();
        // Walks boundary by boundary, so the cost grows with the offset. For "e", a combining
        // acute (two bytes) and "x", the boundaries are 0, 3 and 4, and offset 1 gives "x".
        for (std::int64_t i = 0; i < offset && start != icu::BreakIterator::DONE; ++i)
            start = iterator->next();
        // An offset equal to the number of characters stops on the end of the text, where next()
        // gives DONE and the result stays empty. Empty text at offset 0 takes the same path.
        std::int32_t end = start == icu::BreakIterator::DONE ? start : iterator->next();
        if (start != icu::BreakIterator::DONE && end != icu::BreakIterator::DONE)
            result = std::string(text.substr(std::size_t(start), std::size_t(end - start)));
    }
    // Let go of the caller's text before returning.
    iterator->setText(icu::UnicodeString());
    utext_close(utext);
    return result;
}

} // namespace tw
