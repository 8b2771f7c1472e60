#pragma once

// Strict JSON coding of the shared records.
//
// Decoding follows the records' definitions exactly: a required member must be present, a member must
// have the JSON type of its field (booleans are JSON booleans, integers integral numbers, texts strings),
// an optional member may be absent or null, and members that name no field are ignored. The first fault
// fails the whole decoding, and the error says what and where. Encoding writes every field under its
// name and leaves absent optionals out.
//
// Each record offers `nlohmann::json toJson() const` and `static Expected<T, DecodingError>
// fromJson(const nlohmann::json&)`; JsonCoding<T> adapts records, texts, numbers, lists and maps to one
// interface so that readers and list helpers work on any of them.

#include "shared/Expected.h"
#include "shared/UUID.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw {

/// Why a JSON document could not be read as a record.
struct DecodingError {
    enum class Kind {
        keyNotFound,   // a required member is missing
        typeMismatch,  // a value has the wrong JSON type
        dataCorrupted, // a value has the right type but no meaning (an unknown threat type, a bad UUID...)
        invalidJson,   // the text is not JSON at all
    };

    Kind kind = Kind::dataCorrupted;
    /// Where the fault is, from the top of the document: "whitelist.rules[2]"; empty at the top.
    std::string codingPath;
    /// keyNotFound: the missing key; otherwise what was wrong.
    std::string message;

    static DecodingError keyNotFound(std::string key) { return {Kind::keyNotFound, {}, std::move(key)}; }
    static DecodingError typeMismatch(std::string message) { return {Kind::typeMismatch, {}, std::move(message)}; }
    static DecodingError dataCorrupted(std::string message) { return {Kind::dataCorrupted, {}, std::move(message)}; }
    static DecodingError invalidJson(std::string message) { return {Kind::invalidJson, {}, std::move(message)}; }

    /// The same fault, seen from the object that holds it under `key` / the array that holds it at `index`.
    DecodingError inMember(std::string_view key) const;
    DecodingError inElement(std::size_t index) const;

    /// A text for people and logs: `missing key "timestamp"`, `rules[1].type: expected string, found number`.
    std::string description() const;

    bool operator==(const DecodingError&) const = default;
};

std::string_view kindName(DecodingError::Kind kind);

namespace json {

/// "string", "number", "boolean", "null", "object", "array".
std::string_view typeName(const nlohmann::json& value);

/// The compact JSON text of a value. Bytes that are not UTF-8 in strings are replaced by U+FFFD rather
/// than failing: a host or process name read from the system must never stop an event from being stored.
std::string dump(const nlohmann::json& value);

/// Parses a whole text as JSON; anything else than exactly one JSON value (with white space) is invalidJson.
Expected<nlohmann::json, DecodingError> parse(std::string_view text);

// Strict readers of single values; the error has no coding path (the caller adds it).
Expected<std::string, DecodingError> readString(const nlohmann::json& value);
Expected<bool, DecodingError> readBool(const nlohmann::json& value);
/// A number of any JSON form: 2 reads as 2.0.
Expected<double, DecodingError> readDouble(const nlohmann::json& value);
/// An integral number that fits in 64 bits: 86400 and 86400.0 are read, 1.5 and 2^64 are not.
Expected<std::int64_t, DecodingError> readInteger(const nlohmann::json& value);

} // namespace json

/// How a type is written to and read from a JSON value. The general form is for records with
/// toJson/fromJson; the specialisations below cover the plain values, lists and maps.
template <typename T>
struct JsonCoding {
    static nlohmann::json encode(const T& value) { return value.toJson(); }
    static Expected<T, DecodingError> decode(const nlohmann::json& value) { return T::fromJson(value); }
};

template <>
struct JsonCoding<std::string> {
    static nlohmann::json encode(const std::string& value) { return value; }
    static Expected<std::string, DecodingError> decode(const nlohmann::json& value) { return json::readString(value); }
};

template <>
struct JsonCoding<bool> {
    static nlohmann::json encode(bool value) { return value; }
    static Expected<bool, DecodingError> decode(const nlohmann::json& value) { return json::readBool(value); }
};

template <>
struct JsonCoding<double> {
    static nlohmann::json encode(double value) { return value; }
    static Expected<double, DecodingError> decode(const nlohmann::json& value) { return json::readDouble(value); }
};

template <>
struct JsonCoding<std::int64_t> {
    static nlohmann::json encode(std::int64_t value) { return value; }
    static Expected<std::int64_t, DecodingError> decode(const nlohmann::json& value) {
        return json::readInteger(value);
    }
};

/// A UUID is a JSON string in its text form.
template <>
struct JsonCoding<UUID> {
    static nlohmann::json encode(const UUID& value) { return value.toString(); }
    static Expected<UUID, DecodingError> decode(const nlohmann::json& value);
};

template <typename T>
struct JsonCoding<std::vector<T>> {
    static nlohmann::json encode(const std::vector<T>& values) {
        nlohmann::json out = nlohmann::json::array();
        out.get_ref<nlohmann::json::array_t&>().reserve(values.size());
        for (const auto& v : values) out.push_back(JsonCoding<T>::encode(v));
        return out;
    }
    static Expected<std::vector<T>, DecodingError> decode(const nlohmann::json& value) {
        if (!value.is_array())
            return unexpected(DecodingError::typeMismatch("expected array, found " + std::string(json::typeName(value))));
        std::vector<T> out;
        out.reserve(value.size());
        std::size_t index = 0;
        for (const auto& element : value) {
            auto decoded = JsonCoding<T>::decode(element);
            if (!decoded) return unexpected(decoded.error().inElement(index));
            out.push_back(std::move(decoded).value());
            ++index;
        }
        return out;
    }
};

/// A map from text is a JSON object whose members are the entries.
template <typename T>
struct JsonCoding<std::map<std::string, T>> {
    static nlohmann::json encode(const std::map<std::string, T>& values) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, v] : values) out[key] = JsonCoding<T>::encode(v);
        return out;
    }
    static Expected<std::map<std::string, T>, DecodingError> decode(const nlohmann::json& value) {
        if (!value.is_object())
            return unexpected(
                DecodingError::typeMismatch("expected object, found " + std::string(json::typeName(value))));
        std::map<std::string, T> out;
        for (const auto& [key, element] : value.items()) {
            auto decoded = JsonCoding<T>::decode(element);
            if (!decoded) return unexpected(decoded.error().inMember(key));
            out.emplace(key, std::move(decoded).value());
        }
        return out;
    }
};

/// Reads the members of one JSON object into a record. The first fault is kept and every later read
/// returns a default value, so a decoder reads all its fields and asks once at the end:
///
///     JsonObjectReader r(value);
///     Restrictions out;
///     out.training = r.required<bool>("training");
///     ...
///     return r.finish(std::move(out));
class JsonObjectReader {
public:
    /// A value that is not an object is a type mismatch.
    explicit JsonObjectReader(const nlohmann::json& value);

    /// The member's value; keyNotFound when absent, the value's own fault otherwise.
    template <typename T>
    T required(std::string_view key) {
        if (m_error) return T{};
        const nlohmann::json* member = find(key);
        if (!member) {
            m_error = DecodingError::keyNotFound(std::string(key));
            return T{};
        }
        return read<T>(*member, key);
    }

    /// The member's value; nothing when absent or null, the value's own fault for any other wrong value.
    template <typename T>
    std::optional<T> optional(std::string_view key) {
        if (m_error) return std::nullopt;
        const nlohmann::json* member = find(key);
        if (!member || member->is_null()) return std::nullopt;
        return read<T>(*member, key);
    }

    /// The member itself, or null when absent (for members that need a reading of their own).
    const nlohmann::json* member(std::string_view key) const { return find(key); }

    bool failed() const { return m_error.has_value(); }
    const std::optional<DecodingError>& error() const { return m_error; }
    void fail(DecodingError error) {
        if (!m_error) m_error = std::move(error);
    }

    /// The record, or the first fault met while reading it.
    template <typename T>
    Expected<T, DecodingError> finish(T value) {
        if (m_error) return unexpected(std::move(*m_error));
        return Expected<T, DecodingError>(std::move(value));
    }

private:
    const nlohmann::json* find(std::string_view key) const;

    template <typename T>
    T read(const nlohmann::json& member, std::string_view key) {
        auto decoded = JsonCoding<T>::decode(member);
        if (!decoded) {
            m_error = decoded.error().inMember(key);
            return T{};
        }
        return std::move(decoded).value();
    }

    const nlohmann::json* m_object = nullptr;
    std::optional<DecodingError> m_error;
};

/// Writes an optional member only when it holds a value.
template <typename T>
void putOptional(nlohmann::json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = JsonCoding<T>::encode(*value);
}

/// The JSON value of anything JsonCoding knows.
template <typename T>
nlohmann::json toJsonValue(const T& value) {
    return JsonCoding<T>::encode(value);
}

template <typename T>
Expected<T, DecodingError> fromJsonValue(const nlohmann::json& value) {
    return JsonCoding<T>::decode(value);
}

/// The JSON text of anything JsonCoding knows.
template <typename T>
std::string encodeJson(const T& value) {
    return json::dump(JsonCoding<T>::encode(value));
}

/// Parses and decodes a JSON text.
template <typename T>
Expected<T, DecodingError> decodeJson(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return unexpected(parsed.error());
    return JsonCoding<T>::decode(*parsed);
}

/// A list of records as one JSON array text, and back; one bad element fails the whole list.
template <typename T>
std::string encodeList(const std::vector<T>& values) {
    return encodeJson(values);
}

template <typename T>
Expected<std::vector<T>, DecodingError> decodeList(std::string_view text) {
    return decodeJson<std::vector<T>>(text);
}

} // namespace tw
