/*
 * Drops two console members from an answer and returns the remainder as JSON text, with each
 * failure reported as an error value.
 */
#include "shared/CloudSettings.h"

#include <nlohmann/json.hpp>

namespace tw {

Expected<std::string, MacSettingsTextError> macSettingsWithoutConsoleIds(std::string_view body) {
    // With exceptions switched off here, malformed text yields a discarded value, which the next
    // line tests.
    auto object = nlohmann::json::parse(body, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return unexpected(MacSettingsTextError::notAnObject);
    object.erase("_id");
    object.erase("_etag");
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return unexpected(MacSettingsTextError::notSerializable);
    }
}

} // namespace tw
