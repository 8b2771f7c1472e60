#pragma once

// Matching of the wildcard host patterns of the filters rules file. "*" stands for any run of characters,
// the empty run included, and "?" for one character; every other character stands for itself
// (case-sensitive). The rules have always been matched by a recursive walk over the first characters,
// whose quirks are part of what a rule means and are kept exactly:
//   - "?" also matches when the text is already used up: "ads?" matches "ads";
//   - a pattern that starts with "*" and has more after it never matches an empty text, so "a**" does not
//     match "a" although "a*" does;
//   - a "*" in the pattern that meets a "*" in the text is taken as that character, not as a wildcard.
// The walk here gives the same answers without the exponential cost of the plain recursion on patterns
// with many "*": each (pattern star, text position) pair is explored at most once.

#include <string_view>

namespace tw {

class WildcardMatching {
public:
    /// Whether the pattern matches the whole text.
    static bool matches(std::string_view pattern, std::string_view text);
};

} // namespace tw
