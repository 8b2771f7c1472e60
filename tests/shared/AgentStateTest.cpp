/*
 * Checks that AgentState encodes to a JSON object with one required boolean, active, that decoding
 * ignores extra members but refuses a missing or mistyped one, and that a new AgentStatus starts
 * inactive.
 */
#include "shared/AgentState.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(AgentState, IsOneRequiredBoolean) {
    EXPECT_EQ(AgentState{true}.encode(), R"({"active":true})");
    EXPECT_EQ(AgentState{false}.encode(), R"({"active":false})");
    EXPECT_EQ(*AgentState::decode(R"({"active":true})"), AgentState{true});
    EXPECT_EQ(*AgentState::decode(R"({"active":false,"version":2})"), AgentState{false});

    // Neither the number 1 nor the text "true" is taken for a boolean, and a bare true is not an
    // object.
    for (const char* bad : {R"({})", R"({"active":1})", R"({"active":"true"})", R"({"active":null})", "true", ""})
        EXPECT_FALSE(AgentState::decode(bad)) << bad;
    EXPECT_EQ(AgentState::decode("{}").error().description(), "missing key \"active\"");

    AgentStatus status;
    EXPECT_FALSE(status.state.active);
    status.state = *AgentState::decode(R"({"active":true})");
    EXPECT_TRUE(status.state.active);
}

} // namespace
} // namespace tw
