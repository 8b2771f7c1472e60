#pragma once

// The date of an HTTP answer's "Last-Modified" header, as the rules update server sends it. The extension
// and the app read it with this one parser, so both judge a rules file's age alike.

#include <optional>
#include <string_view>

namespace tw {

/// A server date ("Tue, 04 Mar 2025 10:15:00 GMT", or the weekday written out: "Tuesday, ...") in seconds
/// since 1970; nothing when it cannot be read. Month and weekday names are English, in any case; the zone is
/// GMT, UTC or UT, optionally with an offset (+hh:mm, +hhmm), or an offset alone.
std::optional<double> parseServerDate(std::string_view text);

} // namespace tw
