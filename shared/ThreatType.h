#pragma once

// The closed set of threat categories that every verdict, event, statistic and screen speaks of.
// Stored and sent as the integers 0-29.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tw {

enum class ThreatType : std::uint8_t {
    None = 0,
    Suspect,
    Advertising,
    Profiling,
    BadNetwork,
    Forensics,
    CloudStorage,
    DarkWeb,
    Geofence,
    Blocked,
    Execution,
    Persistence,
    BrowserClean,
    BadProtocol,
    CryptoJacking,
    Phishing,
    PowerShell,
    DenyList,
    Facebook,
    FakeNews,
    AppStore,
    BotNet,
    Process,
    SystemClean,
    Audio,
    Video,
    NetworkAccess,
    TikTok,
    Homograph,
    Activity,
};

inline constexpr int kThreatTypeCount = 30;

namespace threat {

struct Row {
    ThreatType type;
    std::string_view name;      // the case name, the text form of the type
    std::string_view title;     // display title, also the name used in the block prompt to the app
    std::string_view imageName; // icon asset, empty where the type has none
};

inline constexpr std::array<Row, kThreatTypeCount> kTable{{
    {ThreatType::None, "None", "", ""},
    {ThreatType::Suspect, "Suspect", "Suspicious", "Set_Suspect"},
    {ThreatType::Advertising, "Advertising", "Advertising", "Set_Advert"},
    {ThreatType::Profiling, "Profiling", "Profiling", "Set_Profile"},
    {ThreatType::BadNetwork, "BadNetwork", "Bad Network", "Nav_Deny"},
    {ThreatType::Forensics, "Forensics", "Forensics", "Set_Forensic"},
    {ThreatType::CloudStorage, "CloudStorage", "Cloud Storage", ""},
    {ThreatType::DarkWeb, "DarkWeb", "Dark Web", "Set_Dark"},
    {ThreatType::Geofence, "Geofence", "Geofence", "Set_Geo"},
    {ThreatType::Blocked, "Blocked", "Blocked", "Nav_Deny"},
    {ThreatType::Execution, "Execution", "Execution", "Set_Execute"},
    {ThreatType::Persistence, "Persistence", "Computrace", ""},
    {ThreatType::BrowserClean, "BrowserClean", "Browser Clean", ""},
    {ThreatType::BadProtocol, "BadProtocol", "Bad Protocol", ""},
    {ThreatType::CryptoJacking, "CryptoJacking", "Cryptojacking", "Set_Crypto"},
    {ThreatType::Phishing, "Phishing", "Phishing", "Set_Phish"},
    {ThreatType::PowerShell, "PowerShell", "PowerShell", "Set_Shell"},
    {ThreatType::DenyList, "DenyList", "Deny List", "Nav_Deny"},
    {ThreatType::Facebook, "Facebook", "Facebook", "Set_Face"},
    {ThreatType::FakeNews, "FakeNews", "Fake News", ""},
    {ThreatType::AppStore, "AppStore", "App Store", ""},
    {ThreatType::BotNet, "BotNet", "Botnet", "Set_Botnet"},
    {ThreatType::Process, "Process", "Process", ""},
    {ThreatType::SystemClean, "SystemClean", "System Clean", ""},
    {ThreatType::Audio, "Audio", "Audio", ""},
    {ThreatType::Video, "Video", "Video", ""},
    {ThreatType::NetworkAccess, "NetworkAccess", "Network Access", ""},
    {ThreatType::TikTok, "TikTok", "TikTok", "Set_TikTok"},
    {ThreatType::Homograph, "Homograph", "Homograph", "Set_Homo"},
    {ThreatType::Activity, "Activity", "Activity", ""},
}};

} // namespace threat

/// The case with that raw value; nothing outside 0-29.
constexpr std::optional<ThreatType> threatTypeFromRaw(long long raw) {
    if (raw < 0 || raw >= kThreatTypeCount) return std::nullopt;
    return static_cast<ThreatType>(raw);
}
constexpr int rawValue(ThreatType t) { return static_cast<int>(t); }
constexpr std::string_view title(ThreatType t) { return threat::kTable[rawValue(t)].title; }
constexpr std::string_view imageName(ThreatType t) { return threat::kTable[rawValue(t)].imageName; }
/// The case name ("Advertising", "BadNetwork", ...).
constexpr std::string_view name(ThreatType t) { return threat::kTable[rawValue(t)].name; }

/// The first type, in declaration order, whose title equals the text exactly.
constexpr std::optional<ThreatType> threatTypeFromTitle(std::string_view text) {
    for (const auto& row : threat::kTable)
        if (row.title == text) return row.type;
    return std::nullopt;
}

} // namespace tw
