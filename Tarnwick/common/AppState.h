#pragma once

// The desktop app's message to the tray helper, carried as JSON text by the distributed notification
// "TarnwickHelper": {"running":true,"restart":true,"terminate":false}. The app and the helper both link this.

#include "shared/JsonCoding.h"

#include <string>
#include <string_view>

namespace tw::app {

struct AppState {
    bool running = false;   ///< the filter is enabled; the helper shows it as its protection state
    bool restart = false;   ///< the helper drops and rebuilds its connection to the extension
    bool terminate = false; ///< the helper quits

    template <typename Self, typename Coder> static void codeFields(Self& self, Coder& c) {
        c("running", self.running);
        c("restart", self.restart);
        c("terminate", self.terminate);
    }

    /// Compact JSON with the three keys in field order.
    std::string jsonString() const { return encodeJson(*this); }
    /// Strict: all three keys must be there with Boolean values (in any order); other keys are ignored.
    static Expected<AppState, DecodingError> decode(std::string_view text) { return decodeJson<AppState>(text); }

    nlohmann::json toJson() const { return fieldsToJson(*this); }
    static Expected<AppState, DecodingError> fromJson(const nlohmann::json& value) {
        return fieldsFromJson<AppState>(value);
    }

    bool operator==(const AppState&) const = default;
};

} // namespace tw::app
