#pragma once

// Parsing of DNS messages inside captured frames: the transaction id and question name of a query, and the
// A and AAAA addresses of a response to a query we saw go out. Every read is bounds-checked against the
// frame; malformed or truncated input ends the parse with nothing (or with the addresses found so far).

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

class DNSParsingHelpers {
public:
    static constexpr std::size_t kHeaderLength = 12;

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

    /// The (address text, transaction id text) pairs of every A and AAAA record of a response. Only a
    /// message with the response bit set, whose id is pending and whose question name is the pending
    /// query's name (compared without regard to ASCII case) is read.
    static std::optional<std::vector<std::pair<std::string, std::string>>>
    parseResponse(std::span<const std::uint8_t> frame, std::size_t messageStart, const PendingSnapshot& pending);

    /// "2001:0db8:0000:…" form of 16 address bytes, as the name cache keeps IPv6 addresses.
    static std::string expandedIPv6Text(const std::uint8_t* bytes);
};

} // namespace tw
