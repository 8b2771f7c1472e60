/*
 * Pins the feature table against a second copy written out here, so a change to a key, default or
 * order has to be made in both places. The lookups by AppSetting and by stored key are checked
 * against that copy, and the stored and cloud keys are checked for duplicates. The remaining tests
 * cover AppSettingsStoredObject, the JSON form of one setting with its cloud and local values: it
 * survives encoding and decoding, and a missing or mistyped member is refused with a description
 * of what was wrong.
 */
#include "shared/AppSetting.h"

#include <gtest/gtest.h>

#include <set>

namespace tw {
namespace {

// One expected table line. The keys and defaultValue are compared with what descriptor() returns,
// while imageName, infoKey and threatType are compared with the functions of those names.
struct Row {
    AppSetting setting;
    const char* key;
    const char* titleKey;
    const char* summaryKey;
    // Can differ from key: crypto_setting goes with cryptomining, and phishing_setting with
    // malware. appSettingForKey takes key, not this one.
    const char* cloudKey;
    bool defaultValue;
    const char* imageName;
    const char* infoKey;
    // Empty for ransom, suspect, gateway and tarnwick, which have no ThreatType.
    std::optional<ThreatType> threatType;
};

// The table as the stored settings, the console and the app's string tables know it.
// clang-format off
const Row kExpected[] = {
    {AppSetting::advertising, "advertising", "title_advert_setting", "summary_advert_setting", "advertising", true,
     "Set_Advert", "info_advert", ThreatType::Advertising},
    {AppSetting::profiling, "profiling", "title_profile_setting", "summary_profile_setting", "profiling", true,
     "Set_Profile", "info_profile", ThreatType::Profiling},
    {AppSetting::crypto, "crypto_setting", "title_crypto_setting", "summary_crypto_setting", "cryptomining", true,
     "Set_Crypto", "info_crypto", ThreatType::CryptoJacking},
    {AppSetting::phishing, "phishing_setting", "title_phishing_setting", "summary_phishing_setting", "malware", true,
     "Set_Phish", "info_phishing", ThreatType::Phishing},
    {AppSetting::facebook, "facebook_setting", "title_facebook_setting", "summary_facebook_setting", "facebook", false,
     "Set_Face", "info_face", ThreatType::Facebook},
    {AppSetting::darkweb, "darkweb_setting", "title_darkweb_setting", "summary_darkweb_setting", "anonymous", true,
     "Set_Dark", "info_dark", ThreatType::DarkWeb},
    {AppSetting::forensic, "forensic_setting", "title_forensic_setting", "summary_forensic_setting", "forensic", true,
     "Set_Forensic", "info_forensic", ThreatType::Forensics},
    {AppSetting::geofence, "geography_setting", "title_geography_setting", "summary_geography_setting", "geography",
     true, "Set_Geo", "info_geo", ThreatType::Geofence},
    {AppSetting::tiktok, "tiktok_setting", "title_tiktok_setting", "summary_tiktok_setting", "tiktok", true,
     "Set_TikTok", "info_tiktok", ThreatType::TikTok},
    {AppSetting::homograph, "homograph_setting", "title_homograph_setting", "summary_homograph_setting", "homograph",
     true, "Set_Homo", "info_homo", ThreatType::Homograph},
    {AppSetting::ransom, "ransom_setting", "title_ransomware_setting", "summary_ransomware_setting", "spyware", true,
     "Set_Ransom", "info_ransom", std::nullopt},
    {AppSetting::botnet, "botnet_setting", "title_botnet_setting", "summary_botnet_setting", "botnets", true,
     "Set_Botnet", "info_botnet", ThreatType::BotNet},
    {AppSetting::suspect, "suspect_setting", "title_suspect_setting", "summary_suspect_setting", "domains", true,
     "Set_Suspect", "info_suspect", std::nullopt},
    {AppSetting::gateway, "gateway_setting", "title_gateway_setting", "summary_gateway_setting", "gateway", true,
     "Set_Gateway", "info_gateway", std::nullopt},
    {AppSetting::shell, "shell_setting", "title_shell_setting", "summary_shell_setting", "shell", true, "Set_Shell",
     "info_shell", ThreatType::PowerShell},
    {AppSetting::tarnwick, "tarnwick_setting", "title_tarnwick_setting", "summary_tarnwick_setting", "tarnwick", true,
     "Set_Tarnwick", "info_tarnwick", std::nullopt},
    {AppSetting::execute, "execute_setting", "title_execute_setting", "summary_execute_setting", "execute", true,
     "Set_Execute", "info_execute", ThreatType::Execution},
};
// clang-format on

TEST(AppSetting, TableHoldsTheExactKeysInOrder) {
    auto all = allAppSettings();
    // Fatal, because the loop indexes kExpected with positions from the other list.
    ASSERT_EQ(all.size(), std::size(kExpected));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& want = kExpected[i];
        // Order matters as well as content. Stopping at the first wrong position avoids comparing
        // the texts of two different settings.
        ASSERT_EQ(all[i], want.setting) << i;
        const auto& d = descriptor(all[i]);
        EXPECT_EQ(d.key, want.key) << i;
        EXPECT_EQ(d.titleKey, want.titleKey) << i;
        EXPECT_EQ(d.summaryKey, want.summaryKey) << i;
        EXPECT_EQ(d.cloudKey, want.cloudKey) << i;
        EXPECT_EQ(d.defaultValue, want.defaultValue) << i;
        EXPECT_EQ(imageName(all[i]), want.imageName) << i;
        EXPECT_EQ(infoKey(all[i]), want.infoKey) << i;
        EXPECT_EQ(threatType(all[i]), want.threatType) << i;
        // No string tables yet: the texts are their keys.
        EXPECT_EQ(title(all[i]), want.titleKey) << i;
        EXPECT_EQ(summary(all[i]), want.summaryKey) << i;
        EXPECT_EQ(infoText(all[i]), want.infoKey) << i;
    }
}

TEST(AppSetting, LookupByKeyIsExact) {
    for (const auto& row : kExpected)
        EXPECT_EQ(appSettingForKey(row.key), row.setting) << row.key;
    // Near misses: among them a capital letter, a trailing space, the enumerator name geofence,
    // whose key is geography_setting, and cryptomining, which is a cloud key. None of them may
    // match.
    for (std::string_view text : {"", "Advertising", "advertising ", "geofence", "cryptomining", "crypto"})
        EXPECT_EQ(appSettingForKey(text), std::nullopt) << text;
}

TEST(AppSetting, KeysAndCloudKeysAreUnique) {
    // The sets hold views, so the text behind each descriptor has to outlive the loop.
    std::set<std::string_view> keys, cloudKeys;
    for (auto s : allAppSettings()) {
        // insert gives false in second when the key is already there.
        EXPECT_TRUE(keys.insert(descriptor(s).key).second);
        EXPECT_TRUE(cloudKeys.insert(descriptor(s).cloudKey).second);
    }
}

TEST(AppSettingsStoredObject, RoundTrips) {
    // Runs all four pairs of values, so swapping cloud and local in just one of encode and decode
    // would show up in the mixed pairs.
    for (bool cloud : {false, true}) {
        for (bool local : {false, true}) {
            AppSettingsStoredObject o{"crypto_setting", cloud, local};
            auto back = AppSettingsStoredObject::decode(o.encode());
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, o);
        }
    }
    // The unknown member extra is ignored, and the line break inside the raw string is plain JSON
    // white space.
    auto list = decodeList<AppSettingsStoredObject>(
        R"([{"key":"advertising","cloudValue":true,"localValue":false,"extra":1},
            {"key":"gateway_setting","cloudValue":false,"localValue":true}])");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], (AppSettingsStoredObject{"advertising", true, false}));
    EXPECT_EQ(*decodeList<AppSettingsStoredObject>(encodeList(*list)), *list);
}

// A missing key is simply named, while a wrong kind is reported as the member, then the expected
// kind and the kind found. The number 1 is not accepted for a boolean.
TEST(AppSettingsStoredObject, RefusesMissingOrMistypedMembers) {
    struct Case {
        const char* json;
        const char* description;
    };
    const Case cases[] = {
        {R"({"cloudValue":true,"localValue":false})", "missing key \"key\""},
        {R"({"key":"advertising","localValue":false})", "missing key \"cloudValue\""},
        {R"({"key":"advertising","cloudValue":true})", "missing key \"localValue\""},
        {R"({"key":"advertising","cloudValue":1,"localValue":false})", "cloudValue: expected boolean, found number"},
        {R"({"key":"advertising","cloudValue":true,"localValue":"false"})",
         "localValue: expected boolean, found string"},
        {R"({"key":7,"cloudValue":true,"localValue":false})", "key: expected string, found number"},
        {R"([])", "expected object, found array"},
    };
    for (const auto& c : cases) {
        auto decoded = AppSettingsStoredObject::decode(c.json);
        ASSERT_FALSE(decoded) << c.json;
        EXPECT_EQ(decoded.error().description(), c.description) << c.json;
    }
    // The first element is good, but the second lacks localValue, so the whole list is refused.
    // The error gives the position counted from 0, hence [1].
    auto list = decodeList<AppSettingsStoredObject>(
        R"([{"key":"advertising","cloudValue":true,"localValue":false},{"key":"profiling","cloudValue":true}])");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().description(), "missing key \"localValue\" in [1]");
}

} // namespace
} // namespace tw
