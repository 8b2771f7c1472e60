/*
 * Folds built-in lists and stored rows into one map of entries, and turns the map's local and
 * managed entries back into JSON rows. Reloading, applying console rules and saving each take the
 * mutex exclusively before they call the shared write step, which takes no lock itself. The raw
 * and decoded reads of the stored list bypass both the map and the mutex. The two classes at the
 * end choose only the storage key and the built-in lists.
 */
#include "com_tarnwick_macos_agent_filter/services/AgentAllowDenyBase.h"

#include "platform/oslog/OSLog.h"
#include "shared/DefaultRules.h"
#include "shared/StoredList.h"

#include <algorithm>
#include <tuple>

namespace tw {

// With a null suite the store still works in memory: it holds the built-in entries and whatever is
// applied later, and writes nothing.
AgentAllowDenyBase::AgentAllowDenyBase(std::shared_ptr<platform::DefaultsSuite> groupDefaults,
                                       std::string sharedDefaultsKey, std::vector<std::string> defaultDomains,
                                       std::vector<std::string> defaultApps, std::vector<std::string> defaultProcesses)
    : m_groupDefaults(std::move(groupDefaults)), m_sharedDefaultsKey(std::move(sharedDefaultsKey)),
      m_defaultDomains(std::move(defaultDomains)), m_defaultApps(std::move(defaultApps)),
      m_defaultProcesses(std::move(defaultProcesses)) {
    reload();
}

// The order of calls decides ties. A local row after a managed one with the same key replaces it,
// and a managed row after a local one is dropped. Of two local rows the first stays, of two
// managed rows the last.
void AgentAllowDenyBase::merge(ItemState& map, BlockItem item) {
    auto key = item.listKey();
    auto it = map.find(key);
    if (it != map.end() && it->second.source == RuleSource::localSetting) return;
    map.insert_or_assign(std::move(key), std::move(item));
}

bool AgentAllowDenyBase::reload() {
    ItemState map;
    const std::pair<const std::vector<std::string>*, RuleType> builtIns[] = {
        {&m_defaultDomains, RuleType::domain}, {&m_defaultApps, RuleType::ios}, {&m_defaultProcesses, RuleType::macos}};
    for (const auto& [list, type] : builtIns) {
        for (const auto& expression : *list) {
            BlockItem item;
            item.source = RuleSource::defaultItem;
            item.type = type;
            item.expression = expression;
            merge(map, std::move(item));
        }
    }

    // The lock spans the read, the swap and the write. If it were taken after the read, a console
    // update landing in between would be overwritten by the older rows.
    std::unique_lock lock(m_mutex);
    const StoredRuleRows stored = readStored();
    for (const auto& row : stored.rules) {
        BlockItem item;
        item.source = row.managed ? RuleSource::managedSetting : RuleSource::localSetting;
        item.type = ruleTypeOrUnspecified(row.type);
        item.expression = row.domain;
        item.title = row.title;
        merge(map, std::move(item)); // a stored entry replaces a built-in one with the same key
    }
    m_itemState = std::move(map);
    // A reload after the app replaced the suite usually finds the list it would write: nothing to write then.
    return saveLocked(&stored);
}

std::optional<std::string> AgentAllowDenyBase::storedRulesString() const {
    if (!m_groupDefaults) return std::nullopt;
    return m_groupDefaults->string(m_sharedDefaultsKey);
}

// Quiet drops only the log lines, not the result, so a save that reads the list again does not
// report each bad row once more.
StoredRuleRows AgentAllowDenyBase::readStored(bool quiet) const {
    StoredRuleRows stored =
        readStoredRuleRows(m_groupDefaults ? m_groupDefaults->object(m_sharedDefaultsKey) : std::nullopt);
    if (quiet) return stored;
    const auto& log = oslog::defaultLog();
    if (stored.state == StoredList::State::absent)
        log.error("Error: No JSON Settings String returned under %{public}@", m_sharedDefaultsKey);
    if (stored.state == StoredList::State::unreadable)
        log.error("Error decoding agent allow json under %{public}@: %@", m_sharedDefaultsKey, stored.error);
    for (const auto& row : stored.unreadable) {
        log.error("Agent: => Row %ld of %{public}@ cannot be read (%{public}@): not applied, kept as stored",
                  static_cast<long>(row.index), m_sharedDefaultsKey, row.why);
    }
    return stored;
}

// These are the rows as stored, before any merge: built-in entries are missing and two rows may
// share a key.
std::optional<std::vector<Rule>> AgentAllowDenyBase::decodeStoredRules() const {
    auto stored = readStored();
    if (stored.rules.empty()) return std::nullopt;
    return std::move(stored.rules);
}

void AgentAllowDenyBase::applyManaged(const std::vector<RuleResponse>& rules, bool removeManaged) {
    // Exclusive: two syncs applying at once must both land, not overwrite each other's result.
    std::unique_lock lock(m_mutex);
    ItemState map = m_itemState;
    // With managed A and B and local C held, applying only B leaves B and C. Without the removal,
    // A would stay.
    if (removeManaged) {
        std::erase_if(map, [](const auto& entry) { return entry.second.source == RuleSource::managedSetting; });
    }
    for (const auto& rule : rules) {
        BlockItem item;
        item.source = RuleSource::managedSetting;
        item.type = ruleTypeOrUnspecified(rule.type);
        item.expression = rule.expression;
        item.title = rule.title.value_or(std::string());
        merge(map, std::move(item));
    }
    m_itemState = std::move(map);
    saveLocked();
}

void AgentAllowDenyBase::save() {
    std::unique_lock lock(m_mutex);
    saveLocked();
}

bool AgentAllowDenyBase::saveLocked(const StoredRuleRows* justRead) {
    if (!m_groupDefaults) return false;
    StoredRuleRows reread;
    // The map has no trace of rows that could not be read, so they must be fetched again here or
    // the write below would drop them.
    if (!justRead) reread = readStored(true);
    const StoredRuleRows& stored = justRead ? *justRead : reread;
    if (stored.state == StoredList::State::unreadable) {
        // The stored list holds the user's entries in a form we cannot read; writing ours would lose them.
        oslog::defaultLog().error("Agent: => Keeping the stored list under %{public}@: it cannot be read",
                                  m_sharedDefaultsKey);
        return false;
    }
    std::vector<Rule> rows;
    for (const auto& [key, item] : m_itemState) {
        // A built-in entry written here would carry managed = false and come back on the next
        // reload as a local one, which no console rule could replace.
        if (item.source == RuleSource::defaultItem) continue;
        Rule row;
        row.domain = item.expression;
        row.type = std::string(rawValue(item.type));
        row.managed = item.source == RuleSource::managedSetting;
        row.title = item.title;
        rows.push_back(std::move(row));
    }
    // An absent list does not stop here even when there are no rows, so a reload still writes one
    // under the key.
    if (justRead && stored.state == StoredList::State::readable && sameRuleRows(rows, stored.rules)) return false;
    // The rows always turn into JSON text (texts that are not UTF-8 are repaired, never refused); what can
    // fail is the write, which leaves the previous list in the suite. Rows we could not read go back as they
    // were: they are the user's, and a later version may read them.
    std::string text = encodeList(rows);
    // The rows are spliced in before the closing bracket: "[a]" becomes "[a", then "[a,u", then
    // "[a,u]". An empty "[]" shrinks to "[", whose size of 1 suppresses the comma, giving "[u]".
    if (!stored.unreadable.empty() && text.ends_with(']')) {
        text.pop_back();
        for (const auto& row : stored.unreadable) {
            if (text.size() > 1) text += ',';
            text += row.row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        text += ']';
    }
    // After a failed write the map keeps the new entries, and the next save tries the whole list
    // again.
    if (!m_groupDefaults->set(m_sharedDefaultsKey, text)) {
        oslog::defaultLog().error("Agent: => Failed to store the list under %{public}@", m_sharedDefaultsKey);
        return false;
    }
    return true;
}

AgentAllowDenyBase::ItemState AgentAllowDenyBase::itemState() const {
    std::shared_lock lock(m_mutex);
    return m_itemState;
}

// The base constructor has already reloaded the list before the deny rules are set, so reloading
// must not depend on them.
AgentAllowRules::AgentAllowRules(std::shared_ptr<platform::DefaultsSuite> groupDefaults,
                                 std::shared_ptr<AgentDenyRules> denyRules)
    : AgentAllowDenyBase(std::move(groupDefaults), "WhiteListPrefs", defaultAllowDomains(), {}, {}),
      m_denyRules(std::move(denyRules)) {}

AgentDenyRules::AgentDenyRules(std::shared_ptr<platform::DefaultsSuite> groupDefaults)
    : AgentAllowDenyBase(std::move(groupDefaults), "BlackListPrefs", {}, defaultDenyApps(), {}) {}

} // namespace tw
