/*
 * Checks how InstallationConfig::load turns a JSON file into a configuration, or into an error
 * with the file, the key, a reason and a flag for an absent file. The tests of single keys start
 * from one valid object, change it, write it to tarnwick.conf in the fixture's directory and load
 * that, so a failure points at the change. The last test reaches the file through path() and
 * loadDefault() instead, which follow an environment variable.
 */
#include "platform/config/InstallationConfig.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

using tw::platform::InstallationConfig;

namespace {

// gtest builds a new fixture for each test, so every test starts with its own directory that holds
// ca.pem but no tarnwick.conf.
class InstallationConfigTest : public ::testing::Test {
protected:
    // valid() names this file, and load reports a CA file that it cannot read, so it must exist
    // before the first load. The opening line alone is enough for load to accept it.
    void SetUp() override { dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\n"); }

    // Returned by value, so a test can erase or replace keys in its own copy. The console URL ends
    // in a slash and caFile is relative, which lets ReadsEveryKey check that both are normalised.
    // The secret has exactly 8 characters, the number that the error for a short one mentions.
    static nlohmann::json valid() {
        return {
            {"updateServerURL", "https://updates.example.net"},
            {"consoleURL", "https://console.example.net:8443/"},
            {"geoIpURL", "https://geo.example.net"},
            {"tenantId", "t-1234"},
            {"rulesSecret", "abcdefgh"},
            {"caFile", "ca.pem"},
        };
    }

    // Uses the same name each time, so a loop replaces the previous case's text before it loads
    // the next.
    std::filesystem::path write(const std::string& text) { return dir.write("tarnwick.conf", text); }

    tw::test::TempDir dir{"tarnwick-config"};
};

} // namespace

TEST_F(InstallationConfigTest, ReadsEveryKey) {
    auto file = write(valid().dump());
    auto config = InstallationConfig::load(file);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->updateServerURL, "https://updates.example.net");
    EXPECT_EQ(config->consoleURL, "https://console.example.net:8443"); // the trailing slash goes
    EXPECT_EQ(config->geoIpURL, "https://geo.example.net");
    EXPECT_EQ(config->tenantId, "t-1234");
    EXPECT_EQ(config->rulesSecret, "abcdefgh");
    EXPECT_EQ(config->caFile, dir.path() / "ca.pem"); // relative to the file
}

TEST_F(InstallationConfigTest, TenantAndCAFileAreOptional) {
    auto j = valid();
    j.erase("tenantId");
    j.erase("caFile");
    auto config = InstallationConfig::load(write(j.dump()));
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_FALSE(config->tenantId);
    EXPECT_FALSE(config->caFile);
}

TEST_F(InstallationConfigTest, ErrorsNameTheFileAndTheKey) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        std::string key;
        // Only a fragment of the reason is compared, so the wording around it can change without
        // touching the table.
        std::string reasonHas;
    };
    Case cases[] = {
        {"console missing", [](auto& j) { j.erase("consoleURL"); }, "consoleURL", "missing"},
        {"geo missing", [](auto& j) { j.erase("geoIpURL"); }, "geoIpURL", "missing"},
        {"update server null", [](auto& j) { j["updateServerURL"] = nullptr; }, "updateServerURL", "missing"},
        {"url not a string", [](auto& j) { j["consoleURL"] = 42; }, "consoleURL", "string"},
        {"plain http", [](auto& j) { j["geoIpURL"] = "http://geo.example.net"; }, "geoIpURL", "https://"},
        {"url with a path", [](auto& j) { j["consoleURL"] = "https://console.example.net/common"; }, "consoleURL",
         "base URL"},
        {"url with a user", [](auto& j) { j["consoleURL"] = "https://u@console.example.net"; }, "consoleURL",
         "base URL"},
        {"url without host", [](auto& j) { j["consoleURL"] = "https://"; }, "consoleURL", "no host"},
        {"secret missing", [](auto& j) { j.erase("rulesSecret"); }, "rulesSecret", "missing"},
        {"secret too short", [](auto& j) { j["rulesSecret"] = "abc"; }, "rulesSecret", "8 characters"},
        {"tenant not a string", [](auto& j) { j["tenantId"] = true; }, "tenantId", "string"},
        {"CA file unreadable", [](auto& j) { j["caFile"] = "/nonexistent/ca.pem"; }, "caFile", "cannot read"},
    };
    for (const auto& c : cases) {
        auto j = valid();
        // Spoils one key of a fresh valid object, so the reported key can only be the one in the
        // table.
        c.change(j);
        auto file = write(j.dump());
        auto config = InstallationConfig::load(file);
        ASSERT_FALSE(config) << c.name;
        EXPECT_EQ(config.error().file, file) << c.name;
        EXPECT_EQ(config.error().key, c.key) << c.name;
        EXPECT_NE(config.error().reason.find(c.reasonHas), std::string::npos)
            << c.name << ": " << config.error().reason;
        std::string message = config.error().message();
        EXPECT_NE(message.find(file.string()), std::string::npos) << c.name;
        // The quotes are part of the search, so the key has to stand in the message as a quoted
        // name of its own.
        EXPECT_NE(message.find("\"" + c.key + "\""), std::string::npos) << c.name;
    }
}

TEST_F(InstallationConfigTest, AMissingOrMalformedFileIsNamed) {
    auto missing = InstallationConfig::load(dir.path() / "absent.conf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().file, dir.path() / "absent.conf");
    EXPECT_NE(missing.error().message().find("absent.conf"), std::string::npos);
    EXPECT_TRUE(missing.error().missing) << "no file is a plain installation";

    // Cut-off JSON, JSON of the wrong shape and an empty file: the fault lies with the whole file,
    // so no key is named.
    for (const char* text : {"{\"consoleURL\": ", "[1, 2]", ""}) {
        auto bad = InstallationConfig::load(write(text));
        ASSERT_FALSE(bad) << text;
        EXPECT_FALSE(bad.error().missing) << "a broken file is a fault: " << text;
        EXPECT_TRUE(bad.error().key.empty()) << text;
        EXPECT_NE(bad.error().message().find("tarnwick.conf"), std::string::npos) << text;
    }
}

TEST_F(InstallationConfigTest, TheEnvironmentPointsAtAnotherFile) {
    auto file = write(valid().dump());
    ::setenv(tw::platform::kConfigPathEnv, file.c_str(), 1);
    // path() has to look at the variable on every call: it follows setenv here and returns to the
    // default path after unsetenv below. A value remembered from the first call would fail one of
    // the two checks.
    EXPECT_EQ(InstallationConfig::path(), file);
    auto config = InstallationConfig::loadDefault();
    // An EXPECT, because a failed ASSERT would return before unsetenv and leave the variable set
    // for later tests in this process.
    EXPECT_TRUE(config);
    ::unsetenv(tw::platform::kConfigPathEnv);
    EXPECT_EQ(InstallationConfig::path(), tw::platform::kDefaultConfigPath);
}
