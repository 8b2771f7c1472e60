#pragma once

// Fast, exact readers of the address texts that the rule tables compare: the dotted IPv4 form of the
// rules (four decimal octets 0-255 of one to three digits each, leading zeros allowed, nothing around
// them), the IPv4 network form (that, a slash and a prefix of one digit or of two digits whose first is
// 0-3), and IPv6 text as the system's inet_pton reads it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::addresstext {

/// The value of a dotted IPv4 text, or nothing when the text is not exactly that form.
std::optional<std::uint32_t> dottedIPv4(std::string_view text);

/// The first three parts of a dotted IPv4 text, each followed by its dot ("192.0.2." for "192.0.2.7"): the
/// form in which the lists hold a /24 network. Nothing when the text is not a dotted IPv4 address.
std::optional<std::string_view> network24Prefix(std::string_view text);

struct IPv4Network {
    std::string_view address; // the dotted text before the slash, as written
    std::string_view prefixText;
    std::uint32_t value = 0; // of the address
    int prefix = 0;          // 0-39
};

/// An IPv4 network entry ("203.0.113.0/24"), or nothing when the text is not exactly that form.
std::optional<IPv4Network> ipv4Network(std::string_view text);

using IPv6Bytes = std::array<std::uint8_t, 16>;

/// The 16 bytes of an IPv6 text (inet_pton for the IPv6 family), or nothing.
std::optional<IPv6Bytes> ipv6(std::string_view text);

/// Eight groups of four lower-case hex digits joined by ":".
std::string expandedIPv6(const IPv6Bytes& bytes);

/// Parses a decimal integer as the rules have always read one: an optional sign, then at least one
/// digit, nothing else, within the range of a 64-bit integer.
std::optional<std::int64_t> decimal(std::string_view text);

/// The range of IPv4 values that a network of this address value and prefix length covers, as the rules
/// have always computed it: mask = all ones shifted left by 32 - prefix; a shift of 32 or more gives 0 (so
/// prefix 0 covers everything) and a prefix above 32 shifts right by prefix - 32. No shift is ever by 32 or
/// more bits, which C++ leaves undefined.
struct IPv4Range {
    std::uint32_t low;
    std::uint32_t high;
};
IPv4Range ipv4Range(std::uint32_t net, std::int64_t prefix);

} // namespace tw::addresstext
