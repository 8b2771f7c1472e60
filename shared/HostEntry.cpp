/*
 * Trims a host name entry and drops one final dot where it names a host, as a copy or in place.
 * Both forms take the length to keep from the same helper, so they agree on every entry.
 */
#include "shared/HostEntry.h"

#include "shared/ParserBase.h"

namespace tw {

namespace {

/// How much of the trimmed text to keep: all of it, or all but its final dot.
std::size_t keptLength(std::string_view text) {
    // A lone "." stays, since dropping it would leave nothing.
    if (text.size() < 2 || text.back() != '.') return text.size();
    const std::string_view name = text.substr(0, text.size() - 1);
    bool digitsAndDots = true;
    bool namesSomething = false;
    for (const char c : name) {
        if ((c < '0' || c > '9') && c != '.') digitsAndDots = false;
        if (c != '*' && c != '?' && c != '.') namesSomething = true;
    }
    // "trail.example." loses its dot, while "10.0.0." and "*." keep theirs.
    return digitsAndDots || !namesSomething ? text.size() : name.size();
}

} // namespace

std::string hostEntryForm(std::string_view entry) {
    const std::string_view text = trimmingWhitespaceAndNewlines(entry);
    return std::string(text.substr(0, keptLength(text)));
}

void makeHostEntryForm(std::string& entry) {
    const std::string_view text = trimmingWhitespaceAndNewlines(entry);
    const auto start = static_cast<std::size_t>(text.data() - entry.data());
    const std::size_t length = keptLength(text);
    if (start == 0 && length == entry.size()) return;
    // The tail goes first, because erasing the front would shift the offset start + length.
    entry.erase(start + length);
    entry.erase(0, start);
}

} // namespace tw
