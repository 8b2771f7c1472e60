/*
 * Turns JSON values and counts into display text through three static methods that share no state,
 * so they can be called in any order. The JSON path checks the whole tree before dumping it and
 * reports failure as an empty optional plus a printed line. The two number paths pick a unit by
 * magnitude, and the scaled value is written with std::to_chars, which ignores the locale.
 */
#include "shared/FormatData.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tw {

namespace {

// Walks the tree depth first and stops at the first value that JSON text cannot hold; empty
// containers pass. Strings are not checked for UTF-8 here: dump throws on a bad one and its caller
// catches that.
bool isSerializable(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return true;
    case nlohmann::json::value_t::number_float:
        // JSON has no NaN or infinity, and dump would write null for them without an error.
        return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
        for (const auto& element : value) {
            if (!isSerializable(element)) return false;
        }
        return true;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        return false;
    }
    return false;
}

/// The shortest text that reads back as the same double, in positional notation, with at least one
/// digit after the point ("1.0", "2.5", "1000000000.0"). Locale-independent.
std::string shortestDecimal(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return "0.0";
    std::string text(buffer, end);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

} // namespace

std::optional<std::string> FormatData::ArrayToJSONString(const nlohmann::json& array) {
    if (!(array.is_array() || array.is_object()) || !isSerializable(array)) {
        std::fputs("Array contains non-JSON-Serializable elements\n", stdout);
        return std::nullopt;
    }
    try {
        return array.dump(2);
    } catch (const nlohmann::json::exception& e) {
        std::printf("Failed to convert array to JSON string: %s\n", e.what());
        return std::nullopt;
    }
}

std::string FormatData::bytesDecimal(std::uint64_t count) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
    if (count == 0) return "0";
    // The unit is chosen in single precision, as log10(count) / log10(1024), both as floats.
    const float log1024 = 3.0103f;
    // For 1536 this is 3.19 / 3.01 = 1.06, cut to index 1; then shift is 10, whole 1, rest 512,
    // and the text "1.5 KB". The largest 64-bit count gives about 6.4, so "EB" is the last unit
    // needed.
    int index = static_cast<int>(std::log10(static_cast<float>(count)) / log1024);
    if (index < 0) index = 0;
    if (index > 6) index = 6;
    // count / 1024^index, exact in its whole part; the fraction is far finer than a float can hold.
    const unsigned shift = 10u * static_cast<unsigned>(index);
    const std::uint64_t whole = count >> shift;
    const std::uint64_t rest = shift == 0 ? 0 : count & ((std::uint64_t{1} << shift) - 1);
    const double exact = static_cast<double>(whole) +
                         (shift == 0 ? 0.0 : std::ldexp(static_cast<double>(rest), -static_cast<int>(shift)));
    const float value = static_cast<float>(exact);

    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    std::string text = ec == std::errc() ? std::string(buffer, end) : std::string("0.0");
    return text + " " + units[index];
}

std::string FormatData::abbreviateNumber(std::int64_t n) {
    // Taking the magnitude as a double avoids negating the smallest int64_t, whose positive
    // counterpart does not fit the type.
    const double a = std::fabs(static_cast<double>(n));
    const std::string sign = n < 0 ? "-" : "";
    // Cutting after scaling by ten keeps a value from rounding up: 999999 gives 9999.99, cut to
    // 9999, hence "999.9K" and not "1000.0K".
    auto shortForm = [&](double divisor, const char* suffix) {
        return sign + shortestDecimal(std::trunc(a / divisor * 10.0) / 10.0) + suffix;
    };
    if (a >= 1e9) return shortForm(1e9, "B");
    if (a >= 1e6) return shortForm(1e6, "M");
    if (a >= 1000) return shortForm(1000, "K");
    return std::to_string(n);
}

} // namespace tw
