#pragma once

// The app's allow and deny lists. A list holds the built-in entries, the entries the user added and the
// entries the management console sent, merged under their list key (type and expression without one leading
// "*"): an entry the user added is never replaced, any other entry is replaced by a later one with the same
// key. The entries that are not built in are written to the app-group suite as one JSON array of rule rows
// {"domain", "type", "managed", "title"} under the list's key, where the daemon reads them once the app has
// pushed its suite.
//
// A store lives on the main thread and is called only there. A change is published at once and written by the
// app's suite writer, in the order the changes were made.

#include "platform/defaults/DefaultsSuite.h"
#include "shared/BlockItem.h"
#include "shared/CloudSettings.h"
#include "shared/Rule.h"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tw::app {

using RuleItemState = std::unordered_map<RuleKey, BlockItem>;

class RulesBase : public QObject {
    Q_OBJECT
    /// Every entry of the list, built-in ones included, by list key.
    Q_PROPERTY(tw::app::RuleItemState itemState READ itemState NOTIFY itemStateChanged)

public:
    ~RulesBase() override;

    /// The suite key of the list.
    virtual std::string sharedDefaultsKey() const = 0;

    const std::vector<std::string>& defaultDomains() const { return m_defaultDomains; }
    const std::vector<std::string>& defaultApps() const { return m_defaultApps; }
    const std::vector<std::string>& defaultProcesses() const { return m_defaultProcesses; }
    const RuleItemState& itemState() const { return m_itemState; }

    /// Rebuilds the list from the built-in entries and the stored rows, then stores it. A stored text that
    /// cannot be read is logged and left in the suite until the list next changes: it may hold the user's
    /// entries, and the daemon keeps its own copy of them. A single row that cannot be read is logged with the
    /// key and its index, left out of the list and written back as it was. While writes of the list are on their
    /// way, the rebuild waits until the last of them is made.
    Q_INVOKABLE void load();
    /// Adds an entry of the user's (an entry of the user's with the same key stays as it is) and stores.
    void addRule(RuleType type, const QString& expression, const QString& title);
    /// Removes an entry the user added and stores; built-in and managed entries cannot be removed
    /// ("Cannot delete rule").
    void removeRule(RuleType type, const QString& expression);
    /// Removes the entries the user added among `expressions` (all of `type`) and stores once; any other is left
    /// as removeRule leaves it. The number removed.
    int removeRules(RuleType type, const QStringList& expressions);
    /// Whether the entry under (type, expression exactly as given) is one the user added.
    bool isLocalItem(RuleType type, const QString& expression) const;
    /// Whether the list holds a user or managed entry under (type, expression); for domains one leading "*"
    /// is ignored, and so is the letter case of ASCII names. Built-in entries never count.
    bool contains(RuleType type, const QString& expression) const;
    /// Merges the console's list; with replaceManaged the console's earlier entries go first. A console entry
    /// never replaces one of the user's. Stores, also when the list is empty.
    void applyCloudRules(const std::vector<RuleResponse>& rules, bool replaceManaged);
    /// Why a domain or address entry is refused, "" when it is acceptable. The text is read as DomainEntry
    /// reads it (trimmed, names in their ASCII form), and that form is what must not be listed yet.
    Q_INVOKABLE QString validate(const QString& expression) const;
    /// Publishes the items and writes the entries that are not built in.
    void store(RuleItemState items);

signals:
    void itemStateChanged();

protected:
    /// Subclasses call load() once they can answer sharedDefaultsKey().
    RulesBase(std::shared_ptr<platform::DefaultsSuite> suite, std::vector<std::string> defaultDomains,
              std::vector<std::string> defaultApps, std::vector<std::string> defaultProcesses,
              QObject* parent = nullptr);

private:
    static void merge(RuleItemState& items, BlockItem item);
    /// The stored rows, when the suite holds a readable list.
    enum class Stored { absent, readable, unreadable };
    Stored readStored(std::vector<Rule>& rows, std::vector<nlohmann::json>& unreadable) const;
    void publish(RuleItemState items);
    /// Writes the list; with `stored`, only when its rows differ from those.
    void write(const std::vector<Rule>* stored);

    std::shared_ptr<platform::DefaultsSuite> m_suite;
    const std::vector<std::string> m_defaultDomains;
    const std::vector<std::string> m_defaultApps;
    const std::vector<std::string> m_defaultProcesses;
    RuleItemState m_itemState;
    /// Whether a domain entry holds an upper-case letter (stored so before names were kept in lower case): only
    /// then does a duplicate need a look beyond its key. Found on first need after each change.
    mutable std::optional<bool> m_mixedCaseDomains;
    /// The stored rows that the last load could not read, as they were; written back with the list.
    std::vector<nlohmann::json> m_unreadableRows;
    int m_writesInFlight = 0;  ///< writes queued whose answer has not come back
    bool m_loadWanted = false; ///< a load asked for while writes were on their way
};

} // namespace tw::app
