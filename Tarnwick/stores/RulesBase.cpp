#include "Tarnwick/stores/RulesBase.h"

#include "Tarnwick/common/SuiteWriter.h"
#include "Tarnwick/stores/DomainEntry.h"
#include "Tarnwick/stores/StoreSupport.h"
#include "base/StringHelpers.h"
#include "platform/oslog/OSLog.h"
#include "shared/FormatData.h"
#include "shared/StoredList.h"

#include <QPointer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>
#include <tuple>

namespace tw::app {

namespace {

const oslog::Logger& log() {
    return oslog::defaultLog();
}

bool sameEntries(const RuleItemState& a, const RuleItemState& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, item] : a) {
        auto it = b.find(key);
        if (it == b.end()) return false;
        const BlockItem& other = it->second;
        if (item.source != other.source || item.type != other.type || item.expression != other.expression ||
            item.title != other.title)
            return false;
    }
    return true;
}

BlockItem makeItem(RuleSource source, RuleType type, std::string expression, std::string title) {
    BlockItem item;
    item.source = source;
    item.type = type;
    item.expression = std::move(expression);
    item.title = std::move(title);
    return item;
}

// Host names compare without regard to ASCII letter case, as the daemon compares them.
bool sameHostText(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

RulesBase::RulesBase(std::shared_ptr<platform::DefaultsSuite> suite, std::vector<std::string> defaultDomains,
                     std::vector<std::string> defaultApps, std::vector<std::string> defaultProcesses, QObject* parent)
    : QObject(parent), m_suite(std::move(suite)), m_defaultDomains(std::move(defaultDomains)),
      m_defaultApps(std::move(defaultApps)), m_defaultProcesses(std::move(defaultProcesses)) {
    // Every change of the entries is announced.
    connect(this, &RulesBase::itemStateChanged, this, [this] { m_mixedCaseDomains.reset(); });
}

RulesBase::~RulesBase() = default;

void RulesBase::merge(RuleItemState& items, BlockItem item) {
    RuleKey key = item.listKey();
    auto it = items.find(key);
    if (it != items.end() && it->second.source == RuleSource::localSetting) return;
    items.insert_or_assign(std::move(key), std::move(item));
}

RulesBase::Stored RulesBase::readStored(std::vector<Rule>& rows, std::vector<nlohmann::json>& unreadable) const {
    const std::string key = sharedDefaultsKey();
    StoredRuleRows stored = readStoredRuleRows(m_suite ? m_suite->object(key) : std::nullopt);
    if (stored.state == StoredList::State::absent) {
        log().notice("Error: No JSON Settings String returned under %{public}@", key);
        return Stored::absent;
    }
    if (stored.notUtf8) {
        log().notice("Error: Cannot convert json string to data under %{public}@", key);
        return Stored::unreadable;
    }
    if (stored.state == StoredList::State::unreadable) {
        log().notice("Error decoding RulesBase json under %{public}@: %@", key, stored.error);
        return Stored::unreadable;
    }
    // One row that cannot be read must not cost the user the others.
    for (auto& row : stored.unreadable) {
        log().error("Row %ld of %{public}@ cannot be read (%{public}@): left out, kept as stored",
                    static_cast<long>(row.index), key, row.why);
        unreadable.push_back(std::move(row.row));
    }
    rows = std::move(stored.rules);
    return Stored::readable;
}

void RulesBase::load() {
    TW_ASSERT_STORE_THREAD();
    // Read before this list's own writes are made, the suite would show the list as it was before them.
    if (m_writesInFlight > 0) {
        m_loadWanted = true;
        return;
    }
    m_loadWanted = false;
    RuleItemState items;
    const std::pair<const std::vector<std::string>*, RuleType> builtIns[] = {
        {&m_defaultDomains, RuleType::domain}, {&m_defaultApps, RuleType::ios}, {&m_defaultProcesses, RuleType::macos}};
    for (const auto& [list, type] : builtIns)
        for (const auto& expression : *list)
            merge(items, makeItem(RuleSource::defaultItem, type, expression, {}));

    std::vector<Rule> rows;
    std::vector<nlohmann::json> unreadable;
    const Stored stored = readStored(rows, unreadable);
    m_unreadableRows = std::move(unreadable);
    for (const auto& row : rows) {
        merge(items, makeItem(row.managed ? RuleSource::managedSetting : RuleSource::localSetting,
                              ruleTypeOrUnspecified(row.type), row.domain, row.title));
    }
    publish(std::move(items));
    if (stored == Stored::unreadable) return; // written again only once the list changes
    // Rebuilding the list the suite already holds (the usual case after the daemon sent its suite back) writes
    // nothing; otherwise the merged rows replace the stored ones.
    write(stored == Stored::readable ? &rows : nullptr);
}

void RulesBase::addRule(RuleType type, const QString& expression, const QString& title) {
    TW_ASSERT_STORE_THREAD();
    // Changed in place: copying a list of thousands of entries for one new entry would stall the screen.
    BlockItem item = makeItem(RuleSource::localSetting, type, expression.toStdString(), title.toStdString());
    RuleKey key = item.listKey();
    auto it = m_itemState.find(key);
    if (it == m_itemState.end() || it->second.source != RuleSource::localSetting) {
        m_itemState.insert_or_assign(std::move(key), std::move(item));
        emit itemStateChanged();
    }
    write(nullptr);
}

void RulesBase::removeRule(RuleType type, const QString& expression) {
    removeRules(type, {expression});
}

int RulesBase::removeRules(RuleType type, const QStringList& expressions) {
    TW_ASSERT_STORE_THREAD();
    int removed = 0;
    for (const QString& expression : expressions) {
        // The entry's own key, so that an entry held with a leading "*" can be removed whatever its type.
        auto it = m_itemState.find(RuleKey::of(type, expression.toStdString()));
        if (it == m_itemState.end() || it->second.source != RuleSource::localSetting) {
            log().notice("Cannot delete rule");
            continue;
        }
        m_itemState.erase(it);
        ++removed;
    }
    if (removed == 0) return 0;
    // One change and one write for the lot: a list of thousands is written once, not once per entry.
    emit itemStateChanged();
    write(nullptr);
    return removed;
}

bool RulesBase::isLocalItem(RuleType type, const QString& expression) const {
    auto it = m_itemState.find(RuleKey{type, expression.toStdString()});
    return it != m_itemState.end() && it->second.source == RuleSource::localSetting;
}

bool RulesBase::contains(RuleType type, const QString& expression) const {
    std::string text = expression.toStdString();
    if (type == RuleType::domain && !text.empty() && text.front() == '*') text.erase(0, 1);
    auto it = m_itemState.find(RuleKey{type, text});
    if (it != m_itemState.end()) return it->second.source != RuleSource::defaultItem;
    if (type != RuleType::domain) return false;
    // Entries stored before names were kept in lower case may differ in case only, and match the same hosts.
    const auto isDomain = [](const auto& entry) {
        return entry.first.type == RuleType::domain && entry.second.source != RuleSource::defaultItem;
    };
    if (!m_mixedCaseDomains) {
        m_mixedCaseDomains = std::any_of(m_itemState.begin(), m_itemState.end(), [&](const auto& entry) {
            const std::string& e = entry.first.expression;
            return isDomain(entry) && std::any_of(e.begin(), e.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        });
    }
    if (!*m_mixedCaseDomains) return false;
    return std::any_of(m_itemState.begin(), m_itemState.end(), [&](const auto& entry) {
        return isDomain(entry) && sameHostText(entry.first.expression, text);
    });
}

void RulesBase::applyCloudRules(const std::vector<RuleResponse>& rules, bool replaceManaged) {
    TW_ASSERT_STORE_THREAD();
    RuleItemState items = m_itemState;
    if (replaceManaged)
        std::erase_if(items, [](const auto& entry) { return entry.second.source == RuleSource::managedSetting; });
    for (const auto& rule : rules) {
        merge(items, makeItem(RuleSource::managedSetting, ruleTypeOrUnspecified(rule.type), rule.expression,
                              rule.title.value_or(std::string())));
    }
    store(std::move(items));
}

QString RulesBase::validate(const QString& expression) const {
    const DomainEntry entry = DomainEntry::fromTyped(expression);
    if (!entry.refusal.isEmpty()) return entry.refusal;
    if (entry.addressOrNetwork) return {};
    if (contains(RuleType::domain, entry.expression)) return QStringLiteral("Duplicate rules are not permitted");
    return {};
}

void RulesBase::store(RuleItemState items) {
    TW_ASSERT_STORE_THREAD();
    publish(std::move(items));
    write(nullptr);
}

void RulesBase::publish(RuleItemState items) {
    // Entries get new ids on every rebuild; only a change of what the list holds is announced.
    if (sameEntries(items, m_itemState)) return;
    m_itemState = std::move(items);
    emit itemStateChanged();
}

void RulesBase::write(const std::vector<Rule>* stored) {
    if (stored) {
        std::vector<Rule> rows;
        rows.reserve(m_itemState.size());
        for (const auto& [key, item] : m_itemState) {
            if (item.source == RuleSource::defaultItem) continue;
            rows.push_back(Rule{item.source == RuleSource::managedSetting, item.title, std::string(rawValue(item.type)),
                                item.expression});
        }
        if (sameRuleRows(std::move(rows), *stored)) return;
    }

    nlohmann::json array = nlohmann::json::array();
    array.get_ref<nlohmann::json::array_t&>().reserve(m_itemState.size());
    for (const auto& [key, item] : m_itemState) {
        if (item.source == RuleSource::defaultItem) continue;
        nlohmann::json row = nlohmann::json::object();
        row.emplace("domain", item.expression);
        row.emplace("type", rawValue(item.type));
        row.emplace("managed", item.source == RuleSource::managedSetting);
        row.emplace("title", item.title);
        array.push_back(std::move(row));
    }
    for (const auto& row : m_unreadableRows)
        array.push_back(row);
    auto text = FormatData::ArrayToJSONString(array);
    if (!text) {
        log().notice("Agent: Failed to convert json to string");
        return;
    }
    // Written by the app's suite writer; the list is already published. Only the suite's own answer tells that
    // the list was written: a failed write leaves the previous list there, which would read back just as well.
    ++m_writesInFlight;
    SuiteWriter::shared().write(
        m_suite,
        [key = sharedDefaultsKey(), text = std::move(*text)](platform::DefaultsSuite& suite) {
            if (!suite.set(key, text)) {
                log().error("Agent: Failed to store the list under %{public}@", key);
                return false;
            }
            log().notice("Agent: Settings Json Stored for %{public}@", key);
            return true;
        },
        [self = QPointer<RulesBase>(this)](bool) {
            if (self && --self->m_writesInFlight == 0 && self->m_loadWanted) self->load();
        });
}

} // namespace tw::app
