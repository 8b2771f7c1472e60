/*
 * Checks how compose() puts arguments into a format's markers, and how a Logger's entries reach
 * observers with their message, subsystem, category and level. Observers and the minimum level are
 * shared by all loggers in the process, so each observer test removes its own observer when done.
 */
#include "platform/oslog/OSLog.h"

#include <gtest/gtest.h>

using namespace tw::oslog;

TEST(OSLogCompose, ReplacesMarkersInOrder) {
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    };
    // Inserted text is not scanned again, so an argument of %s%s%n comes out unchanged. A marker
    // with no argument left becomes (missing), and %% needs no argument.
    Case cases[] = {
        {"public object", compose("Agent: Registering %{public}@", {Arg("client")}), "Agent: Registering client"},
        {"bool", compose("Helper: Agent State: %{bool}d", {Arg(true)}), "Helper: Agent State: 1"},
        {"several", compose("%s and %{public}s then %d", {Arg("a"), Arg("b"), Arg(42)}), "a and b then 42"},
        {"long", compose("%ld events", {Arg(7L)}), "7 events"},
        {"percent", compose("100%% sure", {}), "100% sure"},
        {"missing argument", compose("x=%@", {}), "x=(missing)"},
        {"argument is never a format", compose("%@", {Arg("%s%s%n")}), "%s%s%n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(OSLogObserver, SeesEveryEntryWithItsSpeaker) {
    forceStderr(true);
    std::vector<Entry> seen;
    int token = addObserver([&](const Entry& e) { seen.push_back(e); });
    Logger logger("com.tarnwick.macos.agent", "default");
    logger.error("Failed to update shared defaults: %s", "gone");
    // The callback refers to the local vector, so it must be removed before that vector goes out
    // of scope.
    removeObserver(token);
    logger.info("not seen");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "Failed to update shared defaults: gone");
    EXPECT_EQ(seen[0].subsystem, "com.tarnwick.macos.agent");
    EXPECT_EQ(seen[0].category, "default");
    EXPECT_EQ(seen[0].level, Level::error);
}

TEST(OSLogObserver, EntriesBelowTheMinimumLevelAreNotWritten) {
    forceStderr(true);
    std::vector<std::string> seen;
    int token = addObserver([&](const Entry& e) { seen.push_back(e.message); });
    Logger logger("com.tarnwick.macos.agent.filter", "");
    setMinimumLevel(Level::info);
    EXPECT_FALSE(logger.enabled(Level::debug));
    EXPECT_TRUE(logger.enabled(Level::info));
    logger.debug("left out");
    logger.info("kept");
    // The logger made earlier follows this change, so the level is looked up at each call, not
    // fixed at construction.
    setMinimumLevel(Level::debug);
    logger.debug("kept too");
    removeObserver(token);
    EXPECT_EQ(seen, (std::vector<std::string>{"kept", "kept too"}));
}
