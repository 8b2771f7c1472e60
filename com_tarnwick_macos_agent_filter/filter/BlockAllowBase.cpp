/*
 * Sorts the address entries of a rules file into the three tables and answers whether, and with
 * which type, an entry holds a flow's address. Both ways of adding go through parse, so one entry
 * or a whole list is read by the same rules. An IPv4 network goes into two tables, the text table
 * and the octet table, and find tries them in that order; IPv6 has a table of its own. Each table
 * is changed and read on its own, so a lookup made during a load may see one table already new and
 * another still old.
 */
#include "com_tarnwick_macos_agent_filter/filter/BlockAllowBase.h"

#include <memory>
#include <optional>

namespace tw {

namespace {

/// One entry in the form it is stored in.
struct ParsedEntry {
    enum class Kind { ipv4Network, ipv6, none } kind = Kind::none;
    addresstext::IPv4Network v4;
    addresstext::IPv6Bytes v6{};
    int v6Prefix = 128;
};

// The order of the tests matters: the IPv4 network form is tried first, so a slash met later can
// only belong to an IPv6 network or to text that is dropped. "2001:db8::/32" gives kind ipv6 with
// prefix 32, "2001:db8::/129" gives ipv6 with prefix -1, and text without a slash must be a whole
// IPv6 address.
ParsedEntry parse(std::string_view entry) {
    ParsedEntry out;
    if (const auto network = addresstext::ipv4Network(entry)) {
        // The form allows lengths up to 39; one above 32 names no network.
        if (network->prefix > 32) {
            return out;
        }
        out.kind = ParsedEntry::Kind::ipv4Network;
        out.v4 = *network;
        return out;
    }
    const std::size_t slash = entry.find('/');
    if (slash != std::string_view::npos) {
        const auto address = addresstext::ipv6(entry.substr(0, slash));
        if (!address) {
            return out;
        }
        out.kind = ParsedEntry::Kind::ipv6;
        out.v6 = *address;
        // A prefix that is no decimal number, or is outside 0-128, never matches.
        const auto length = addresstext::decimal(entry.substr(slash + 1));
        out.v6Prefix = length && *length >= 0 && *length <= 128 ? static_cast<int>(*length) : -1;
        return out;
    }
    if (const auto address = addresstext::ipv6(entry)) {
        out.kind = ParsedEntry::Kind::ipv6;
        out.v6 = *address;
        out.v6Prefix = 128;
    }
    return out;
}

} // namespace

void BlockAllowBase::addIPEntry(std::string_view entry, ThreatType type) {
    const ParsedEntry parsed = parse(entry);
    switch (parsed.kind) {
    case ParsedEntry::Kind::ipv4Network:
        m_octetDict.update([&](OctetTable& t) { t.append(parsed.v4.value, parsed.v4.prefix, type); });
        m_subnet4Dict.update([&](HostTable& t) { t.insert(parsed.v4.address, type); });
        break;
    case ParsedEntry::Kind::ipv6:
        m_subnet6Dict.update([&](IPv6Table& t) { t.insert(entry, parsed.v6, parsed.v6Prefix, type); });
        break;
    case ParsedEntry::Kind::none:
        break;
    }
}

void BlockAllowBase::addIPEntries(const std::vector<std::pair<std::string, ThreatType>>& entries) {
    // The index leads back to the type and the original text in entries, which must stay unchanged
    // until both rebuilds are done.
    std::vector<std::pair<ParsedEntry, std::size_t>> v4;
    std::vector<std::pair<ParsedEntry, std::size_t>> v6;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ParsedEntry parsed = parse(entries[i].first);
        if (parsed.kind == ParsedEntry::Kind::ipv4Network) {
            v4.emplace_back(parsed, i);
        } else if (parsed.kind == ParsedEntry::Kind::ipv6) {
            v6.emplace_back(parsed, i);
        }
    }
    if (!v4.empty()) {
        m_octetDict.rebuild([&](const OctetTable& current) {
            auto next = std::make_unique<OctetTable>(current);
            for (const auto& [parsed, i] : v4) {
                next->append(parsed.v4.value, parsed.v4.prefix, entries[i].second, false);
            }
            // The appends above pass false and leave the index to this one call; it must run
            // before the table is handed over for lookups.
            next->reindex();
            return next;
        });
        m_subnet4Dict.rebuild([&](const HostTable& current) {
            auto next = std::make_unique<HostTable>();
            next->reserve(current.size() + v4.size(), (current.size() + v4.size()) * 15);
            // The current entries go in before the new ones, so that an address listed again ends
            // with its new type.
            current.forEach([&](std::string_view text, ThreatType type) { next->insert(text, type); });
            for (const auto& [parsed, i] : v4) {
                next->insert(parsed.v4.address, entries[i].second);
            }
            next->shrinkToFit();
            return next;
        });
    }
    if (!v6.empty()) {
        m_subnet6Dict.rebuild([&](const IPv6Table& current) {
            auto next = std::make_unique<IPv6Table>(current);
            for (const auto& [parsed, i] : v6) {
                next->insert(entries[i].first, parsed.v6, parsed.v6Prefix, entries[i].second);
            }
            return next;
        });
    }
}

// The forms differ only for an exact text match of type None. The allowed form takes it as a hit,
// since the allow file's entries have that type; the blocked form goes on to the octet table,
// where a covering network may give another type. Text that is no address gives nullopt.
std::optional<ThreatType> BlockAllowBase::find(std::string_view ip, Form form) const {
    if (const auto address = addresstext::dottedIPv4(ip)) {
        const auto exact = m_subnet4Dict.read([&](const HostTable& t) { return t.find(ip); });
        if (exact && (form == Form::allowed || *exact != ThreatType::None)) {
            return exact;
        }
        return m_octetDict.read([&](const OctetTable& t) { return t.find(*address); });
    }
    const auto address = addresstext::ipv6(ip);
    if (!address) {
        return std::nullopt;
    }
    return m_subnet6Dict.read([&](const IPv6Table& t) { return t.find(*address); });
}

ThreatType BlockAllowBase::lookupAddress(std::string_view ip) const {
    return find(ip, Form::blocked).value_or(ThreatType::None);
}

bool BlockAllowBase::containsAddress(std::string_view ip) const {
    return find(ip, Form::allowed).has_value();
}

BlockAllowBase::Footprint BlockAllowBase::footprint() const {
    Footprint f;
    m_subnet4Dict.read([&](const HostTable& t) {
        f.subnet4Entries = t.size();
        f.subnet4Bytes = t.memoryBytes();
        return 0;
    });
    m_octetDict.read([&](const OctetTable& t) {
        f.octetEntries = t.size();
        f.octetBytes = t.memoryBytes();
        return 0;
    });
    m_subnet6Dict.read([&](const IPv6Table& t) {
        f.subnet6Entries = t.size();
        f.subnet6Bytes = t.memoryBytes();
        return 0;
    });
    return f;
}

} // namespace tw
