// One copy per session, on a private session bus: the first claim owns the name, a later one asks it to come
// forward and is told so; a released name can be claimed again; no bus, no check.

#include "platform/instance/SessionInstance.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrivateBus.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using tw::platform::SessionInstance;
using Outcome = SessionInstance::Outcome;
constexpr const char* kName = "com.tarnwick.macos.agent";

bool eventually(const std::function<bool()>& holds) {
    return tw::testing::eventually(holds, std::chrono::seconds(30));
}

class SessionInstanceTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bus = tw::test::PrivateBus::start(&why);
        if (!bus) GTEST_SKIP() << why;
    }
    std::unique_ptr<tw::test::PrivateBus> bus;
};

TEST_F(SessionInstanceTest, aLaterStartRaisesTheFirstAndTheNameCanBeHandedOn) {
    std::atomic<int> raised{0};
    auto first = SessionInstance::claim(
        kName, [&] { ++raised; }, bus->address());
    ASSERT_EQ(first.outcome, Outcome::owner) << first.error;
    ASSERT_TRUE(first.instance && first.instance->owned());

    for (int start = 1; start <= 2; ++start) {
        std::atomic<int> secondRaised{0};
        auto second = SessionInstance::claim(
            kName, [&] { ++secondRaised; }, bus->address());
        EXPECT_EQ(second.outcome, Outcome::otherRaised) << second.error;
        EXPECT_FALSE(second.instance);
        EXPECT_TRUE(eventually([&] { return raised == start; })) << "the first was not asked to come forward";
        EXPECT_EQ(secondRaised, 0);
    }

    // Released (before a relaunch), the name goes to the next start.
    first.instance->release();
    EXPECT_FALSE(first.instance->owned());
    first.instance->release(); // twice is harmless
    auto next = SessionInstance::claim(kName, {}, bus->address());
    EXPECT_EQ(next.outcome, Outcome::owner) << next.error;
}

TEST_F(SessionInstanceTest, anOwnerThatDoesNotAnswerIsNeitherJoinedNorTakenAsRaised) {
    // Some connection holds the name but serves nothing there (a copy shutting down, another program).
    auto holder = sdbus::createSessionBusConnectionWithAddress(bus->address());
    holder->requestName(kName);
    auto claim = SessionInstance::claim(kName, {}, bus->address());
    EXPECT_EQ(claim.outcome, Outcome::otherSilent);
    EXPECT_NE(claim.error.find(kName), std::string::npos) << claim.error;
    EXPECT_FALSE(claim.instance);
}

TEST_F(SessionInstanceTest, aSessionBusThatGoesLeavesTheOwnerRunning) {
    tw::testsupport::LogCapture log;
    auto first = SessionInstance::claim(kName, {}, bus->address());
    ASSERT_EQ(first.outcome, Outcome::owner) << first.error;
    std::string why;
    ASSERT_TRUE(bus->restart(&why)) << why;
    EXPECT_TRUE(eventually([&] {
        return !log.startingWith("Session: lost the session bus, com.tarnwick.macos.agent is no longer held: ").empty();
    })) << "the owner's loop did not see its bus go";
    // The name went with the old bus, so a new start owns it.
    auto next = SessionInstance::claim(kName, {}, bus->address());
    EXPECT_EQ(next.outcome, Outcome::owner) << next.error;
    first.instance->release();
    EXPECT_FALSE(first.instance->owned());
}

TEST_F(SessionInstanceTest, withoutABusTheStartRunsUnchecked) {
    auto claim = SessionInstance::claim(kName, {}, "unix:path=/nonexistent/tw-no-bus");
    EXPECT_EQ(claim.outcome, Outcome::noBus);
    EXPECT_FALSE(claim.error.empty());
    EXPECT_FALSE(claim.instance);
}

TEST(SessionInstancePath, theObjectPathFollowsTheName) {
    EXPECT_EQ(SessionInstance::objectPath("com.tarnwick.macos.agent"), "/com/tarnwick/macos/agent");
    EXPECT_EQ(SessionInstance::objectPath("org.example.my-app"), "/org/example/my_app");
}

} // namespace
