/*
 * Keeps the blocked countries in a map and mirrors them to the suite as JSON text. Loading
 * rebuilds the map from that text and a console update swaps its managed entries; both add rules
 * through buildRule, which drops invalid codes, and insert, which protects local ones. Operations
 * on the map hold the instance's mutex throughout, and the helpers they call do not lock it again.
 */
#include "com_tarnwick_macos_agent_filter/filter/AgentGeoRules.h"

#include "base/StringHelpers.h"
#include "platform/oslog/OSLog.h"
#include "shared/AgentDefaults.h"
#include "shared/FormatData.h"

namespace tw {

namespace {

std::mutex g_sharedMutex;
std::shared_ptr<AgentGeoRules> g_shared;

} // namespace

AgentGeoRules::AgentGeoRules(std::shared_ptr<platform::DefaultsSuite> suite) : m_suite(std::move(suite)) {
    loadGeoRules();
}

std::shared_ptr<AgentGeoRules> AgentGeoRules::shared() {
    // The lock is held while the instance is built, so two first callers cannot each load the list
    // and store the defaults.
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared) {
        g_shared = std::make_shared<AgentGeoRules>(AgentDefaults::shared().groupDefaults());
    }
    return g_shared;
}

void AgentGeoRules::installShared(std::shared_ptr<AgentGeoRules> rules) {
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(rules);
}

std::optional<GeoRule> AgentGeoRules::buildRule(std::string_view code, RuleSource source) {
    auto rule = GeoRule::make(code, source);
    if (!rule) {
        oslog::defaultLog().error("Agent: Invalid ISO code");
        return std::nullopt;
    }
    return std::move(rule).value();
}

void AgentGeoRules::insert(Items& items, GeoRule rule) {
    auto it = items.find(rule.isoCode);
    if (it != items.end() && it->second.source == RuleSource::localSetting) return; // a local block stays
    // The key needs its own copy of the code, because the rule that holds it is moved into the map
    // by the same call.
    std::string key = rule.isoCode;
    items.insert_or_assign(std::move(key), std::move(rule));
}

std::optional<std::string> AgentGeoRules::storedString() const {
    if (!m_suite) return std::nullopt;
    // An absent or non-string value gives nothing, which loadGeoRules keeps apart from an empty
    // text: only the latter brings in the default blocks.
    auto value = m_suite->object(sharedDefaultName);
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

std::optional<nlohmann::json> AgentGeoRules::readStoredList() const {
    auto text = storedString();
    if (!text) {
        oslog::defaultLog().error("Agent: No JSON settings string returned");
        return std::nullopt;
    }
    nlohmann::json list;
    try {
        list = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        oslog::defaultLog().error("Agent: Error decoding Geo Json: %{public}@", e.what());
        return std::nullopt;
    }
    if (!list.is_array()) return std::nullopt;
    // One row that is not an object rejects the whole list, whereas an object with missing or
    // mistyped fields is only skipped by loadGeoRules.
    for (const auto& row : list)
        if (!row.is_object()) return std::nullopt;
    return list;
}

void AgentGeoRules::loadGeoRules() {
    std::lock_guard lock(m_mutex);
    auto text = storedString();
    Items items;
    if (text && text->empty()) {
        oslog::defaultLog().info("Agent: Adding default Geo Blocks");
        for (auto code : kDefaultGeoBlocks)
            if (auto rule = buildRule(code, RuleSource::localSetting)) insert(items, std::move(*rule));
        m_items = std::move(items);
        // Calls saveLocked and not save(), because m_mutex is already held and is not recursive.
        // Once the rows are stored, the next load reads them instead of adding the defaults again.
        saveLocked(m_items);
        return;
    }
    if (auto list = readStoredList()) {
        for (const auto& row : *list) {
            if (row.empty()) continue;
            auto code = row.find("code");
            auto managed = row.find("managed");
            // The types are checked first because get and get_ref throw on a mismatch, which would
            // abandon the load.
            if (code == row.end() || !code->is_string() || managed == row.end() || !managed->is_boolean()) continue;
            RuleSource source = managed->get<bool>() ? RuleSource::managedSetting : RuleSource::localSetting;
            if (auto rule = buildRule(code->get_ref<const std::string&>(), source)) insert(items, std::move(*rule));
        }
    }
    // A missing or unreadable value also arrives here, with no items: the list in memory becomes
    // empty and the stored text stays as it was.
    m_items = std::move(items);
}

void AgentGeoRules::applyCloudRegions(const std::vector<std::string>& codes) {
    std::lock_guard lock(m_mutex);
    // Iterating over a copy lets the loop erase from m_items without invalidating its own
    // iterator.
    Items snapshot = m_items;
    for (const auto& [key, rule] : snapshot) {
        if (rule.source != RuleSource::managedSetting) continue;
        if (m_items.erase(asciiLowercased(rule.isoCode)) == 0)
            oslog::defaultLog().error("Agent: Failed to remove Geo Rule: %{public}@", rule.isoCode);
    }
    // With cn local and fr managed before, the codes "CN" and "DE" end as cn local and de managed:
    // the loop above removed fr, and insert refuses to replace cn.
    for (const auto& code : codes)
        if (auto rule = buildRule(asciiLowercased(code), RuleSource::managedSetting)) insert(m_items, std::move(*rule));
    saveLocked(m_items);
}

void AgentGeoRules::save() {
    std::lock_guard lock(m_mutex);
    saveLocked(m_items);
}

void AgentGeoRules::saveLocked(const Items& items) {
    // Written also when empty: "[]" tells the app (and the next load) that no country is blocked, where
    // leaving the old value would keep blocking countries the console has removed.
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& [key, rule] : items) {
        rows.push_back({{"code", rule.isoCode},
                        {"country", rule.country},
                        {"managed", rule.source == RuleSource::managedSetting}});
    }
    if (!m_suite) return;
    auto text = FormatData::ArrayToJSONString(rows);
    // When the conversion fails, the stored text keeps its old value while the list in memory
    // keeps its changes.
    if (!text) return;
    if (!m_suite->set(sharedDefaultName, platform::PropertyValue(std::move(*text))))
        oslog::defaultLog().error("Agent: Failed to store the blocked countries in %{public}@",
                                  m_suite->path().string());
}

std::map<std::string, GeoRule> AgentGeoRules::items() const {
    std::lock_guard lock(m_mutex);
    return m_items;
}

} // namespace tw
