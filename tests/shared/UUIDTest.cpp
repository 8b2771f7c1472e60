/*
 * Checks the random generator of UUID, its text form and its strict parser. Generated values must
 * pass isVersion4Text and be new to a set; parsing accepts either letter case, while printing
 * gives upper case. The fork test compares the child's first value with the parent's next one,
 * which would be equal if both continued from the same copied state.
 */
#include "shared/UUID.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <unordered_set>

namespace tw {
namespace {

// XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX in upper-case hex.
bool isVersion4Text(const std::string& t) {
    // Comes first because the return statement reads fixed positions up to 19.
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen != (t[i] == '-')) return false;
        if (!hyphen && !((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'A' && t[i] <= 'F'))) return false;
    }
    // Position 14 is the version digit. The digit at 19 starts with the variant bits 10, which
    // leaves 8, 9, A and B.
    return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'A' || t[19] == 'B');
}

TEST(UUID, RandomIsVersion4InUpperCase) {
    std::unordered_set<UUID> seen;
    for (int i = 0; i < 1000; ++i) {
        UUID u = UUID::random();
        ASSERT_TRUE(isVersion4Text(u.toString())) << u.toString();
        EXPECT_TRUE(seen.insert(u).second);
    }
}

TEST(UUID, TextRoundTripsInEitherCase) {
    auto lower = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    auto upper = UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(lower->toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_TRUE(UUID().isNil());
    EXPECT_EQ(UUID().toString(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUID, RefusesOtherForms) {
    for (std::string_view text : {
             "",
             "E621E1F8C36C495A93FC0C247A3E6E5F",       // no hyphens
             "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", // braces
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5",    // short
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",  // long
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",   // not hex
             "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",   // hyphen misplaced
             " E621E1F8-C36C-495A-93FC-0C247A3E6E5",   // space
         }) {
        EXPECT_FALSE(UUID::fromString(text)) << text;
    }
    std::string withNul = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    // The NUL replaces the last digit while the length stays 36, so the refusal is due to the byte
    // and not to a short text.
    withNul[35] = '\0';
    EXPECT_FALSE(UUID::fromString(withNul));
}

} // namespace
} // namespace tw

TEST(UUID, ForkedChildNeverRepeatsItsParentsIdentifiers) {
    (void)tw::UUID::random(); // the parent's pool is filled and partly used
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        std::string text = tw::UUID::random().toString();
        bool ok = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    char buffer[64] = {};
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    // One read is enough: a pipe takes a write this small in one piece. A child that wrote nothing
    // gives 0 here, because the parent closed its write end before reading.
    ASSERT_EQ(n, 36);
    EXPECT_NE(std::string(buffer, 36), tw::UUID::random().toString());
}
