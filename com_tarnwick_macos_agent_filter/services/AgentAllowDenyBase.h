#pragma once

// The daemon's allow and deny stores: the merged view of the built-in entries, the entries made on this
// device and the entries the management console pushed, kept in memory and written back (without the built-in
// ones) as the JSON list of rule rows under the store's key in the app-group suite.
//
// Merge rule: an entry goes into the map under its key, replacing what is there, unless the entry there was
// made on this device; a local entry is never replaced. The key of an entry is its type and its expression
// without one leading "*".
//
// Every change runs under the store's exclusive lock, so two console updates applied at once both land. A
// stored list that cannot be read is left as it is (and logged) rather than overwritten: it holds the user's
// entries, and the engine may still read them. Likewise a single row that cannot be read is skipped (and
// logged with the key and its index) while the other rows count, and it is written back as it was.

#include "platform/defaults/DefaultsSuite.h"
#include "shared/BlockItem.h"
#include "shared/CloudSettings.h"
#include "shared/Rule.h"
#include "shared/StoredList.h"

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tw {

class AgentAllowDenyBase {
public:
    using ItemState = std::unordered_map<RuleKey, BlockItem>;

    /// Makes the store and reloads it at once.
    AgentAllowDenyBase(std::shared_ptr<platform::DefaultsSuite> groupDefaults, std::string sharedDefaultsKey,
                       std::vector<std::string> defaultDomains, std::vector<std::string> defaultApps,
                       std::vector<std::string> defaultProcesses);
    virtual ~AgentAllowDenyBase() = default;

    /// Rebuilds the entries from the built-in lists and the stored list, then saves. True when that changed the
    /// stored list (it was missing, or held rows that merge into fewer or other ones).
    bool reload();
    /// The stored list's text; none when nothing is stored.
    std::optional<std::string> storedRulesString() const;
    /// The stored rows that can be read; none when nothing is stored, no row can be read or the list cannot be
    /// decoded (logged).
    std::optional<std::vector<Rule>> decodeStoredRules() const;

    /// Merges the console's entries; with removeManaged, the console's earlier entries go first. Then saves.
    void applyManaged(const std::vector<RuleResponse>& rules, bool removeManaged);
    /// Writes the local and managed entries under the store's key.
    void save();

    const std::string& sharedDefaultsKey() const { return m_sharedDefaultsKey; }
    const std::vector<std::string>& defaultDomains() const { return m_defaultDomains; }
    const std::vector<std::string>& defaultApps() const { return m_defaultApps; }
    const std::vector<std::string>& defaultProcesses() const { return m_defaultProcesses; }

    /// A copy of the merged entries.
    ItemState itemState() const;

private:
    StoredRuleRows readStored(bool quiet = false) const;
    static void merge(ItemState& map, BlockItem item);
    /// With m_mutex held exclusively. `justRead`: the list just read from the suite (the write is skipped when
    /// it holds the same rows); none: it is read again here. True when it wrote.
    bool saveLocked(const StoredRuleRows* justRead = nullptr);

    std::shared_ptr<platform::DefaultsSuite> m_groupDefaults;
    const std::string m_sharedDefaultsKey;
    const std::vector<std::string> m_defaultDomains;
    const std::vector<std::string> m_defaultApps;
    const std::vector<std::string> m_defaultProcesses;

    mutable std::shared_mutex m_mutex; // "com.agent.itemStateQueue"
    ItemState m_itemState;
};

class AgentDenyRules;

/// The allow list, "WhiteListPrefs", over the built-in allow domains (shared/DefaultRules.h).
class AgentAllowRules : public AgentAllowDenyBase {
public:
    AgentAllowRules(std::shared_ptr<platform::DefaultsSuite> groupDefaults, std::shared_ptr<AgentDenyRules> denyRules);

    static AgentAllowRules& shared();
    static void installShared(std::shared_ptr<AgentAllowRules> instance);

    const std::shared_ptr<AgentDenyRules>& denyRules() const { return m_denyRules; }

private:
    std::shared_ptr<AgentDenyRules> m_denyRules;
};

/// The deny list, "BlackListPrefs", over the built-in denied apps (shared/DefaultRules.h).
class AgentDenyRules : public AgentAllowDenyBase {
public:
    explicit AgentDenyRules(std::shared_ptr<platform::DefaultsSuite> groupDefaults);

    static AgentDenyRules& shared();
    static std::shared_ptr<AgentDenyRules> sharedPointer();
    static void installShared(std::shared_ptr<AgentDenyRules> instance);
};

} // namespace tw
