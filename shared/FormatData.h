#pragma once

// Static text formatters shared by the programs: pretty-printed JSON of a list of plain values, byte
// counts with units and a short form of large counts. Numbers are always written with a decimal point,
// whatever the program's locale.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tw {

class FormatData {
public:
    /// Pretty-printed JSON text of an array (or object) of plain values: objects, arrays, strings, numbers,
    /// Booleans and null. Nothing when it holds anything else (binary data, a non-finite number): then
    /// "Array contains non-JSON-Serializable elements" is printed to standard output; nothing also when the
    /// text cannot be written (a string that is not UTF-8): then "Failed to convert array to JSON string: "
    /// and the reason are printed.
    static std::optional<std::string> ArrayToJSONString(const nlohmann::json& array);

    /// A byte count in 1024-based units named "B", "KB", "MB", "GB", "TB", "PB", "EB", with one decimal
    /// ("512.0 B", "1.5 KB", "16.0 GB"); "0" for zero.
    static std::string bytesDecimal(std::uint64_t count);

    /// A count below 1000 in magnitude as the plain number; above, divided by 1e9 ("B"), 1e6 ("M") or 1000
    /// ("K"), truncated toward zero to one decimal ("1.9K", "2.5M", "-1.5K", "1.0B").
    static std::string abbreviateNumber(std::int64_t n);
};

} // namespace tw
