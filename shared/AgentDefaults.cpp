#include "shared/AgentDefaults.h"

#include "platform/oslog/OSLog.h"
#include "shared/AppSetting.h"
#include "shared/HostEntry.h"
#include "shared/IPHelper.h"
#include "shared/StoredList.h"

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

/// The rows of the list stored under a key; nothing when none is stored or the list cannot be read at all
/// (logged, naming the key).
std::optional<nlohmann::json> storedRows(const std::shared_ptr<platform::DefaultsSuite>& suite, const char* key,
                                         bool countryWording = false) {
    if (!suite) return std::nullopt;
    StoredList list = readStoredList(suite->object(key));
    switch (list.state) {
    case StoredList::State::absent:
        return std::nullopt;
    case StoredList::State::readable:
        return std::move(list.rows);
    case StoredList::State::unreadable:
        break;
    }
    if (list.notUtf8 && countryWording)
        defaultLog().error("Error: cannot conver json string to data under %{public}@", key);
    else if (list.notUtf8)
        defaultLog().error("Error: Cannot convert json string to data under %{public}@", key);
    else
        defaultLog().error("Failed to decode json data under %{public}@: %{public}@", key, list.error);
    return std::nullopt;
}

/// Why one row of a list cannot be read: nothing when it can.
const char* unreadableRuleRow(const nlohmann::json& row) {
    if (!row.is_object()) return "it is not an object";
    auto d = row.find("domain");
    if (d == row.end() || !d->is_string()) return "it has no \"domain\" text";
    auto t = row.find("type");
    if (t != row.end() && !t->is_string()) return "its \"type\" is not text";
    return nullptr;
}

/// The rows of one stored rule list, parsed once for both of their types. A row that cannot be read is skipped
/// and logged; the others stay in force (one damaged row must not switch off the user's whole list).
std::optional<nlohmann::json> ruleRows(const std::shared_ptr<platform::DefaultsSuite>& suite, const char* key) {
    auto rows = storedRows(suite, key);
    if (!rows) return std::nullopt;
    nlohmann::json readable = nlohmann::json::array();
    for (std::size_t i = 0; i < rows->size(); ++i) {
        auto& row = (*rows)[i];
        if (const char* why = unreadableRuleRow(row)) {
            defaultLog().error("Agent: Skipping row %ld of %{public}@: %{public}@", static_cast<long>(i), key, why);
            continue;
        }
        readable.push_back(std::move(row));
    }
    return readable;
}

/// The "domain" of every row whose "type" is exactly the wanted raw value, in order.
std::vector<std::string> decodeRuleList(const nlohmann::json& rows, std::string_view type) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        auto t = row.find("type");
        if (t == row.end() || t->get_ref<const std::string&>() != type) continue;
        out.push_back(row.at("domain").get<std::string>());
    }
    return out;
}

std::optional<std::vector<std::string>> decodeCountryCodes(const std::shared_ptr<platform::DefaultsSuite>& suite) {
    const char* key = AgentDefaults::GeoRulesKey;
    auto rows = storedRows(suite, key, true);
    if (!rows) return std::nullopt;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const auto& row = (*rows)[i];
        auto c = row.is_object() ? row.find("code") : row.end();
        if (!row.is_object() || c == row.end() || !c->is_string()) {
            defaultLog().error("Agent: Skipping row %ld of %{public}@: %{public}@", static_cast<long>(i), key,
                               row.is_object() ? "it has no \"code\" text" : "it is not an object");
            continue;
        }
        out.push_back(c->get<std::string>());
    }
    return out;
}

std::optional<std::map<ThreatType, bool>> decodeAppSettings(const std::shared_ptr<platform::DefaultsSuite>& suite) {
    auto text = storedText(suite, AgentDefaults::AppSettingsKey);
    if (!text) return std::nullopt;
    if (!isUtf8(*text)) {
        defaultLog().error("Error: Cannot convert json string to data under %{public}@", AgentDefaults::AppSettingsKey);
        return std::nullopt;
    }
    auto records = decodeJson<std::vector<AppSettingsStoredObject>>(*text);
    if (!records) {
        defaultLog().error("Error decoding settings JSON under %{public}@: %{public}@", AgentDefaults::AppSettingsKey,
                           records.error().description());
        return std::nullopt;
    }
    std::map<ThreatType, bool> out;
    for (const auto& record : *records) {
        auto feature = appSettingForKey(record.key);
        // A feature this version does not know (a newer app wrote it) makes the whole list unusable.
        if (!feature) {
            defaultLog().error("Agent: %{public}@ names a feature this version does not know (%{public}@); the "
                               "feature settings stay as they were",
                               AgentDefaults::AppSettingsKey, record.key);
            return std::nullopt;
        }
        if (auto type = threatType(*feature)) out[*type] = record.cloudValue || record.localValue;
    }
    return out;
}

std::optional<Restrictions> decodeRestrictions(const std::shared_ptr<platform::DefaultsSuite>& suite) {
    auto text = storedText(suite, AgentDefaults::restrictionSettingskey);
    if (!text || !isUtf8(*text)) return std::nullopt;
    auto decoded = Restrictions::decode(*text);
    if (!decoded) {
        defaultLog().error("Error decoding restrictions json under %{public}@: %{public}@",
                           AgentDefaults::restrictionSettingskey, decoded.error().description());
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
