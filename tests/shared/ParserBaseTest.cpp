/*
 * Checks which characters are trimmed from the ends of a text and which stop the trimming.
 */
#include "shared/ParserBase.h"

#include <gtest/gtest.h>

using namespace tw;

TEST(ParserBase, TrimsUnicodeWhiteSpaceAndNewlines) {
    struct Case {
        const char* name;
        std::string_view in;
        std::string_view want;
    };
    // Bytes that do not decode count as content: "\xe3\x80" is the start of an ideographic space
    // (e3 80 80) but, being cut short, stays along with the blank before it.
    Case cases[] = {
        {"empty", "", ""},
        {"only blanks", " \t\r\n\v\f", ""},
        {"ascii", "  192.0.2.1/32 \n", "192.0.2.1/32"},
        {"inner space kept", " a b ", "a b"},
        {"no-break and ideographic", "\u00a0192.0.2.1\u3000", "192.0.2.1"},
        {"NEL, line and paragraph separators", "\u0085\u2028x\u2029", "x"},
        {"en and thin spaces", "\u2002\u2009x\u202f\u205f", "x"},
        {"zero-width space is not white space", "\u200bx", "\u200bx"},
        {"invalid UTF-8 stops trimming", " \xff x \xfe ", "\xff x \xfe"},
        {"truncated sequence at the end", "x \xe3\x80", "x \xe3\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimmingWhitespaceAndNewlines(c.in), c.want) << c.name;
}
