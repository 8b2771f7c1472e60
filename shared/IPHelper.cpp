#include "shared/IPHelper.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tw {

namespace {

using Bytes16 = std::array<unsigned char, 16>;

constexpr bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// One octet starting at pos: the whole run of digits up to the next non-digit must be one to three digits
// worth at most 255. Since an octet is always followed by ".", "/" or the end, the run is the octet.
// Returns the position after it, or npos.
constexpr std::size_t matchOctet(std::string_view text, std::size_t pos) {
    std::size_t end = pos;
    unsigned value = 0;
    while (end < text.size() && isDigit(text[end])) {
        if (end - pos == 3) return std::string_view::npos;
        value = value * 10 + unsigned(text[end] - '0');
        ++end;
    }
    if (end == pos || value > 255) return std::string_view::npos;
    return end;
}

// The four dotted octets at the start of the text; the position after the fourth, or npos.
constexpr std::size_t matchDottedQuad(std::string_view text) {
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::string_view::npos;
            ++pos;
        }
        pos = matchOctet(text, pos);
        if (pos == std::string_view::npos) return pos;
    }
    return pos;
}

// inet_pton for the IPv6 family on a text that is not NUL-terminated. A NUL inside the text would cut it
// short for inet_pton and let "2001:db8::1\0junk" pass as an address, so such texts are refused first.
std::optional<Bytes16> parseIPv6(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    Bytes16 bytes{};
    int rc;
    // The longest text inet_pton accepts is 45 characters; longer ones go through a heap copy all the same,
    // so the answer is always the parser's own.
    char buffer[64];
    if (text.size() < sizeof buffer) {
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        rc = inet_pton(AF_INET6, buffer, bytes.data());
    } else {
        rc = inet_pton(AF_INET6, std::string(text).c_str(), bytes.data());
    }
    if (rc != 1) return std::nullopt;
    return bytes;
}

std::string canonicalIPv6(const Bytes16& bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(39, ':');
    std::size_t pos = 0;
    for (std::size_t group = 0; group < 8; ++group) {
        for (std::size_t k = 0; k < 2; ++k) {
            unsigned char b = bytes[2 * group + k];
            out[pos++] = hex[b >> 4];
            out[pos++] = hex[b & 0x0F];
        }
        ++pos; // the ":" already in place
    }
    return out;
}

// Whether 16 address bytes are an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
bool isV4Mapped(const unsigned char* bytes) {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes, prefix, sizeof prefix) == 0;
}
bool isV4Mapped(const Bytes16& bytes) {
    return isV4Mapped(bytes.data());
}

// "a.b.c.d" of four address bytes.
std::string dottedText(const unsigned char* bytes) {
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) out += '.';
        out += std::to_string(bytes[i]);
    }
    return out;
}

// The first two octets of a text that matched the IPv4 address pattern.
void leadingOctets(std::string_view text, unsigned& a, unsigned& b) {
    std::size_t pos = 0;
    unsigned* out[2] = {&a, &b};
    for (unsigned* o : out) {
        unsigned v = 0;
        while (isDigit(text[pos]))
            v = v * 10 + unsigned(text[pos++] - '0');
        *o = v;
        ++pos; // the dot
    }
}

} // namespace

bool IPHelper::matchesIPv4Address(std::string_view text) {
    return matchDottedQuad(text) == text.size();
}

bool IPHelper::matchesIPv4Range(std::string_view text) {
    std::size_t pos = matchDottedQuad(text);
    if (pos == std::string_view::npos || pos >= text.size() || text[pos] != '/') return false;
    std::string_view mask = text.substr(pos + 1);
    if (mask.size() == 1) return isDigit(mask[0]);
    return mask.size() == 2 && mask[0] >= '0' && mask[0] <= '3' && isDigit(mask[1]);
}

std::optional<std::string> IPHelper::expandIPv6(std::string_view text) {
    auto bytes = parseIPv6(text);
    if (!bytes) return std::nullopt;
    return canonicalIPv6(*bytes);
}

std::optional<IPHelper::Network> IPHelper::parseNetwork(std::string_view entry) {
    const std::size_t slash = entry.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view address = entry.substr(0, slash);
    const std::string_view length = entry.substr(slash + 1);
    // One to three digits; the width of the family bounds the value below.
    if (length.empty() || length.size() > 3) return std::nullopt;
    int prefix = 0;
    for (char c : length) {
        if (!isDigit(c)) return std::nullopt;
        prefix = prefix * 10 + (c - '0');
    }
    Network network;
    if (matchesIPv4Address(address)) {
        if (prefix > 32) return std::nullopt;
        auto value = ipv4ToInteger(address);
        if (!value) return std::nullopt;
        network.bytes = {static_cast<unsigned char>(*value >> 24), static_cast<unsigned char>(*value >> 16),
                         static_cast<unsigned char>(*value >> 8), static_cast<unsigned char>(*value)};
    } else if (auto bytes = parseIPv6(address)) {
        if (prefix > 128) return std::nullopt;
        network.bytes.assign(bytes->begin(), bytes->end());
    } else {
        return std::nullopt;
    }
    network.prefix = prefix;
    // Host bits cleared, so that two ways of writing one network read as the same.
    for (std::size_t i = 0; i < network.bytes.size(); ++i) {
        const int keep = std::clamp(prefix - int(i) * 8, 0, 8);
        network.bytes[i] &= static_cast<unsigned char>(0xFF00u >> keep);
    }
    return network;
}

std::string IPHelper::normalizeEntry(std::string_view entry) {
    if (auto bytes = parseIPv6(entry)) {
        // A connection to ::ffff:a.b.c.d leaves as IPv4 to a.b.c.d: the entry stands for that address.
        if (isV4Mapped(*bytes)) return dottedText(bytes->data() + 12);
        return canonicalIPv6(*bytes);
    }
    // An IPv4 network keeps its length: each length was once read as /24, blocking or opening far more, or
    // far less, than the user entered. Lengths above 32 name no network and pass through as written.
    if (!matchesIPv4Range(entry) && entry.find(':') == std::string_view::npos) return std::string(entry);
    auto network = parseNetwork(entry);
    if (!network) return std::string(entry);
    std::string out;
    if (network->bytes.size() == 4) {
        out = dottedText(network->bytes.data());
    } else if (network->prefix >= 96 && isV4Mapped(network->bytes.data())) {
        // A network inside ::ffff:0:0/96 is the IPv4 network it maps.
        return dottedText(network->bytes.data() + 12) + '/' + std::to_string(network->prefix - 96);
    } else {
        Bytes16 bytes{};
        std::copy(network->bytes.begin(), network->bytes.end(), bytes.begin());
        out = canonicalIPv6(bytes);
    }
    return out + '/' + std::to_string(network->prefix);
}

bool IPHelper::networkContains(const Network& network, std::string_view address) {
    std::vector<unsigned char> bytes;
    if (network.bytes.size() == 4) {
        auto value = ipv4ToInteger(address);
        if (!value || !matchesIPv4Address(address)) return false;
        bytes = {static_cast<unsigned char>(*value >> 24), static_cast<unsigned char>(*value >> 16),
                 static_cast<unsigned char>(*value >> 8), static_cast<unsigned char>(*value)};
    } else if (auto v6 = parseIPv6(address)) {
        bytes.assign(v6->begin(), v6->end());
    } else {
        return false;
    }
    if (bytes.size() != network.bytes.size()) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int keep = std::clamp(network.prefix - int(i) * 8, 0, 8);
        const auto mask = static_cast<unsigned char>(0xFF00u >> keep);
        if ((bytes[i] & mask) != network.bytes[i]) return false;
    }
    return true;
}

std::vector<std::string> IPHelper::normalizeEntries(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& entry : entries)
        out.push_back(normalizeEntry(entry));
    return out;
}

std::optional<std::int64_t> IPHelper::ipv4ToInteger(std::string_view text) {
    std::int64_t result = 0;
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t start = pos;
        std::int64_t part = 0;
        while (pos < text.size() && isDigit(text[pos])) {
            part = part * 10 + (text[pos] - '0');
            if (part > 0xFFFFFFFFLL) return std::nullopt; // the sum cannot fit any more
            ++pos;
        }
        if (pos == start) return std::nullopt;
        result = result * 256 + part;
        if (result > 0xFFFFFFFFLL) return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    return result;
}

bool IPHelper::isLocalAddress(std::string_view text) {
    if (matchesIPv4Address(text)) {
        unsigned a = 0, b = 0;
        leadingOctets(text, a, b);
        if (a == 10) return true;
        if (a == 172 && (b & 0xF0) == 0x10) return true;
        if (a == 192 && b == 168) return true;
        if (a == 224) return true;
        // Link-local is 169.254/16 only; 168.254/16 is ordinary public address space.
        return a == 169 && b == 254;
    }
    if (text.size() < 2 || text.find('\0') != std::string_view::npos) return false;
    char first = text[0] | 0x20;
    char second = text[1] | 0x20;
    return first == 'f' && (second == 'c' || second == 'd' || second == 'e' || second == 'f');
}

bool IPHelper::isIPv4InSubnet(std::string_view address, std::string_view network, int prefix) {
    if (prefix < 0 || prefix > 32) return false;
    auto ip = ipv4ToInteger(address);
    auto net = ipv4ToInteger(network);
    if (!ip || !net) return false;
    std::uint32_t mask = prefix == 0 ? 0u : 0xFFFFFFFFu << (32 - prefix);
    auto a = std::uint32_t(*ip);
    auto n = std::uint32_t(*net);
    return (n & mask) <= a && a <= (n | ~mask);
}

bool IPHelper::isIPv6InSubnet(std::string_view address, std::string_view network, int prefix) {
    auto x = parseIPv6(address);
    auto y = parseIPv6(network);
    if (!x || !y) return false;
    if (prefix < 0 || prefix > 128) return false;
    std::size_t whole = std::size_t(prefix / 8);
    if (std::memcmp(x->data(), y->data(), whole) != 0) return false;
    int rest = prefix % 8;
    if (rest == 0) return true;
    unsigned diff = unsigned((*x)[whole] ^ (*y)[whole]) & 0xFFu;
    return (diff >> (8 - rest)) == 0;
}

} // namespace tw
