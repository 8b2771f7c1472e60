/*
 * Rules enter one at a time through the setters or in bulk through addRules, and both ways
 * normalise the text before it is stored: hosts and suffixes with hostKey, patterns with
 * foldAsciiCase. lookup brings the asked name into the matching form by its own steps, so a change
 * on one side needs the same change on the other or entries stop being found. It reads the tables
 * one after another, so a lookup running beside addRules may see the new exact names and still the
 * old patterns. hostMatchesDomainList touches none of the tables and works on the caller's list
 * alone.
 */
#include "com_tarnwick_macos_agent_filter/filter/FilterRulesCheckService.h"

#include "com_tarnwick_macos_agent_filter/filter/HostText.h"

#include <memory>

namespace tw {

namespace {

void setIn(TableStore<HostTable>& store, std::string_view host, ThreatType type) {
    // Made before the update, so that only the insertion runs inside it.
    const std::string key = hosttext::hostKey(host);
    store.update([&](HostTable& t) { t.insert(key, type); });
}

void addTo(TableStore<HostTable>& store, const std::vector<std::pair<std::string, ThreatType>>& entries) {
    // A rebuild copies the whole table, which would be wasted work for an empty batch.
    if (entries.empty()) {
        return;
    }
    store.rebuild([&](const HostTable& current) {
        std::vector<std::string> keys;
        keys.reserve(entries.size());
        std::size_t textBytes = 0;
        for (const auto& [host, type] : entries) {
            keys.push_back(hosttext::hostKey(host));
            textBytes += keys.back().size();
        }
        auto next = std::make_unique<HostTable>();
        // Sizes are summed first so that the new table can be reserved in one step: 3 current
        // entries with 40 bytes of text and 2 new ones with 25 reserve 5 entries and 65 bytes. A
        // host present in both is counted twice, so this is an upper bound.
        std::size_t currentText = 0;
        current.forEach([&](std::string_view text, ThreatType) { currentText += text.size(); });
        next->reserve(current.size() + entries.size(), currentText + textBytes);
        current.forEach([&](std::string_view text, ThreatType type) { next->insert(text, type); });
        // The batch goes in after the current entries, so its category wins for a host already
        // listed. keys[i] belongs to entries[i].
        for (std::size_t i = 0; i < keys.size(); ++i) {
            next->insert(keys[i], entries[i].second);
        }
        next->shrinkToFit();
        return next;
    });
}

/// The host's first four characters are "w", "w", "w", "." and a fifth follows.
bool hasWebPrefix(std::string_view host) {
    if (hosttext::isSimple(host)) {
        return host.size() >= 5 && host.starts_with("www.");
    }
    // The views in chars point into this string, so it has to outlive them.
    const std::string composed = hosttext::nfc(host);
    const std::vector<std::string_view> chars = hosttext::characters(composed);
    return chars.size() >= 5 && chars[0] == "w" && chars[1] == "w" && chars[2] == "w" && chars[3] == ".";
}

} // namespace

void FilterRulesCheckService::setFilterList(std::string_view host, ThreatType type) {
    setIn(m_filterList, host, type);
}

void FilterRulesCheckService::setFilterWild(std::string_view host, ThreatType type) {
    setIn(m_filterWild, host, type);
}

void FilterRulesCheckService::setFilterCard(std::string_view host, ThreatType type) {
    // Patterns are folded but not put through hostKey, which is why lookup matches them against
    // the folded host and not the composed key.
    m_filterCard.update([&](PatternTable& t) { t.insert(hosttext::foldAsciiCase(host), type); });
}

void FilterRulesCheckService::addRules(const FilterRulesBatch& batch) {
    addTo(m_filterList, batch.filterList);
    addTo(m_filterWild, batch.filterWild);
    if (!batch.filterCard.empty()) {
        m_filterCard.rebuild([&](const PatternTable& current) {
            // Filed anew with the batch, so that every pattern's key is chosen knowing all the others.
            std::vector<std::pair<std::string, ThreatType>> all = current.entries();
            all.reserve(all.size() + batch.filterCard.size());
            for (const auto& [pattern, type] : batch.filterCard) {
                all.emplace_back(hosttext::foldAsciiCase(pattern), type);
            }
            auto next = std::make_unique<PatternTable>();
            next->insertAll(all);
            return next;
        });
    }
}

ThreatType FilterRulesCheckService::lookup(std::string_view asked) const {
    if (asked.empty()) {
        return ThreatType::None;
    }
    // The tables hold folded names and patterns.
    const hosttext::FoldedHost folded(asked);
    const std::string_view host = folded.view();
    // Declared outside the branch because key may view it until the end of the function.
    std::string composedStore;
    std::string_view key = host;
    if (!hosttext::isAscii(host)) {
        composedStore = hosttext::nfc(host);
        key = composedStore;
    }

    const auto exact = m_filterList.read([&](const HostTable& t) { return t.find(key); });
    // A stored None does not end the search: with None for "a.example.com" and a category for
    // ".example.com", the name still gets the suffix's category.
    if (exact && *exact != ThreatType::None) {
        return *exact;
    }

    const auto pattern = m_filterCard.read([&](const PatternTable& t) { return t.match(host); });
    if (pattern && *pattern != ThreatType::None) {
        return *pattern;
    }

    if (hasWebPrefix(host)) {
        return ThreatType::None;
    }

    // The suffix key runs from the first dot character to the end.
    std::size_t dot = std::string_view::npos;
    if (hosttext::isSimple(key)) {
        dot = key.find('.');
    } else {
        for (std::string_view c : hosttext::characters(key)) {
            if (c == ".") {
                // The character is a view into key, so the pointer difference is its byte offset,
                // as substr needs.
                dot = static_cast<std::size_t>(c.data() - key.data());
                break;
            }
        }
    }
    if (dot == std::string_view::npos) {
        return ThreatType::None;
    }
    // One suffix is tried, dot included: "a.b.example.com" looks up ".b.example.com" and never
    // ".example.com", while "b.example.com" does find the latter.
    const std::string_view suffix = key.substr(dot);
    const auto wild = m_filterWild.read([&](const HostTable& t) { return t.find(suffix); });
    return wild.value_or(ThreatType::None);
}

FilterRulesCheckService::Footprint FilterRulesCheckService::footprint() const {
    // Each table is read separately, so under concurrent changes the figures may belong to
    // different moments.
    Footprint f;
    m_filterList.read([&](const HostTable& t) {
        f.filterListEntries = t.size();
        f.filterListBytes = t.memoryBytes();
        return 0;
    });
    m_filterWild.read([&](const HostTable& t) {
        f.filterWildEntries = t.size();
        f.filterWildBytes = t.memoryBytes();
        return 0;
    });
    m_filterCard.read([&](const PatternTable& t) {
        f.filterCardEntries = t.size();
        f.filterCardBytes = t.memoryBytes();
        return 0;
    });
    return f;
}

bool hostMatchesDomainList(std::string_view host, const std::vector<std::string>& list) {
    if (host.empty() || list.empty()) {
        return false;
    }
    const hosttext::FoldedHost folded(host);
    for (const std::string& entry : list) {
        if (entry.empty()) {
            continue;
        }
        // Entries arrive as the caller holds them and are folded on every call, so the cost grows
        // with the list.
        const hosttext::FoldedHost key(entry);
        if (hosttext::equalText(key.view(), folded.view()) || hosttext::hasSuffixText(folded.view(), key.view())) {
            return true;
        }
    }
    return false;
}

} // namespace tw
