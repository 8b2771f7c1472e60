/*
 * Checks that replacingInvalidUtf8 puts U+FFFD in place of invalid bytes and leaves valid text,
 * NUL included, as it is.
 */
#include "shared/Utf8Text.h"

#include <gtest/gtest.h>

using tw::replacingInvalidUtf8;

TEST(Utf8Text, ReplacesWhatIsNotUtf8AndKeepsTheRest) {
    const std::string bad = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // Each byte of a refused sequence gets its own mark: the surrogate ED A0 80 yields three. The
    // literals are split after \xBC because the following "c" would otherwise be read as another
    // hex digit.
    Case cases[] = {
        {"ascii", "login.example.net", "login.example.net"},
        {"valid multi-byte kept",
         "b\xC3\xBC"
         "cher.example \xF0\x9F\x98\x80",
         "b\xC3\xBC"
         "cher.example \xF0\x9F\x98\x80"},
        {"stray continuation", "a\x80z", "a" + bad + "z"},
        {"truncated at the end", "ab\xC3", "ab" + bad},
        {"overlong slash", "\xC0\xAF", bad + bad},
        {"surrogate", "\xED\xA0\x80", bad + bad + bad},
        {"above U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad},
        {"0xFF and 0xFE", "\xFF\xFE", bad + bad},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replacingInvalidUtf8(c.in), c.want) << c.name;
}
