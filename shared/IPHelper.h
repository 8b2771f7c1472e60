#pragma once

// Address helpers: turn the address texts of allow and deny lists, rules files and flows into the forms that
// the matching code compares. Every operation is a pure function of its arguments: no state, no logging, safe
// from any thread.
//
// No operation trims white space, and a text holding a NUL character is never an address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class IPHelper {
public:
    IPHelper() = delete;

    /// The canonical IPv6 text: eight groups of four lower-case hex digits joined by ":" (39 characters), no
    /// "::" compression and no embedded IPv4 form. Nothing when the text is not an IPv6 address (a dotted
    /// IPv4 text and a text with a zone suffix such as "%en0" are not).
    static std::optional<std::string> expandIPv6(std::string_view text);

    /// One list entry in matching form: an IPv6 address becomes its canonical text; a network "a.b.c.d/n"
    /// with n from 0 to 32 becomes its canonical network text (octets without leading zeros, host bits
    /// cleared: "010.1.2.77/24" gives "10.1.2.0/24"), and an IPv6 network "x/n" with n from 0 to 128 the
    /// same (canonical IPv6 text of the network, "/" and the length without leading zeros); anything else
    /// comes back unchanged. The matching code holds an address against such a network by its prefix.
    /// An IPv4-mapped address ("::ffff:192.0.2.7") becomes the IPv4 address it maps ("192.0.2.7"), and a
    /// network of at least /96 inside ::ffff:0:0/96 the IPv4 network ("::ffff:10.0.0.0/104" gives
    /// "10.0.0.0/8"): a connection to such an address leaves the machine over IPv4.
    static std::string normalizeEntry(std::string_view entry);

    /// A network entry as normalizeEntry writes it (or as the user wrote it): the address bytes (4 for IPv4,
    /// 16 for IPv6, network order) and the prefix length. Nothing for any other text, a length above the
    /// family's width included.
    struct Network {
        std::vector<unsigned char> bytes;
        int prefix = 0;
    };
    static std::optional<Network> parseNetwork(std::string_view entry);

    /// Whether the address (dotted IPv4, or any IPv6 text) lies in the network; an address of the other
    /// family never does.
    static bool networkContains(const Network& network, std::string_view address);

    /// Every entry through normalizeEntry, same length and order.
    static std::vector<std::string> normalizeEntries(const std::vector<std::string>& entries);

    /// a·2^24 + b·2^16 + c·2^8 + d for the text "a.b.c.d". The text must be four runs of decimal digits
    /// joined by single dots and the sum must fit in 32 bits; single parts are not range-checked
    /// ("1.2.3.300" gives 1·2^24 + 2·2^16 + 3·2^8 + 300). Nothing for any other text.
    static std::optional<std::int64_t> ipv4ToInteger(std::string_view text);

    /// Whether the address is treated as local (never blocked, never looked up abroad): for a dotted IPv4
    /// text 10/8, 172.16/12, 192.168/16, 224/8 and the link-local 169.254/16; for any other text, a first
    /// character "f" and a second one of "c", "d", "e", "f" in either case (IPv6 unique-local, link-local,
    /// site-local and multicast, judged by the text).
    static bool isLocalAddress(std::string_view text);

    /// Whether the dotted IPv4 address lies in network/prefix. False for a prefix outside 0-32 and for texts
    /// that ipv4ToInteger refuses. The network's own host bits do not matter.
    static bool isIPv4InSubnet(std::string_view address, std::string_view network, int prefix);

    /// Whether the IPv6 address lies in network/prefix. False when either text is no IPv6 address or the
    /// prefix is outside 0-128.
    static bool isIPv6InSubnet(std::string_view address, std::string_view network, int prefix);

    /// Whole-text test for a dotted IPv4 address: four octets of one to three digits, each at most 255,
    /// leading zeros allowed ("010.001.0.00" matches).
    static bool matchesIPv4Address(std::string_view text);

    /// Whole-text test for a dotted IPv4 range: an address as matchesIPv4Address, "/" and a mask of one
    /// digit or of two digits whose first is 0-3 (so /0 to /39, and /07, are accepted).
    static bool matchesIPv4Range(std::string_view text);
};

} // namespace tw
