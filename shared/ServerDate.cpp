/*
 * Turns the text of a server date into seconds since 1970, refusing the whole text as soon as one
 * part does not fit. The text is cut at the comma into weekday and remainder, and the remainder at
 * spaces into five parts, each checked by its own rule. Calendar arithmetic then gives the day
 * count, to which the clock time is added and from which the zone offset is taken. Nothing depends
 * on the process's locale or time zone.
 */
#include "shared/ServerDate.h"

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

namespace tw {

namespace {

// Folds only A to Z, so the result is the same under any locale; other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Reads `count` decimal digits at `pos`; nothing when any is not a digit.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "+hh:mm", "+hhmm", "+hh" (or "-"), in seconds east of UTC.
std::optional<int> parseOffset(std::string_view text) {
    if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
    int sign = text[0] == '-' ? -1 : 1;
    text.remove_prefix(1);
    // Minutes start at zero for the "+hh" form; hours start empty and are set by whichever form
    // matches.
    std::optional<int> hours, minutes = 0;
    if (text.size() == 2) {
        hours = digits(text, 0, 2);
    } else if (text.size() == 4) {
        hours = digits(text, 0, 2);
        minutes = digits(text, 2, 2);
    } else if (text.size() == 5 && text[2] == ':') {
        hours = digits(text, 0, 2);
        minutes = digits(text, 3, 2);
    } else {
        return std::nullopt;
    }
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-0530" gives -(5 * 3600 + 30 * 60) = -19800.
    return sign * (*hours * 3600 + *minutes * 60);
}

std::optional<int> parseZone(std::string_view zone) {
    // "UTC" has to come before "UT": otherwise "UTC+01:00" would match "UT" and leave "C+01:00",
    // which is no offset.
    for (std::string_view name : {"GMT", "UTC", "UT"}) {
        if (zone.size() >= name.size() && equalsIgnoringCase(zone.substr(0, name.size()), name)) {
            std::string_view rest = zone.substr(name.size());
            if (rest.empty()) return 0;
            return parseOffset(rest);
        }
    }
    return parseOffset(zone);
}

// Runs of spaces count as one separator and yield no empty parts, so the space after the comma
// does no harm. The parts are views into the given text and must not outlive it.
std::vector<std::string_view> splitOnSpaces(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ')
            ++i;
        if (i > start) parts.push_back(text.substr(start, i - start));
    }
    return parts;
}

} // namespace

std::optional<double> parseServerDate(std::string_view text) {
    // weekday "," day month year time zone
    auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view weekday = text.substr(0, comma);
    static constexpr std::string_view kWeekdays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                     "Friday", "Saturday", "Sunday"};
    // Accepts the full name or its first three letters, so "Tues" is refused. Only the spelling
    // counts; the weekday is not compared with the date.
    bool weekdayOk = false;
    for (auto day : kWeekdays)
        weekdayOk = weekdayOk || equalsIgnoringCase(weekday, day) || equalsIgnoringCase(weekday, day.substr(0, 3));
    if (!weekdayOk) return std::nullopt;

    auto parts = splitOnSpaces(text.substr(comma + 1));
    if (parts.size() != 5) return std::nullopt;

    auto day = parts[0].size() <= 2 && !parts[0].empty() ? digits(parts[0], 0, parts[0].size()) : std::nullopt;
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Zero means that no month name matched, which is refused below together with the other
    // malformed parts.
    int month = 0;
    for (int m = 0; m < 12; ++m)
        if (equalsIgnoringCase(parts[1], kMonths[m])) month = m + 1;
    auto year = parts[2].size() == 4 ? digits(parts[2], 0, 4) : std::nullopt;
    const auto& clock = parts[3];
    // The length and both colons are checked first, because the digits are then read at the fixed
    // positions 0, 3 and 6.
    if (!day || month == 0 || !year || clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
    auto hour = digits(clock, 0, 2), minute = digits(clock, 3, 2), second = digits(clock, 6, 2);
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    auto offset = parseZone(parts[4]);
    if (!offset) return std::nullopt;

    using namespace std::chrono;
    year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(*day))};
    // Refuses days the month does not have, such as 31 Apr, 29 Feb outside a leap year, or day 0,
    // which the digit checks let through.
    if (!date.ok()) return std::nullopt;
    auto days = sys_days(date).time_since_epoch().count();
    // The offset is subtracted because a zone east of UTC reaches the same clock time earlier. 04
    // Mar 2025 10:15:00 is day 20151, so 1741046400 + 36900 = 1741083300 for GMT, and 3600 less
    // for "+0100".
    return static_cast<double>(days) * 86400.0 + *hour * 3600.0 + *minute * 60.0 + *second - *offset;
}

} // namespace tw
