#pragma once

// The protection features that the user or the management console switches on and off, and the stored
// state of one feature.

#include "base/Expected.h"
#include "shared/JsonCoding.h"
#include "shared/ThreatType.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

enum class AppSetting {
    advertising,
    profiling,
    crypto,
    phishing,
    facebook,
    darkweb,
    forensic,
    geofence,
    tiktok,
    homograph,
    ransom,
    botnet,
    suspect,
    gateway,
    shell,
    tarnwick,
    execute,
};

inline constexpr int kAppSettingCount = 17;

/// The fixed constants of one feature.
struct AppSettingDescriptor {
    std::string_view key;        // identity of the feature in stored settings ("appSettings")
    std::string_view titleKey;   // localised display title
    std::string_view summaryKey; // localised one-line description
    std::string_view cloudKey;   // member of the console's per-device "network" settings
    bool defaultValue;           // the state when the console says nothing about the feature
};

namespace appsetting {

struct Row {
    AppSetting setting;
    AppSettingDescriptor descriptor;
    std::string_view imageName;
    std::string_view infoKey;
    std::optional<ThreatType> threatType; // the threat type whose blocking the feature governs, if any
};

// clang-format off
inline constexpr std::array<Row, kAppSettingCount> kTable{{
    {AppSetting::advertising,
     {"advertising", "title_advert_setting", "summary_advert_setting", "advertising", true},
     "Set_Advert", "info_advert", ThreatType::Advertising},
    {AppSetting::profiling,
     {"profiling", "title_profile_setting", "summary_profile_setting", "profiling", true},
     "Set_Profile", "info_profile", ThreatType::Profiling},
    {AppSetting::crypto,
     {"crypto_setting", "title_crypto_setting", "summary_crypto_setting", "cryptomining", true},
     "Set_Crypto", "info_crypto", ThreatType::CryptoJacking},
    {AppSetting::phishing,
     {"phishing_setting", "title_phishing_setting", "summary_phishing_setting", "malware", true},
     "Set_Phish", "info_phishing", ThreatType::Phishing},
    {AppSetting::facebook,
     {"facebook_setting", "title_facebook_setting", "summary_facebook_setting", "facebook", false},
     "Set_Face", "info_face", ThreatType::Facebook},
    {AppSetting::darkweb,
     {"darkweb_setting", "title_darkweb_setting", "summary_darkweb_setting", "anonymous", true},
     "Set_Dark", "info_dark", ThreatType::DarkWeb},
    {AppSetting::forensic,
     {"forensic_setting", "title_forensic_setting", "summary_forensic_setting", "forensic", true},
     "Set_Forensic", "info_forensic", ThreatType::Forensics},
    {AppSetting::geofence,
     {"geography_setting", "title_geography_setting", "summary_geography_setting", "geography", true},
     "Set_Geo", "info_geo", ThreatType::Geofence},
    {AppSetting::tiktok,
     {"tiktok_setting", "title_tiktok_setting", "summary_tiktok_setting", "tiktok", true},
     "Set_TikTok", "info_tiktok", ThreatType::TikTok},
    {AppSetting::homograph,
     {"homograph_setting", "title_homograph_setting", "summary_homograph_setting", "homograph", true},
     "Set_Homo", "info_homo", ThreatType::Homograph},
    {AppSetting::ransom,
     {"ransom_setting", "title_ransomware_setting", "summary_ransomware_setting", "spyware", true},
     "Set_Ransom", "info_ransom", std::nullopt},
    {AppSetting::botnet,
     {"botnet_setting", "title_botnet_setting", "summary_botnet_setting", "botnets", true},
     "Set_Botnet", "info_botnet", ThreatType::BotNet},
    {AppSetting::suspect,
     {"suspect_setting", "title_suspect_setting", "summary_suspect_setting", "domains", true},
     "Set_Suspect", "info_suspect", std::nullopt},
    {AppSetting::gateway,
     {"gateway_setting", "title_gateway_setting", "summary_gateway_setting", "gateway", true},
     "Set_Gateway", "info_gateway", std::nullopt},
    {AppSetting::shell,
     {"shell_setting", "title_shell_setting", "summary_shell_setting", "shell", true},
     "Set_Shell", "info_shell", ThreatType::PowerShell},
    {AppSetting::tarnwick,
     {"tarnwick_setting", "title_tarnwick_setting", "summary_tarnwick_setting", "tarnwick", true},
     "Set_Tarnwick", "info_tarnwick", std::nullopt},
    {AppSetting::execute,
     {"execute_setting", "title_execute_setting", "summary_execute_setting", "execute", true},
     "Set_Execute", "info_execute", ThreatType::Execution},
}};
// clang-format on

} // namespace appsetting

/// Every feature, in table order.
inline constexpr std::array<AppSetting, kAppSettingCount> allAppSettings() {
    std::array<AppSetting, kAppSettingCount> out{};
    for (int i = 0; i < kAppSettingCount; ++i)
        out[i] = appsetting::kTable[i].setting;
    return out;
}

constexpr const AppSettingDescriptor& descriptor(AppSetting s) {
    return appsetting::kTable[static_cast<int>(s)].descriptor;
}
constexpr std::string_view imageName(AppSetting s) {
    return appsetting::kTable[static_cast<int>(s)].imageName;
}
/// The key of the feature's longer help text.
constexpr std::string_view infoKey(AppSetting s) {
    return appsetting::kTable[static_cast<int>(s)].infoKey;
}
/// The threat type whose blocking the feature governs; none for ransom, suspect, gateway and tarnwick.
constexpr std::optional<ThreatType> threatType(AppSetting s) {
    return appsetting::kTable[static_cast<int>(s)].threatType;
}

/// The localised display title, summary and help text. Until the app ships its string tables these are the
/// keys themselves.
std::string title(AppSetting s);
std::string summary(AppSetting s);
std::string infoText(AppSetting s);

/// The first feature, in table order, whose stored key equals the text exactly.
constexpr std::optional<AppSetting> appSettingForKey(std::string_view key) {
    for (const auto& row : appsetting::kTable)
        if (row.descriptor.key == key) return row.setting;
    return std::nullopt;
}

/// The stored state of one feature (the elements of the "appSettings" list).
struct AppSettingsStoredObject {
    std::string key;         // the feature's descriptor key
    bool cloudValue = false; // the state set by the management console
    bool localValue = false; // the state set on this device

    template <typename Self, typename Coder> static void codeFields(Self& self, Coder& c) {
        c("key", self.key);
        c("cloudValue", self.cloudValue);
        c("localValue", self.localValue);
    }

    nlohmann::json toJson() const { return fieldsToJson(*this); }
    static Expected<AppSettingsStoredObject, DecodingError> fromJson(const nlohmann::json& value) {
        return fieldsFromJson<AppSettingsStoredObject>(value);
    }
    std::string encode() const { return encodeJson(*this); }
    static Expected<AppSettingsStoredObject, DecodingError> decode(std::string_view text) {
        return decodeJson<AppSettingsStoredObject>(text);
    }

    bool operator==(const AppSettingsStoredObject&) const = default;
};

} // namespace tw
