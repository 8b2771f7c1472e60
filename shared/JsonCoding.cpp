#include "shared/JsonCoding.h"

#include <cmath>
#include <limits>

namespace tw {

namespace {

bool startsWithIndex(const std::string& path) { return !path.empty() && path.front() == '['; }

std::string joinPath(std::string head, const std::string& rest) {
    if (rest.empty()) return head;
    if (!startsWithIndex(rest)) head.push_back('.');
    head += rest;
    return head;
}

std::string formatNumber(const nlohmann::json& value) { return json::dump(value); }

} // namespace

DecodingError DecodingError::inMember(std::string_view key) const {
    DecodingError out = *this;
    out.codingPath = joinPath(std::string(key), codingPath);
    return out;
}

DecodingError DecodingError::inElement(std::size_t index) const {
    DecodingError out = *this;
    out.codingPath = joinPath("[" + std::to_string(index) + "]", codingPath);
    return out;
}

std::string DecodingError::description() const {
    switch (kind) {
    case Kind::keyNotFound: {
        std::string text = "missing key \"" + message + "\"";
        if (!codingPath.empty()) text += " in " + codingPath;
        return text;
    }
    case Kind::invalidJson:
        return "invalid JSON: " + message;
    case Kind::typeMismatch:
    case Kind::dataCorrupted:
        break;
    }
    if (codingPath.empty()) return message;
    return codingPath + ": " + message;
}

std::string_view kindName(DecodingError::Kind kind) {
    switch (kind) {
    case DecodingError::Kind::keyNotFound: return "keyNotFound";
    case DecodingError::Kind::typeMismatch: return "typeMismatch";
    case DecodingError::Kind::dataCorrupted: return "dataCorrupted";
    case DecodingError::Kind::invalidJson: return "invalidJson";
    }
    return "unknown";
}

namespace json {

std::string_view typeName(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::binary: return "binary";
    case nlohmann::json::value_t::discarded: return "nothing";
    }
    return "unknown";
}

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Expected<nlohmann::json, DecodingError> parse(std::string_view text) {
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        // what() reads "[json.exception.parse_error.101] parse error at line 1, ..."; keep the part after
        // the library's tag.
        std::string_view what = e.what();
        if (auto tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
        return unexpected(DecodingError::invalidJson(std::string(what)));
    } catch (const nlohmann::json::exception& e) {
        return unexpected(DecodingError::invalidJson(e.what()));
    }
}

Expected<std::string, DecodingError> readString(const nlohmann::json& value) {
    if (const auto* s = value.get_ptr<const nlohmann::json::string_t*>()) return *s;
    return unexpected(DecodingError::typeMismatch("expected string, found " + std::string(typeName(value))));
}

Expected<bool, DecodingError> readBool(const nlohmann::json& value) {
    if (const auto* b = value.get_ptr<const nlohmann::json::boolean_t*>()) return *b;
    return unexpected(DecodingError::typeMismatch("expected boolean, found " + std::string(typeName(value))));
}

Expected<double, DecodingError> readDouble(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::number_float: return value.get_ref<const nlohmann::json::number_float_t&>();
    case nlohmann::json::value_t::number_integer:
        return static_cast<double>(value.get_ref<const nlohmann::json::number_integer_t&>());
    case nlohmann::json::value_t::number_unsigned:
        return static_cast<double>(value.get_ref<const nlohmann::json::number_unsigned_t&>());
    default:
        return unexpected(DecodingError::typeMismatch("expected number, found " + std::string(typeName(value))));
    }
}

Expected<std::int64_t, DecodingError> readInteger(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::number_integer: return value.get_ref<const nlohmann::json::number_integer_t&>();
    case nlohmann::json::value_t::number_unsigned: {
        auto u = value.get_ref<const nlohmann::json::number_unsigned_t&>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return unexpected(DecodingError::dataCorrupted(formatNumber(value) + " does not fit in a 64-bit integer"));
        return static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: {
        // A writer may have put an integral value in floating form ("86400.0"); anything with a fraction,
        // or beyond 64 bits, is no integer.
        double d = value.get_ref<const nlohmann::json::number_float_t&>();
        if (!std::isfinite(d) || std::trunc(d) != d)
            return unexpected(DecodingError::dataCorrupted(formatNumber(value) + " is not an integer"));
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return unexpected(DecodingError::dataCorrupted(formatNumber(value) + " does not fit in a 64-bit integer"));
        return static_cast<std::int64_t>(d);
    }
    default:
        return unexpected(DecodingError::typeMismatch("expected integer, found " + std::string(typeName(value))));
    }
}

} // namespace json

Expected<UUID, DecodingError> JsonCoding<UUID>::decode(const nlohmann::json& value) {
    auto text = json::readString(value);
    if (!text) return unexpected(text.error());
    if (auto uuid = UUID::fromString(*text)) return *uuid;
    return unexpected(DecodingError::dataCorrupted("\"" + *text + "\" is not a UUID"));
}

JsonObjectReader::JsonObjectReader(const nlohmann::json& value) {
    if (value.is_object())
        m_object = &value;
    else
        m_error = DecodingError::typeMismatch("expected object, found " + std::string(json::typeName(value)));
}

const nlohmann::json* JsonObjectReader::find(std::string_view key) const {
    if (!m_object) return nullptr;
    const auto& object = m_object->get_ref<const nlohmann::json::object_t&>();
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

} // namespace tw
