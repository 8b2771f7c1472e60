#pragma once

// One event report to the management console. Every field is optional; the JSON object lists the present
// fields in this order, under these keys.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tw {

struct NotifyEventData {
    std::optional<std::string> tenantid;
    std::optional<std::string> deviceid;
    std::optional<std::string> devicename;
    std::optional<std::int64_t> timestamp; // milliseconds since 1970
    std::optional<std::string> username;
    std::optional<std::int64_t> systemid;
    std::optional<std::int64_t> category;
    std::optional<std::int64_t> type;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> hostip;
    std::optional<std::string> region;
    std::optional<std::string> process;
    std::optional<std::string> port;
    std::optional<std::string> pid;
    std::optional<std::string> mitreid;
    std::optional<std::string> hostname;

    /// The object, keys in field order, absent fields left out. Texts are made valid UTF-8 first.
    nlohmann::ordered_json toJson() const;
    /// The pretty-printed JSON text (two-space indents).
    std::string encode() const;
};

} // namespace tw
