/*
 * Turns one event report into JSON text: toJson copies the present fields into an object through
 * the put overloads, and encode prints that object.
 */
#include "com_tarnwick_macos_agent_filter/services/NotifyEventData.h"

#include "shared/Utf8Text.h"

namespace tw {

namespace {

void put(nlohmann::ordered_json& out, const char* key, const std::optional<std::string>& value) {
    // Host and process names come from the network and the system and may hold any bytes.
    if (value) out[key] = replacingInvalidUtf8(*value);
}

void put(nlohmann::ordered_json& out, const char* key, const std::optional<std::int64_t>& value) {
    if (value) out[key] = *value;
}

} // namespace

nlohmann::ordered_json NotifyEventData::toJson() const {
    // Started as an object, since a default-constructed value is null and a report without fields
    // would print as null instead of {}.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    put(out, "tenantid", tenantid);
    put(out, "deviceid", deviceid);
    put(out, "devicename", devicename);
    put(out, "timestamp", timestamp);
    put(out, "username", username);
    put(out, "systemid", systemid);
    put(out, "category", category);
    put(out, "type", type);
    put(out, "title", title);
    put(out, "description", description);
    put(out, "hostip", hostip);
    put(out, "region", region);
    put(out, "process", process);
    put(out, "port", port);
    put(out, "pid", pid);
    put(out, "mitreid", mitreid);
    put(out, "hostname", hostname);
    return out;
}

std::string NotifyEventData::encode() const {
    // The false keeps non-ASCII letters as UTF-8 instead of escapes; the replace handler writes
    // U+FFFD for invalid bytes, where the default handler throws.
    return toJson().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace tw
