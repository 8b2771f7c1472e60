// Rules-file entries and flow texts against the engine's tables: the input is split at newlines into
// entries (patterns, host names, address entries) and probes. Nothing may crash or hang, and the pattern
// index must answer as testing every pattern in order does.

#include "com_tarnwick_macos_agent_filter/filter/BlockAllowBase.h"
#include "com_tarnwick_macos_agent_filter/filter/FilterRulesCheckService.h"
#include "com_tarnwick_macos_agent_filter/filter/HostText.h"
#include "com_tarnwick_macos_agent_filter/filter/PatternTable.h"
#include "com_tarnwick_macos_agent_filter/filter/WildcardMatching.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tw;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= input.size() && lines.size() < 64;) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        lines.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    const std::size_t half = lines.size() / 2;

    PatternTable patterns;
    FilterRulesCheckService rules;
    BlockAllowBase addresses;
    std::vector<std::pair<std::string, ThreatType>> inOrder;
    for (std::size_t i = 0; i < half; ++i) {
        const auto type = static_cast<ThreatType>(1 + i % 29);
        const std::string& entry = lines[i];
        patterns.insert(entry, type);
        // Patterns that are the same characters are one pattern; a later one only changes its type.
        const std::string key = hosttext::comparisonKey(entry);
        const auto known = std::find_if(inOrder.begin(), inOrder.end(), [&](const auto& e) { return e.first == key; });
        if (known != inOrder.end()) {
            known->second = type;
        } else if (!entry.empty()) {
            inOrder.emplace_back(key, type);
        }
        rules.setFilterList(entry, type);
        rules.setFilterWild(entry, type);
        rules.setFilterCard(entry, type);
        addresses.addIPEntry(entry, type);
    }
    for (std::size_t i = half; i < lines.size(); ++i) {
        const std::string& probe = lines[i];
        // Long texts against many stars stay cheap; the reference walk below is bounded by the input size.
        std::optional<ThreatType> want;
        for (const auto& [p, type] : inOrder) {
            if (WildcardMatching::matches(p, probe)) {
                want = type;
                break;
            }
        }
        if (patterns.match(probe) != want) {
            std::abort();
        }
        (void)rules.lookup(probe);
        (void)addresses.lookupAddress(probe);
        (void)addresses.containsAddress(probe);
        (void)hostMatchesDomainList(probe, lines);
    }
    return 0;
}
