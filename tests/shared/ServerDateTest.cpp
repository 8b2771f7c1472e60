// The "Last-Modified" dates of the rules update server, in both forms that are met: the short weekday that
// HTTP servers send and the weekday written out.

#include "shared/ServerDate.h"

#include <gtest/gtest.h>

#include <optional>

using tw::parseServerDate;

namespace {

/// 2025-03-04 12:00:00 UTC, a Tuesday.
constexpr double kNoon = 1741089600.0;

} // namespace

TEST(ServerDate, Forms) {
    struct Case {
        const char* text;
        std::optional<double> want;
    } cases[] = {
        {"Tue, 04 Mar 2025 12:00:00 GMT", kNoon},
        {"Tuesday, 04 Mar 2025 12:00:00 GMT", kNoon},
        {"tuesday, 04 MAR 2025 12:00:00 gmt", kNoon},
        {"Tue, 4 Mar 2025 12:00:00 GMT", kNoon},
        {"Tue, 04 Mar 2025 12:00:00 UTC", kNoon},
        {"Tue, 04 Mar 2025 13:00:00 +0100", kNoon},
        {"Tue, 04 Mar 2025 13:00:00 GMT+01:00", kNoon},
        {"Tue,  04 Mar 2025  12:00:00 GMT", kNoon},
        {"Sat, 29 Feb 2020 00:00:00 GMT", 1582934400.0},
        {"Tue, 04 Mar 2025 12:00:00", std::nullopt},       // no zone
        {"Tue 04 Mar 2025 12:00:00 GMT", std::nullopt},    // no comma
        {"Tues, 04 Mar 2025 12:00:00 GMT", std::nullopt},  // no such weekday form
        {"Tue, 04 March 2025 12:00:00 GMT", std::nullopt}, // the month is short
        {"Tue, 31 Feb 2025 12:00:00 GMT", std::nullopt},
        {"Tue, 04 Mar 25 12:00:00 GMT", std::nullopt},
        {"Tue, 04 Mar 2025 24:00:00 GMT", std::nullopt},
        {"Tue, 04 Mar 2025 12:00 GMT", std::nullopt},
        {"Tuesday, 04-Mar-25 12:00:00 GMT", std::nullopt},
        {"Tue, 04 Mar 2025 12:00:00 PST", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseServerDate(c.text), c.want) << c.text;
}
