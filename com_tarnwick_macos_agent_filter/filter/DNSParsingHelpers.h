#pragma once

// Parsing of DNS messages inside captured frames: the transaction id and question name of a query, and the
// A and AAAA addresses of a response to a query we saw go out, each with the names it stands for. Every
// read is bounds-checked against the frame; malformed or truncated input ends the parse with nothing (or
// with the addresses found so far).
//
// An answer may lead from the asked name through aliases (CNAME records) to the addresses:
//   alias.example CNAME evil.example; evil.example A 198.51.100.9
// The address is then filed under every name of the chain up to its owner (alias.example and evil.example),
// so that a rule for any of them sees it. The chain follows at most kMaxChainNames names and ends at a name
// it has already passed (a loop); names are compared without regard to ASCII letter case. An address whose
// owner is not on the chain (a record of the additional section, or one past the bound) is filed under the
// whole chain.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tw {

/// Pending queries: transaction id text ("1A2B") to the question name.
using PendingQueries = std::unordered_map<std::string, std::string>;
/// An unchanging copy of the pending queries (absent: there is no pending map at all).
using PendingSnapshot = std::shared_ptr<const PendingQueries>;

/// One address of a response and the names it is filed under.
struct DNSAnswer {
    std::string address;
    std::string transactionId;
    /// The pending query's name, then the aliases that lead to the address, in chain order.
    std::vector<std::string> names;
};

class DNSParsingHelpers {
public:
    static constexpr std::size_t kHeaderLength = 12;
    /// The longest alias chain followed, the asked name included.
    static constexpr std::size_t kMaxChainNames = 8;

    /// Each byte as two upper-case hex digits.
    static std::vector<std::string> hexStrings(std::span<const std::uint8_t> bytes);

    /// The transaction id text and question name of a query whose message starts at `messageStart`.
    /// A message with the response bit set is not a query.
    static std::optional<std::pair<std::string, std::string>> parseQuery(std::span<const std::uint8_t> frame,
                                                                         std::size_t messageStart);

    /// Reads one (possibly compressed) name at `position`, which is left after the name's own bytes. A
    /// compression pointer followed twice while reading one name ends the read with nothing.
    static std::optional<std::string> readName(std::span<const std::uint8_t> frame, std::size_t& position,
                                               std::size_t messageStart);

    /// Steps over one encoded name without decoding it (a pointer is not followed).
    static bool skipName(std::size_t& position, std::size_t end, std::span<const std::uint8_t> frame);

    /// Every A and AAAA record of a response, in record order, with the names of its address; an AAAA record
    /// of an IPv4-mapped address (::ffff:a.b.c.d) gives that IPv4 address too, right after, with the same
    /// names, as a connection to it leaves the machine over IPv4. Only a message
    /// with the response bit set, whose id is pending and whose question name is the pending query's name
    /// (compared without regard to ASCII case) is read.
    static std::optional<std::vector<DNSAnswer>>
    parseResponse(std::span<const std::uint8_t> frame, std::size_t messageStart, const PendingSnapshot& pending);

    /// "2001:0db8:0000:…" form of 16 address bytes, as the name cache keeps IPv6 addresses.
    static std::string expandedIPv6Text(const std::uint8_t* bytes);
};

} // namespace tw
