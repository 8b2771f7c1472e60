#pragma once

// The user's lists of one settings snapshot, indexed for the flow path: the exact lists as hash sets, the
// wildcard lists as a trie of reversed entries (a host is walked once from its end), the process deny
// list as a trie walked from each position of the name. The answers are exactly those of walking the
// lists in order (ListMatching.h); texts that are not plain ASCII take that walk.
//
// Host names and the domain entries are matched with their ASCII letters folded to lower case (the stored
// entries keep the case the user typed); process names are matched as they are.
//
// A snapshot never changes, so its index is built once, on the first flow that sees it
// (UserListsSource), and shared by every later flow until the next reload.

#include "com_tarnwick_macos_agent_filter/filter/AddressTables.h"
#include "com_tarnwick_macos_agent_filter/filter/AgentSettingsSource.h"
#include "com_tarnwick_macos_agent_filter/filter/HostTable.h"
#include "com_tarnwick_macos_agent_filter/filter/LazyProcess.h"
#include "com_tarnwick_macos_agent_filter/filter/ListMatching.h"
#include "shared/IPHelper.h"

#include <array>
#include <unordered_set>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class UserLists {
public:
    explicit UserLists(std::shared_ptr<const AgentDefaultsSnapshot> settings);

    const AgentDefaultsSnapshot& settings() const { return *m_settings; }
    const AgentDefaultsSnapshot* source() const { return m_settings.get(); }

    /// domainWhiteList / domainBlackList holds the text.
    bool allowListHolds(std::string_view text) const { return m_allow.holds(text); }
    bool denyListHolds(std::string_view text) const { return m_deny.holds(text); }
    /// The address form of the same lists (the address itself, a network entry holding it, or its /24 as
    /// "a.b.c.").
    AddressListMatch allowListHoldsAddress(std::string_view ip) const { return m_allow.holdsAddress(ip); }
    AddressListMatch denyListHoldsAddress(std::string_view ip) const { return m_deny.holdsAddress(ip); }
    /// hostMatchesDomainList against wildcardDomainWhiteList / wildcardDomainBlackList.
    bool allowWildcardMatches(std::string_view host) const { return m_allowSuffixes.matches(host); }
    bool denyWildcardMatches(std::string_view host) const { return m_denySuffixes.matches(host); }
    /// A non-empty entry of processBlackList occurs in the name.
    bool processDenied(std::string_view name) const { return m_processDeny.occursIn(name); }
    /// The same for a flow's process, found only when the list has an entry that could occur in a name.
    bool processDenied(LazyProcess& process) const {
        return !m_processDeny.empty() && m_processDeny.occursIn(process.nameOrEmpty());
    }

private:
    /// A small trie over bytes.
    class Trie {
    public:
        void add(std::string_view bytes, bool reversed);
        /// Walks from `from` forwards (or backwards), true when a whole entry was passed.
        bool walk(std::string_view text, std::size_t from, bool backwards) const;
        bool empty() const { return m_terminal.size() <= 1; }

    private:
        std::uint32_t child(std::uint32_t node, unsigned char c) const;
        std::uint32_t addChild(std::uint32_t node, unsigned char c);
        void grow();
        struct Edge {
            std::uint64_t key = 0; // (node << 8 | byte) + 1; 0 marks an empty slot
            std::uint32_t child = 0;
        };
        std::vector<Edge> m_edges = std::vector<Edge>(16);
        std::size_t m_edgeCount = 0;
        std::vector<bool> m_terminal = std::vector<bool>(1, false);
    };

    class ExactList {
    public:
        explicit ExactList(const std::vector<std::string>& list);
        bool holds(std::string_view text) const;
        AddressListMatch holdsAddress(std::string_view ip) const;

    private:
        bool ipv4NetworksHold(std::uint32_t address) const;
        bool ipv6NetworksHold(std::string_view ip) const;

        const std::vector<std::string>& m_list;
        HostTable m_keys;
        std::vector<std::string> m_tooLong; // keys the table cannot hold, compared one by one
        // IPv4 network entries by prefix length (the network's value, host bits cleared), and which lengths
        // occur: an address is looked up once per length the list uses.
        std::array<std::unordered_set<std::uint32_t>, 33> m_ipv4Networks;
        std::uint64_t m_ipv4Lengths = 0;
        // IPv6 network entries: an address is parsed once and looked up once per prefix length in use.
        IPv6Table m_ipv6Networks;
    };

    class SuffixList {
    public:
        explicit SuffixList(const std::vector<std::string>& list);
        bool matches(std::string_view host) const;

    private:
        const std::vector<std::string>& m_list;
        Trie m_reversed;                    // the ASCII entries
        std::vector<std::string> m_unicode; // the others, walked in order
    };

    class SubstringList {
    public:
        explicit SubstringList(const std::vector<std::string>& list);
        bool occursIn(std::string_view name) const;
        bool empty() const { return m_entries.empty() && m_unicode.empty(); }

    private:
        const std::vector<std::string>& m_list;
        Trie m_entries;
        std::vector<std::string> m_unicode;
    };

    std::shared_ptr<const AgentDefaultsSnapshot> m_settings;
    ExactList m_allow;
    ExactList m_deny;
    SuffixList m_allowSuffixes;
    SuffixList m_denySuffixes;
    SubstringList m_processDeny;
};

/// The indexed lists of the current snapshot, rebuilt when the snapshot changes.
class UserListsSource {
public:
    explicit UserListsSource(AgentSettingsSource settings) : m_settings(std::move(settings)) {}
    std::shared_ptr<const UserLists> current() const;

private:
    AgentSettingsSource m_settings;
    // A plain mutex rather than std::atomic<std::shared_ptr>: held only to copy a pointer, and understood
    // by the thread sanitizer.
    mutable std::mutex m_mutex;
    mutable std::shared_ptr<const UserLists> m_cache;
};

} // namespace tw
