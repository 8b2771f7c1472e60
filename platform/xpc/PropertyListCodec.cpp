/*
 * Converts settings values to bus variants and back, recursively in both directions. Encoding
 * switches on the value's type and calls itself for the members of arrays and dictionaries;
 * decoding picks its branch by the variant's type signature and carries a depth that grows by one
 * per container. The first decoding error stops the whole conversion. Its text is built from the
 * inside out: the innermost level gives the reason, and each level above puts its index or key in
 * front.
 */
#include "platform/xpc/PropertyListCodec.h"

#include <sdbus-c++/Error.h>
#include <sdbus-c++/Message.h>

#include <cstdint>
#include <vector>

namespace tw {

using platform::PropertyArray;
using platform::PropertyDictionary;
using platform::PropertyValue;

namespace {

using DateStruct = sdbus::Struct<std::string, double>;

Expected<PropertyValue, std::string> decodeAt(const sdbus::Variant& variant, int depth);

// Items decoded before a bad one are discarded with it. An int32 at index 2 of an array under the
// key "ports" is reported as "ports"[2]: unsupported type i.
Expected<PropertyValue, std::string> decodeArray(const std::vector<sdbus::Variant>& items, int depth) {
    PropertyArray out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto item = decodeAt(items[i], depth + 1);
        if (!item) return unexpected("[" + std::to_string(i) + "]" + item.error());
        out.push_back(std::move(*item));
    }
    return PropertyValue(std::move(out));
}

Expected<PropertyValue, std::string> decodeDictionary(const BusPropertyDictionary& items, int depth) {
    PropertyDictionary out;
    for (const auto& [key, variant] : items) {
        auto item = decodeAt(variant, depth + 1);
        if (!item) return unexpected("[\"" + key + "\"]" + item.error());
        out.emplace(key, std::move(*item));
    }
    return PropertyValue(std::move(out));
}

Expected<PropertyValue, std::string> decodeAt(const sdbus::Variant& variant, int depth) {
    // Checked before anything is read, so nested input from a peer cannot drive the recursion
    // without bound: a value at depth 32 is still decoded, one at 33 is refused.
    if (depth > kPropertyMaxDepth) return unexpected(std::string(": nested too deeply"));
    if (variant.isEmpty()) return unexpected(std::string(": empty variant"));
    const std::string signature = variant.peekValueType();
    // get throws when the content cannot be read; catching it here means callers handle a single
    // kind of failure, the Expected's message.
    try {
        if (signature == "s") return PropertyValue(variant.get<std::string>());
        if (signature == "b") return PropertyValue(variant.get<bool>());
        if (signature == "x") return PropertyValue(variant.get<std::int64_t>());
        if (signature == "d") return PropertyValue(variant.get<double>());
        if (signature == "ay") return PropertyValue(variant.get<std::vector<std::uint8_t>>());
        if (signature == "av") return decodeArray(variant.get<std::vector<sdbus::Variant>>(), depth);
        if (signature == "a{sv}") return decodeDictionary(variant.get<BusPropertyDictionary>(), depth);
        if (signature == "(sd)") {
            auto date = variant.get<DateStruct>();
            // The signature fits any pair of string and double, so the tag has to match as well
            // before the number counts as a date.
            if (date.get<0>() != kPropertyDateTag) {
                return unexpected(": unknown tagged value \"" + date.get<0>() + "\"");
            }
            return PropertyValue(platform::Date{date.get<1>()});
        }
    } catch (const sdbus::Error& e) {
        return unexpected(": unreadable " + signature + " (" + e.getMessage() + ")");
    }
    return unexpected(": unsupported type " + signature);
}

} // namespace

sdbus::Variant encodePropertyValue(const PropertyValue& value) {
    switch (value.type()) {
    case PropertyValue::Type::string:
        return sdbus::Variant(*value.string());
    case PropertyValue::Type::boolean:
        return sdbus::Variant(*value.boolean());
    case PropertyValue::Type::integer:
        return sdbus::Variant(*value.integer());
    case PropertyValue::Type::real:
        return sdbus::Variant(*value.real());
    case PropertyValue::Type::date:
        return sdbus::Variant(DateStruct(kPropertyDateTag, value.date()->secondsSince1970));
    case PropertyValue::Type::data:
        return sdbus::Variant(*value.data());
    case PropertyValue::Type::array: {
        std::vector<sdbus::Variant> items;
        items.reserve(value.array()->size());
        for (const auto& item : *value.array())
            items.push_back(encodePropertyValue(item));
        return sdbus::Variant(items);
    }
    case PropertyValue::Type::dictionary:
        return sdbus::Variant(encodePropertyDictionary(*value.dictionary()));
    }
    // The cases above all return; this gives the function a result for a type value outside them.
    return sdbus::Variant(std::string());
}

BusPropertyDictionary encodePropertyDictionary(const PropertyDictionary& dictionary) {
    BusPropertyDictionary out;
    for (const auto& [key, value] : dictionary)
        out.emplace(key, encodePropertyValue(value));
    return out;
}

Expected<PropertyValue, std::string> decodePropertyValue(const sdbus::Variant& variant) {
    // The text "value" stands where a key would be, as in "value: empty variant".
    auto value = decodeAt(variant, 0);
    if (!value) return unexpected("value" + value.error());
    return value;
}

Expected<PropertyDictionary, std::string> decodePropertyDictionary(const BusPropertyDictionary& dictionary) {
    PropertyDictionary out;
    for (const auto& [key, variant] : dictionary) {
        // Starts at 1 because the dictionary itself is level 0, which gives its members the same
        // limit as when it arrives wrapped in one a{sv} variant.
        auto value = decodeAt(variant, 1);
        if (!value) return unexpected("\"" + key + "\"" + value.error());
        out.emplace(key, std::move(*value));
    }
    return out;
}

} // namespace tw
