/*
 * Turns address and number text into values, giving an empty optional rather than an exception for
 * malformed input. The IPv4 readers share one scan, readOctet under readDotted, and differ in what
 * they demand where it stopped: the end of the text or a slash. The views they return point into
 * the caller's text, which must outlive them.
 */
#include "com_tarnwick_macos_agent_filter/filter/AddressText.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <limits>

namespace tw::addresstext {

namespace {

/// Reads one octet (1-3 digits, value <= 255) at `pos`; advances pos.
bool readOctet(std::string_view text, std::size_t& pos, std::uint32_t& out) {
    std::size_t digits = 0;
    std::uint32_t value = 0;
    // Up to four digits are taken, one more than allowed, so that "1234" fails the count below
    // instead of leaving its "4" to the caller; the cap also keeps value at 9999 or less.
    while (pos < text.size() && digits < 4 && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
        ++pos;
        ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) {
        return false;
    }
    out = value;
    return true;
}

/// Reads a dotted address from the start; `end` is where it stopped.
bool readDotted(std::string_view text, std::size_t& end, std::uint32_t& value) {
    std::size_t pos = 0;
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
        std::uint32_t octet = 0;
        if (!readOctet(text, pos, octet)) {
            return false;
        }
        value = (value << 8) | octet;
    }
    end = pos;
    return true;
}

} // namespace

std::optional<std::uint32_t> dottedIPv4(std::string_view text) {
    std::size_t end = 0;
    std::uint32_t value = 0;
    if (!readDotted(text, end, value) || end != text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string_view> network24Prefix(std::string_view text) {
    if (!dottedIPv4(text)) {
        return std::nullopt;
    }
    std::size_t dot = 0;
    for (int i = 0; i < 3; ++i) {
        dot = text.find('.', i == 0 ? 0 : dot + 1);
    }
    return text.substr(0, dot + 1);
}

std::optional<IPv4Network> ipv4Network(std::string_view text) {
    std::size_t end = 0;
    std::uint32_t value = 0;
    if (!readDotted(text, end, value) || end >= text.size() || text[end] != '/') {
        return std::nullopt;
    }
    const std::string_view prefix = text.substr(end + 1);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    int length = 0;
    if (prefix.size() == 1 && digit(prefix[0])) {
        length = prefix[0] - '0';
    } else if (prefix.size() == 2 && prefix[0] >= '0' && prefix[0] <= '3' && digit(prefix[1])) {
        // Values 33 to 39 get through here, so a caller that needs 0-32 has to check the length
        // itself.
        length = (prefix[0] - '0') * 10 + (prefix[1] - '0');
    } else {
        return std::nullopt;
    }
    return IPv4Network{text.substr(0, end), prefix, value, length};
}

std::optional<IPv6Bytes> ipv6(std::string_view text) {
    // The longest text inet_pton accepts is 45 characters.
    char buffer[64];
    // inet_pton stops at a NUL, so a text with one inside would be judged by its first part only;
    // the size bound leaves room for the terminator.
    if (text.size() >= sizeof(buffer) || std::memchr(text.data(), '\0', text.size()) != nullptr) {
        return std::nullopt;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    IPv6Bytes bytes{};
    if (inet_pton(AF_INET6, buffer, bytes.data()) != 1) {
        return std::nullopt;
    }
    return bytes;
}

std::string expandedIPv6(const IPv6Bytes& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // 32 hex digits and 7 colons.
    out.reserve(39);
    for (int i = 0; i < 16; ++i) {
        if (i > 0 && i % 2 == 0) {
            out.push_back(':');
        }
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0xF]);
    }
    return out;
}

std::optional<std::int64_t> decimal(std::string_view text) {
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos == text.size()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + d > limit without computing it, so nothing can wrap: at
        // 922337203685477580 a further 7 still fits the positive limit, while an 8 is refused.
        if (value > (limit - d) / 10) {
            return std::nullopt;
        }
        value = value * 10 + d;
    }
    if (negative) {
        // 2^63 does not fit a positive int64, so the minimum is returned directly rather than by
        // negation.
        return value == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(value);
    }
    return static_cast<std::int64_t>(value);
}

IPv4Range ipv4Range(std::uint32_t net, std::int64_t prefix) {
    const std::int64_t shift = 32 - prefix;
    std::uint32_t mask = 0;
    if (shift >= 0) {
        mask = shift >= 32 ? 0 : static_cast<std::uint32_t>(0xFFFFFFFFu << shift);
    } else {
        mask = -shift >= 32 ? 0 : (0xFFFFFFFFu >> -shift);
    }
    return IPv4Range{net & mask, net | ~mask};
}

} // namespace tw::addresstext
