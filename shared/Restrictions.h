#pragma once

// The management console's restrictions ("restrictionSettings", and "restriction" in the device settings):
// four flags, each required in JSON.

#include "shared/JsonCoding.h"

#include <string>

namespace tw {

struct Restrictions {
    bool training = false;      // blocks are logged and reported but traffic passes
    bool geographyLock = false; // the user may not change the blocked countries
    bool allowLock = false;     // the user may not change the allow list
    bool denyLock = false;      // the user may not change the deny list

    template <typename Self, typename Coder> static void codeFields(Self& self, Coder& c) {
        c("training", self.training);
        c("geographyLock", self.geographyLock);
        c("allowLock", self.allowLock);
        c("denyLock", self.denyLock);
    }

    nlohmann::json toJson() const { return fieldsToJson(*this); }
    static Expected<Restrictions, DecodingError> fromJson(const nlohmann::json& value) {
        return fieldsFromJson<Restrictions>(value);
    }
    std::string encode() const { return encodeJson(*this); }
    static Expected<Restrictions, DecodingError> decode(std::string_view text) {
        return decodeJson<Restrictions>(text);
    }

    bool operator==(const Restrictions&) const = default;
};

} // namespace tw
