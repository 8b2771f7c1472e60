/*
 * Checks the texts produced for byte counts, abbreviated numbers and JSON arrays. The expectations
 * live in helper functions so that the same tables run once under the default locale and once
 * under a locale with a decimal comma, where the output must not change. The JSON test also
 * captures standard output, because a refused value is reported there in addition to the empty
 * result.
 */
#include "shared/FormatData.h"
#include "tests/support/CommaLocale.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <optional>

using tw::FormatData;
using tw::test::CommaLocale;

// glibc keeps the search path of a locale loaded through LOCPATH for the life of the process; the leak
// checker of sanitizer builds would count it as ours.
extern "C" const char* __lsan_default_suppressions() {
    // Each line is one suppression: a leak whose call stack includes the named function is left
    // out of the report. The leak checker's runtime looks this function up by name, hence the C
    // linkage.
    return "leak:__argz_add_sep\nleak:__argz_create_sep\n";
}

namespace {

void expectBytesDecimal() {
    struct Case {
        std::uint64_t count;
        const char* want;
    };
    // Units step by 1024, and zero is written without unit or fraction. The unit is chosen before
    // rounding: 1048575 is still below 1024 * 1024, so it is divided by 1024 once, giving
    // 1023.999, which prints as "1024.0 KB" and not "1.0 MB". The largest 64-bit count is just
    // under 16 * 2^60 and rounds to "16.0 EB".
    Case cases[] = {
        {0, "0"},
        {1, "1.0 B"},
        {512, "512.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {17179869184ull, "16.0 GB"},
        {25274527744ull, "23.5 GB"},
        {1ull << 60, "1.0 EB"},
        {std::numeric_limits<std::uint64_t>::max(), "16.0 EB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatData::bytesDecimal(c.count), c.want) << c.count;
}

void expectAbbreviateNumber() {
    struct Case {
        std::int64_t n;
        const char* want;
    };
    // The single decimal is cut off, not rounded: 1999 gives "1.9K" and 999999 gives "999.9K", so
    // a value cannot appear to reach the next unit. B is the largest unit, which is why 10^18
    // prints with ten digits before the point. The minimum is listed because its magnitude has no
    // positive int64 counterpart, so plainly negating it would overflow.
    Case cases[] = {
        {0, "0"},
        {999, "999"},
        {-999, "-999"},
        {1000, "1.0K"},
        {1999, "1.9K"},
        {-1500, "-1.5K"},
        {999999, "999.9K"},
        {1000000, "1.0M"},
        {2500000, "2.5M"},
        {1000000000, "1.0B"},
        {-1999999999, "-1.9B"},
        {1000000000000000000, "1000000000.0B"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036.8B"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036.8B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatData::abbreviateNumber(c.n), c.want) << c.n;
}

void expectJsonWithPoints() {
    nlohmann::json list = nlohmann::json::array({{{"code", "ru"}, {"country", "Russia"}, {"managed", true}},
                                                 {{"ratio", 2.5}, {"count", -3}, {"none", nullptr}}});
    auto text = FormatData::ArrayToJSONString(list);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\n  {"), std::string::npos) << *text; // indented, one member per line
    EXPECT_NE(text->find("2.5"), std::string::npos) << *text;
    // Parsing the text back proves that it is valid JSON with the same content, independent of the
    // layout checked above.
    EXPECT_EQ(nlohmann::json::parse(*text), list);
}

} // namespace

TEST(FormatData, BytesDecimal) {
    expectBytesDecimal();
}

TEST(FormatData, AbbreviateNumber) {
    expectAbbreviateNumber();
}

TEST(FormatData, UnderACommaLocaleNumbersKeepTheirPoint) {
    CommaLocale locale;
    // An empty name means no such locale could be had. Carrying on would merely repeat the tests
    // above, so the test is reported as skipped and not as passed.
    if (locale.name().empty())
        GTEST_SKIP() << "no locale with a decimal comma is installed and localedef cannot make one";
    expectBytesDecimal();
    expectAbbreviateNumber();
    expectJsonWithPoints();
}

TEST(FormatData, ArrayToJSONString) {
    ::testing::internal::CaptureStdout();
    auto empty = FormatData::ArrayToJSONString(nlohmann::json::array());
    // An empty array is a success and must print nothing; the capture has to start before the call
    // for this to be seen.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(nlohmann::json::parse(*empty), nlohmann::json::array());

    expectJsonWithPoints();

    struct Case {
        const char* name;
        nlohmann::json value;
        // Holds just the start of the expected output, so a message that ends in variable detail
        // can still be checked.
        const char* printed;
    };
    // The JSON library by itself writes NaN and infinity as null, so these cases show that such
    // values are refused and not silently changed. A lone string is refused although it is valid
    // JSON, because the top level must be a container. Bad UTF-8 takes a different path with its
    // own message.
    Case cases[] = {
        {"binary data", nlohmann::json::array({nlohmann::json::binary({1, 2, 3})}),
         "Array contains non-JSON-Serializable elements\n"},
        {"nested NaN", nlohmann::json::array({{{"x", std::nan("")}}}),
         "Array contains non-JSON-Serializable elements\n"},
        {"infinity", nlohmann::json::array({HUGE_VAL}), "Array contains non-JSON-Serializable elements\n"},
        {"not a container", nlohmann::json("text"), "Array contains non-JSON-Serializable elements\n"},
        {"not UTF-8", nlohmann::json::array({std::string("\xff\xfe")}), "Failed to convert array to JSON string: "},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        auto text = FormatData::ArrayToJSONString(c.value);
        // Ends the capture before the expectations run, so that their failure messages reach the
        // real output.
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(text) << c.name;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << c.name << ": " << printed;
    }
}
