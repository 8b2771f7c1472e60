#pragma once

// Text helpers of the rule tables. Host names, patterns and process names are compared the way the rules
// were always compared: character by character, where a character is a user-perceived character (a
// grapheme cluster) and two characters are equal when they are canonically equivalent. Almost every text
// we see is plain ASCII, where that is simply byte equality; only the rare other texts take the slow,
// normalising path.
//
// Host names are case-insensitive in DNS: a program may ask for ADS.EXAMPLE.COM and get the same address
// as for ads.example.com. Wherever a host name is compared, its ASCII letters are folded to lower case
// first (hostKey, FoldedHost); process names keep their case.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tw::hosttext {

/// True when every byte is below 0x80.
inline bool isAscii(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL) {
            return false;
        }
    }
    for (; i < n; ++i) {
        if (p[i] & 0x80) {
            return false;
        }
    }
    return true;
}

/// True when every byte is ASCII and no carriage return is present, so that one byte is one character
/// ("\r\n" is a single character).
inline bool isSimple(std::string_view text) {
    return isAscii(text) && text.find('\r') == std::string_view::npos;
}

/// The canonical composed form (NFC). Ill-formed UTF-8 is kept as it is.
std::string nfc(std::string_view text);

/// The text as a comparison key: unchanged when ASCII, else its composed form, so that canonically
/// equivalent texts give the same key.
inline std::string comparisonKey(std::string_view text) {
    return isAscii(text) ? std::string(text) : nfc(text);
}

/// Whether the text holds an ASCII upper-case letter.
inline bool hasAsciiUpper(std::string_view text) {
    for (const char c : text) {
        if (c >= 'A' && c <= 'Z') {
            return true;
        }
    }
    return false;
}

/// The text with its ASCII letters in lower case; every other byte as it is.
inline std::string foldAsciiCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

/// The comparison key of a host name or host pattern: ASCII letters folded, then the composed form.
inline std::string hostKey(std::string_view host) {
    return comparisonKey(foldAsciiCase(host));
}

/// Whether `host` is the name whose key (hostKey) is `key`; no copy for an ASCII host.
inline bool matchesHostKey(std::string_view key, std::string_view host) {
    if (!isAscii(host)) {
        return hostKey(host) == key;
    }
    if (key.size() != host.size()) {
        return false;
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != key[i]) {
            return false;
        }
    }
    return true;
}

/// A host name with its ASCII letters folded, copied only when it has an upper-case letter (the usual
/// lower-case name costs nothing). Views into itself: neither copied nor moved.
class FoldedHost {
public:
    explicit FoldedHost(std::string_view host) : m_view(host) {
        if (hasAsciiUpper(host)) {
            m_store = foldAsciiCase(host);
            m_view = m_store;
        }
    }
    FoldedHost(const FoldedHost&) = delete;
    FoldedHost& operator=(const FoldedHost&) = delete;

    std::string_view view() const { return m_view; }

private:
    std::string m_store;
    std::string_view m_view;
};

/// Splits the text into its characters (grapheme clusters), each as a view into `text`.
std::vector<std::string_view> characters(std::string_view text);

/// Whether the two texts are the same characters.
inline bool equalText(std::string_view a, std::string_view b) {
    if (isAscii(a) && isAscii(b)) {
        return a == b;
    }
    return nfc(a) == nfc(b);
}

/// Whether the text ends with the characters of `suffix` (an empty suffix ends every text).
bool hasSuffixText(std::string_view text, std::string_view suffix);

/// Whether the characters of `part` occur in the text (an empty part occurs in every text).
bool containsText(std::string_view text, std::string_view part);

/// A 64-bit hash of the bytes (not cryptographic; for hash tables).
inline std::uint64_t hashBytes(std::string_view text) {
    constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ULL;
    constexpr std::uint64_t k2 = 0xC2B2AE3D27D4EB4FULL;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    std::uint64_t h = k2 ^ (n * k1);
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ (w * k1)) * k2;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ (w * k1)) * k2;
        h ^= h >> 29;
    }
    // Final avalanche so that both halves of the result are well mixed.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h;
}

} // namespace tw::hosttext
