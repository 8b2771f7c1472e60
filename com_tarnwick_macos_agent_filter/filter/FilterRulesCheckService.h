#pragma once

// The host names that the filters rules file lists per threat category, in three tables: exact names,
// wildcard patterns and dot-suffixes (".example.com"), each behind its own lock, and the answer for one
// host name: which category, if any, it belongs to. Names and patterns are kept, and hosts looked up, with
// their ASCII letters folded to lower case (DNS names are case-insensitive).

#include "com_tarnwick_macos_agent_filter/filter/HostTable.h"
#include "com_tarnwick_macos_agent_filter/filter/PatternTable.h"
#include "com_tarnwick_macos_agent_filter/filter/TableStore.h"
#include "shared/ThreatType.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw {

/// Entries for the three tables, collected by the rules loader and added in one go.
struct FilterRulesBatch {
    /// Exact host names.
    std::vector<std::pair<std::string, ThreatType>> filterList;
    /// Suffix keys, each beginning with a dot.
    std::vector<std::pair<std::string, ThreatType>> filterWild;
    /// Wildcard patterns with "*" and "?".
    std::vector<std::pair<std::string, ThreatType>> filterCard;
};

class FilterRulesCheckService {
public:
    /// Memory held by the three tables.
    struct Footprint {
        std::size_t filterListEntries = 0;
        std::size_t filterListBytes = 0;
        std::size_t filterWildEntries = 0;
        std::size_t filterWildBytes = 0;
        std::size_t filterCardEntries = 0;
        std::size_t filterCardBytes = 0;
    };

    /// Store one entry (insert or replace). For a few entries; a whole rules file goes through addRules.
    void setFilterList(std::string_view host, ThreatType type);
    void setFilterWild(std::string_view host, ThreatType type);
    void setFilterCard(std::string_view host, ThreatType type);

    /// Adds a whole batch: each table is rebuilt off to the side with the batch added (a later entry for the
    /// same host replaces the earlier one; nothing is removed) and swapped in.
    void addRules(const FilterRulesBatch& batch);

    /// The category of the host: exact name, then the patterns, then (unless the host starts with "www.")
    /// the suffix from its first dot on. None when nothing matches.
    ThreatType lookup(std::string_view host) const;

    Footprint footprint() const;

private:
    TableStore<HostTable> m_filterList;
    TableStore<HostTable> m_filterWild;
    TableStore<PatternTable> m_filterCard;
};

/// Whether the host equals an entry of the list or ends with one (a plain suffix of the text, with no dot
/// boundary: example.com matches badexample.com), ASCII letter case aside. Empty entries are passed over:
/// they would match every host. False for an empty host or an empty list.
bool hostMatchesDomainList(std::string_view host, const std::vector<std::string>& list);

} // namespace tw
