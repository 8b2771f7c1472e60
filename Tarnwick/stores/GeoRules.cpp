/*
 * Keeps the blocked countries in memory and in step with their JSON text in the suite. load()
 * parses that text, buildRule() checks the codes, insert() settles who holds a country, and
 * publish() is the one place that replaces the list and signals. Changes are made on a copy and
 * published whole. addRule() and removeRule() touch memory only, so without a save() the next
 * load() discards them. Writes are counted, and a load asked for meanwhile waits for them.
 */
#include "Tarnwick/stores/GeoRules.h"

#include "Tarnwick/common/SuiteWriter.h"
#include "Tarnwick/stores/StoreSupport.h"
#include "base/StringHelpers.h"
#include "platform/oslog/OSLog.h"
#include "shared/FormatData.h"
#include "shared/SharedDefaults.h"

#include <QPointer>

namespace tw::app {

namespace {

const oslog::Logger& log() {
    return oslog::defaultLog();
}

// A refused code yields nothing, so callers skip that one country and the rest of the list still
// goes in.
std::optional<GeoRule> buildRule(std::string_view code, RuleSource source) {
    auto rule = GeoRule::make(code, source);
    if (!rule) {
        log().notice("Agent: Invalid ISO code");
        return std::nullopt;
    }
    return std::move(rule).value();
}

} // namespace

std::optional<GeoRule> makeGeoRule(const QString& code, RuleSource source) {
    return buildRule(code.toStdString(), source);
}

GeoRules::GeoRules(std::shared_ptr<platform::DefaultsSuite> suite, QObject* parent)
    : QObject(parent), m_suite(std::move(suite)) {
    load();
}

GeoRules& GeoRules::shared() {
    // Lives as long as the program.
    static GeoRules* instance = new GeoRules(SharedDefaults::shared().groupDefaults());
    return *instance;
}

QString GeoRules::sharedDefaultName() const {
    return QString::fromLatin1(SharedDefaults::GeoRulesKey);
}

void GeoRules::insert(GeoRuleItems& items, GeoRule rule) {
    auto it = items.find(rule.isoCode);
    if (it != items.end() && it->second.source == RuleSource::localSetting) return; // a local block stays
    // Copied before the move: a key that referred into the rule could be read after the rule's
    // strings had been moved away.
    std::string key = rule.isoCode;
    items.insert_or_assign(std::move(key), std::move(rule));
}

void GeoRules::publish(GeoRuleItems items) {
    if (items == m_items) return;
    m_items = std::move(items);
    emit itemsChanged();
}

void GeoRules::load() {
    TW_ASSERT_STORE_THREAD();
    // Read before the list's own writes are made, the suite would show the list as it was before them.
    if (m_writesInFlight > 0) {
        // Several requests made during pending writes collapse into one rebuild, which save()'s
        // completion handler starts; until then the list in memory stands.
        m_loadWanted = true;
        return;
    }
    m_loadWanted = false;
    GeoRuleItems items;
    if (SharedDefaults(m_suite, nullptr).getGroupString(SharedDefaults::GeoRulesKey).empty()) {
        log().notice("Agent: Adding default Geo Blocks");
        for (auto code : kDefaultCountries)
            if (auto rule = buildRule(code, RuleSource::localSetting)) insert(items, std::move(*rule));
        publish(std::move(items));
        save();
        return;
    }
    if (auto rows = decodeStored()) {
        for (const auto& row : *rows) {
            if (row.empty()) continue;
            auto code = row.find("code");
            auto managed = row.find("managed");
            // A row lacking a proper "code" or "managed" costs only itself, whereas a row that is
            // no object makes decodeStored() reject the whole text. The stored "country" is not
            // read back.
            if (code == row.end() || !code->is_string() || managed == row.end() || !managed->is_boolean()) continue;
            const RuleSource source = managed->get<bool>() ? RuleSource::managedSetting : RuleSource::localSetting;
            if (auto rule = buildRule(code->get_ref<const std::string&>(), source)) insert(items, std::move(*rule));
        }
    }
    publish(std::move(items));
}

std::optional<nlohmann::json> GeoRules::decodeStored() const {
    auto text = m_suite ? m_suite->string(SharedDefaults::GeoRulesKey) : std::nullopt;
    if (!text) {
        log().notice("Agent: No JSON settings string returned");
        return std::nullopt;
    }
    if (!isValidUtf8(*text)) {
        log().notice("Agent: Cannot convert json string data");
        return std::nullopt;
    }
    nlohmann::json rows;
    try {
        rows = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        log().notice("Agent: Error decoding GEO Json: %{public}@", e.what());
        return std::nullopt;
    }
    if (!rows.is_array()) return std::nullopt;
    for (const auto& row : rows)
        if (!row.is_object()) return std::nullopt;
    return rows;
}

void GeoRules::addRule(const GeoRule& rule) {
    TW_ASSERT_STORE_THREAD();
    GeoRuleItems items = m_items;
    insert(items, rule);
    publish(std::move(items));
}

void GeoRules::removeRule(const QString& code) {
    TW_ASSERT_STORE_THREAD();
    const std::string key = code.toLower().toStdString();
    GeoRuleItems items = m_items;
    if (items.erase(key) == 0) {
        log().notice("Agent: Failed to remove Geo Rule: %{public}@", key);
        return;
    }
    publish(std::move(items));
}

void GeoRules::save() {
    TW_ASSERT_STORE_THREAD();
    // Made an array explicitly because a default json value is null. An emptied list must be
    // stored as "[]", which load() tells apart from nothing stored; otherwise the default
    // countries would return.
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& [code, rule] : m_items) {
        rows.push_back({{"code", rule.isoCode},
                        {"country", rule.country},
                        {"managed", rule.source == RuleSource::managedSetting}});
    }
    auto text = FormatData::ArrayToJSONString(rows);
    if (!text) return;
    ++m_writesInFlight;
    SuiteWriter::shared().write(
        m_suite,
        [text = std::move(*text)](platform::DefaultsSuite& suite) {
            if (suite.set(SharedDefaults::GeoRulesKey, text)) return true;
            log().error("Agent: Failed to store the blocked countries");
            return false;
        },
        [self = QPointer<GeoRules>(this)](bool) {
            // A failed write counts down too. With two saves pending and a load asked for, the
            // count goes 2, 1, 0 and the load runs at 0; a store destroyed meanwhile is skipped.
            if (self && --self->m_writesInFlight == 0 && self->m_loadWanted) self->load();
        });
}

void GeoRules::applyCloudGeography(const std::vector<std::string>& regions) {
    TW_ASSERT_STORE_THREAD();
    GeoRuleItems items = m_items;
    // Walks m_items while erasing from the copy, so the iteration stays valid. With "cn" local and
    // "fr" managed, the regions "cn" and "de" remove "fr", leave "cn" local and add "de" as
    // managed.
    for (const auto& [code, rule] : m_items) {
        if (rule.source != RuleSource::managedSetting) continue;
        if (items.erase(rule.isoCode) == 0) log().notice("Agent: Failed to remove Geo Rule: %{public}@", rule.isoCode);
    }
    for (const auto& region : regions)
        if (auto rule = buildRule(region, RuleSource::managedSetting)) insert(items, std::move(*rule));
    publish(std::move(items));
    save();
}

// The list's keys are lower case and must be raised first: "D" (U+0044) becomes the indicator
// U+1F1E9, but "d" (U+0064) would land on U+1F209, which is no regional indicator.
QString CountryFlags::flagEmoji(const QString& code) {
    constexpr char32_t kOffset = 0x1F1A5; // "A" (U+0041) to REGIONAL INDICATOR SYMBOL LETTER A (U+1F1E6)
    QString flag;
    for (char32_t scalar : code.toUcs4()) {
        if (scalar > 0x10FFFF - kOffset) continue;
        flag.append(QChar::fromUcs4(scalar + kOffset));
    }
    return flag;
}

} // namespace tw::app
