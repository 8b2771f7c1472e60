#include "shared/AgentDefaults.h"

#include "platform/oslog/OSLog.h"
#include "shared/AppSetting.h"
#include "shared/HostEntry.h"
#include "shared/IPHelper.h"

#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

namespace tw {
namespace {

using oslog::defaultLog;

/// The text under a key, or nothing when there is no suite or no text.
std::optional<std::string> storedText(const std::shared_ptr<platform::DefaultsSuite>& suite, const char* key) {
    if (!suite) return std::nullopt;
    return suite->string(key);
}

/// Valid UTF-8 (what "convert the text to data" requires).
bool isUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (len == 0 || c > 0xF4 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

/// Parses the JSON text under a key, logging the conversion and parse failures with the given texts.
std::optional<nlohmann::json> storedJson(const std::shared_ptr<platform::DefaultsSuite>& suite, const char* key,
                                         bool countryWording = false) {
    auto text = storedText(suite, key);
    if (!text) return std::nullopt;
    if (!isUtf8(*text)) {
        if (countryWording)
            defaultLog().error("Error: cannot conver json string to data");
        else
            defaultLog().error("Error: Cannot convert json string to data");
        return std::nullopt;
    }
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded()) {
        defaultLog().error("Failed to decode json data");
        return std::nullopt;
    }
    return json;
}

/// The rows of one stored rule list, parsed once for both of its types; nothing when the value is not an
/// array of objects.
std::optional<nlohmann::json> ruleRows(const std::shared_ptr<platform::DefaultsSuite>& suite, const char* key) {
    auto json = storedJson(suite, key);
    if (!json || !json->is_array()) return std::nullopt;
    for (const auto& row : *json)
        if (!row.is_object()) return std::nullopt;
    return json;
}

/// The "domain" of every row whose "type" is exactly the wanted raw value, in order.
std::vector<std::string> decodeRuleList(const nlohmann::json& rows, std::string_view type) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        auto t = row.find("type");
        if (t == row.end() || !t->is_string() || t->get_ref<const std::string&>() != type) continue;
        auto d = row.find("domain");
        if (d == row.end() || !d->is_string()) continue;
        out.push_back(d->get<std::string>());
    }
    return out;
}

std::optional<std::vector<std::string>> decodeCountryCodes(const std::shared_ptr<platform::DefaultsSuite>& suite) {
    auto json = storedJson(suite, AgentDefaults::GeoRulesKey, true);
    if (!json) return std::nullopt;
    if (!json->is_array()) return std::nullopt;
    for (const auto& row : *json)
        if (!row.is_object()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& row : *json) {
        auto c = row.find("code");
        if (c != row.end() && c->is_string()) out.push_back(c->get<std::string>());
    }
    return out;
}

std::optional<std::map<ThreatType, bool>> decodeAppSettings(const std::shared_ptr<platform::DefaultsSuite>& suite) {
    auto text = storedText(suite, AgentDefaults::AppSettingsKey);
    if (!text) return std::nullopt;
    if (!isUtf8(*text)) {
        defaultLog().error("Error: Cannot convert json string to data");
        return std::nullopt;
    }
    auto records = decodeJson<std::vector<AppSettingsStoredObject>>(*text);
    if (!records) {
        defaultLog().error("Error decoding settings JSON: %{public}@", records.error().description());
        return std::nullopt;
    }
    std::map<ThreatType, bool> out;
    for (const auto& record : *records) {
        auto feature = appSettingForKey(record.key);
        // A feature this version does not know (a newer app wrote it) makes the whole list unusable.
        if (!feature) return std::nullopt;
        if (auto type = threatType(*feature)) out[*type] = record.cloudValue || record.localValue;
    }
    return out;
}

std::optional<Restrictions> decodeRestrictions(const std::shared_ptr<platform::DefaultsSuite>& suite) {
    auto text = storedText(suite, AgentDefaults::restrictionSettingskey);
    if (!text || !isUtf8(*text)) return std::nullopt;
    auto decoded = Restrictions::decode(*text);
    if (!decoded) {
        defaultLog().error("Error decoding restrictions json: %{public}@", decoded.error().description());
        return std::nullopt;
    }
    return *decoded;
}

// The pattern entries: "*.news.example" and "*news.example" both stand for every name that ends in
// "news.example" (the app accepts both and keys them alike); the star, and a dot right after it, go.
// A star with nothing behind it names nothing.
std::vector<std::string> wildcardsOf(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        if (!e.starts_with('*')) continue;
        std::string rest = e.substr(e.starts_with("*.") ? 2 : 1);
        if (!rest.empty()) out.push_back(std::move(rest));
    }
    return out;
}

// The domain entries as names are compared (white space around them and a final dot go; an entry of
// nothing but white space names nothing); the entries as stored in the suite stay as the user typed them.
std::vector<std::string> domainEntries(const nlohmann::json& rows) {
    std::vector<std::string> out;
    for (const auto& entry : decodeRuleList(rows, "domain")) {
        std::string form = hostEntryForm(entry);
        if (!form.empty()) out.push_back(std::move(form));
    }
    return out;
}

std::mutex g_sharedMutex;
std::shared_ptr<AgentDefaults> g_shared;

} // namespace

AgentDefaults::AgentDefaults(std::shared_ptr<platform::DefaultsSuite> groupDefaults)
    : m_groupDefaults(std::move(groupDefaults)), m_snapshot(std::make_shared<const AgentDefaultsSnapshot>()) {
    loadDefaults();
}

AgentDefaults& AgentDefaults::shared() {
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared) {
        auto suite = platform::DefaultsSuite::open(kSuiteName, kSuiteName, platform::ContainerRole::extension);
        if (!suite) defaultLog().fault("Agent: cannot open the defaults suite %{public}s", kSuiteName);
        g_shared = std::make_shared<AgentDefaults>(std::move(suite));
    }
    return *g_shared;
}

void AgentDefaults::installShared(std::shared_ptr<AgentDefaults> instance) {
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(instance);
}

void AgentDefaults::loadDefaults() {
    // One loader at a time; readers keep the snapshot they hold until their decision ends.
    std::lock_guard lock(m_loadMutex);
    auto next = std::make_shared<AgentDefaultsSnapshot>(*snapshot());

    if (auto rows = ruleRows(m_groupDefaults, AllowRulesKey)) {
        auto allow = domainEntries(*rows);
        next->domainWhiteList = IPHelper::normalizeEntries(allow);
        next->wildcardDomainWhiteList = wildcardsOf(allow);
        next->processWhiteList = decodeRuleList(*rows, "macos");
    }
    if (auto rows = ruleRows(m_groupDefaults, DenyRulesKey)) {
        auto deny = domainEntries(*rows);
        next->domainBlackList = IPHelper::normalizeEntries(deny);
        next->wildcardDomainBlackList = wildcardsOf(deny);
        next->processBlackList = decodeRuleList(*rows, "macos");
    }
    if (auto codes = decodeCountryCodes(m_groupDefaults)) next->BlockedCountryCodes = *codes;
    if (auto settings = decodeAppSettings(m_groupDefaults)) next->appSettings = *settings;
    if (auto restrictions = decodeRestrictions(m_groupDefaults)) next->restrictions = *restrictions;

    std::lock_guard swap(m_snapshotMutex);
    m_snapshot = std::move(next);
}

void AgentDefaults::set(const std::string& key, const std::optional<std::string>& value) {
    setValue(key, value);
}

void AgentDefaults::setValue(const std::string& key, const std::optional<std::string>& value) {
    if (!m_groupDefaults) return;
    if (value)
        m_groupDefaults->set(key, *value);
    else
        m_groupDefaults->remove(key);
}

} // namespace tw
