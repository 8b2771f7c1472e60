// The filter configuration file: what it reads as, and that changes to it are noticed.

#include "platform/netext/FilterConfiguration.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

using tw::platform::FilterConfiguration;
using tw::platform::FilterConfigurationMonitor;
using namespace std::chrono_literals;

// Each row gives the text, whether it parses, and what the two filters then do. Both filters need
// "enabled" to be true, and "filterSockets" and "filterPackets" count as on when absent, so
// {"enabled": true} runs both. A "provider" of false switches both off, while a wrong type or
// broken JSON is an error and never a silent "off".
TEST(FilterConfiguration, ReadsTheFlagsAndRefusesAnythingElse) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        bool flowFilter, packetFilter;
    };
    const Case cases[] = {
        {"empty object: never switched on", "{}", true, false, false},
        {"enabled", R"({"enabled": true})", true, true, true},
        {"enabled, no DNS learning", R"({"enabled": true, "filterPackets": false})", true, true, false},
        {"enabled, no flow filter", R"({"enabled": true, "filterSockets": false})", true, false, true},
        {"switched off", R"({"enabled": false, "filterSockets": true})", true, false, false},
        {"unknown keys are left alone", R"({"enabled": true, "description": "Tarnwick"})", true, true, true},
        {"provider removed", R"({"enabled": true, "provider": false})", true, false, false},
        {"described", R"({"enabled": true, "provider": true, "localizedDescription": "Tarnwick"})", true, true, true},
        {"a description that is no text", R"({"enabled": true, "localizedDescription": 3})", false, false, false},
        {"provider as text", R"({"provider": "yes"})", false, false, false},
        {"a flag as text", R"({"enabled": "yes"})", false, false, false},
        {"a flag as number", R"({"enabled": 1})", false, false, false},
        {"not an object", R"([true])", false, false, false},
        {"cut short", R"({"enabled": tr)", false, false, false},
        {"empty", "", false, false, false},
    };
    // A refused text has no value to look into, so those rows stop after the hasValue check; their
    // two filter columns are just fillers.
    for (const auto& c : cases) {
        auto parsed = FilterConfiguration::parse(c.text);
        ASSERT_EQ(parsed.hasValue(), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(parsed->runsFlowFilter(), c.flowFilter) << c.name;
        EXPECT_EQ(parsed->runsPacketFilter(), c.packetFilter) << c.name;
    }
}

TEST(FilterConfiguration, MissingFileIsOffAndASavedOneReadsBack) {
    tw::test::TempDir dir;
    // The test never makes "sub", so the first load meets a missing directory as well as a missing
    // file, and save has to cope with that too.
    const auto file = dir.path() / "sub" / FilterConfiguration::kFileName;
    auto missing = FilterConfiguration::load(file);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->enabled);
    EXPECT_FALSE(missing->provider);

    FilterConfiguration config;
    config.enabled = true;
    config.filterPackets = false;
    // The quotes have to be escaped on saving and restored on loading, or the comparison of the
    // whole object fails.
    config.localizedDescription = "Tarnwick \"filter\"";
    ASSERT_TRUE(config.save(file));
    auto back = FilterConfiguration::load(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, config);

    // The temporary stream is closed at the end of the statement, so the broken text is on disk
    // before load reads it.
    std::ofstream(file) << "{\"enabled\": nope}";
    auto bad = FilterConfiguration::load(file);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find(file.string()), std::string::npos) << bad.error();
}

TEST(FilterConfigurationMonitor, NoticesWritesReplacementsAndRemovalOfItsFileOnly) {
    tw::test::TempDir dir;
    const auto file = dir.path() / "container" / FilterConfiguration::kFileName;
    // Declared before the monitor so that it outlives the callback, and atomic so that the
    // callback may run on another thread.
    std::atomic<int> changes{0};
    FilterConfigurationMonitor monitor(file, [&] { ++changes; });
    ASSERT_FALSE(monitor.start());

    // Polls for up to 30 s (6000 times 5 ms) but returns on the first change. The count is taken
    // before each edit, otherwise a quick notification would already be in it and the wait would
    // run out.
    auto waitForChange = [&](int before) {
        for (int i = 0; i < 6000 && changes.load() == before; ++i)
            std::this_thread::sleep_for(5ms);
        return changes.load() > before;
    };
    int before = changes.load();
    FilterConfiguration on;
    on.enabled = true;
    ASSERT_TRUE(on.save(file)); // replaced by rename
    EXPECT_TRUE(waitForChange(before));

    before = changes.load();
    std::ofstream(file) << R"({"enabled": false})"; // written in place
    EXPECT_TRUE(waitForChange(before));

    before = changes.load();
    std::filesystem::remove(file);
    EXPECT_TRUE(waitForChange(before));

    // One edit may be reported more than once, so late reports of the removal get time to arrive
    // before the new count is taken.
    std::this_thread::sleep_for(50ms);
    before = changes.load();
    std::ofstream(dir.path() / "container" / "other.json") << "{}";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(changes.load(), before);
    monitor.stop();
}
