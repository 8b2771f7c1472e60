/*
 * Converts typed property values to JSON and back and gives checked access to the type held. What
 * JSON cannot express (dates, bytes, non-finite reals) becomes an object with one "$" key, which
 * fromJson recognizes; a real dictionary of that shape is wrapped in "$dict" so that it is not
 * mistaken for one. There are two writers, toJson building a tree and appendJson writing text
 * directly, and a change to the forms must be made in both and in fromJson. Both switch on type()
 * first, which is what lets them dereference the accessors' results unchecked.
 */
#include "platform/defaults/PropertyValue.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace tw::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string toBase64(const Data& bytes) {
    std::string out;
    // Rounds up to whole groups of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for fewer than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46,
        // which is "TWFu".
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left over fills two characters and the rest is padding: 4D gives "TQ==".
    if (i + 1 == bytes.size()) {
        std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        // Two bytes left over fill three characters: 4D 61 gives "TWE=".
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Strict decoding: line breaks, spaces and missing padding make it fail. Empty text gives empty
// data.
std::optional<Data> fromBase64(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    Data out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int pad = 0;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding counts only in the last two places of the final group. An '=' elsewhere
            // falls through to value(), which gives -1, and the text is refused.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                // The shift keeps the bits already read in their final position, so the byte
                // extraction below is the same with and without padding.
                v <<= 6;
                continue;
            }
            int d = value(c);
            // The test of pad refuses a character after padding, as in "TQ=A".
            if (d < 0 || pad) return std::nullopt;
            v = (v << 6) | d;
        }
        // "TQ==" leaves v at 0x4D0000 with pad 2, so only the byte 4D is written.
        out.push_back((v >> 16) & 0xFF);
        if (pad < 2) out.push_back((v >> 8) & 0xFF);
        if (pad < 1) out.push_back(v & 0xFF);
    }
    return out;
}

// "$real" is not in this set; both writers test for it next to the call.
bool isTaggedKey(const std::string& k) { return k == "$date" || k == "$data" || k == "$dict"; }

// Produces a valid JSON string for any bytes: invalid UTF-8 is replaced, not reported. This
// matters because one bad byte in the file would make the parser reject the whole suite.
void appendQuoted(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // Copy runs of plain ASCII at once.
        std::size_t start = i;
        while (i < n) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++i;
        }
        out.append(s.data() + start, i - start);
        if (i >= n) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            }
            }
            ++i;
            continue;
        }
        // A multi-byte sequence: copy it when it is valid UTF-8, else write U+FFFD for the lead byte.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        // Bytes 0x80 to 0xC1 have length 0 because they cannot start a sequence. Leads above 0xF4
        // would pass U+10FFFF, and the bound on n catches a sequence cut off by the end of the
        // string.
        bool valid = len != 0 && c <= 0xF4 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (valid && len == 3) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one from
            // 0xA0 up would encode a surrogate. UTF-8 allows neither.
            valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        } else if (valid && len == 4) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            // The same for four bytes: 0xF0 with a second byte below 0x90 is overlong, and 0xF4
            // with one from 0x90 up lies beyond U+10FFFF.
            valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (valid) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only the lead byte is skipped, so what follows is judged on its own: C3 41 gives
            // U+FFFD and then "A".
            ++i;
        }
    }
    out.push_back('"');
}

} // namespace

// Writes straight into the caller's string, which spares building a JSON tree for the nested
// values.
void PropertyValue::appendJson(std::string& out) const {
    switch (type()) {
    case Type::string: appendQuoted(out, *string()); return;
    case Type::boolean: out += *boolean() ? "true" : "false"; return;
    case Type::integer: out += std::to_string(*integer()); return;
    case Type::real:
    case Type::date:
    // These forms contain only numbers and ASCII text, so dump cannot fail on invalid UTF-8 here.
    case Type::data: out += toJson().dump(); return;
    case Type::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& v : *array()) {
            if (!first) out.push_back(',');
            first = false;
            v.appendJson(out);
        }
        out.push_back(']');
        return;
    }
    case Type::dictionary: {
        const auto& dict = *dictionary();
        // A dictionary {"$date": 5} is written as {"$dict":{"$date":5}}; without the wrapper it
        // would be read back as a date.
        bool wrap = dict.size() == 1 && (isTaggedKey(dict.begin()->first) || dict.begin()->first == "$real");
        if (wrap) out += "{\"$dict\":";
        appendJsonObject(out, dict);
        if (wrap) out.push_back('}');
        return;
    }
    }
}

// Never wraps the object itself. DefaultsSuite writes its whole file this way and reads the top
// level key by key, so a suite whose only key is "$date" still comes back intact.
void PropertyValue::appendJsonObject(std::string& out, const PropertyDictionary& dict) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : dict) {
        if (!first) out.push_back(',');
        first = false;
        appendQuoted(out, k);
        out.push_back(':');
        v.appendJson(out);
    }
    out.push_back('}');
}

Date Date::now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // As a double, a present-day time in seconds has steps of about a quarter of a microsecond, so
    // the last nanosecond digits are lost.
    return Date{static_cast<double>(ns) / 1e9};
}

// The pointer leads into shared storage and is good only while a value that shares it exists; it
// is null for another type.
const std::string* PropertyValue::string() const {
    if (auto s = std::get_if<std::shared_ptr<const std::string>>(&m_value)) return s->get();
    return nullptr;
}

const Data* PropertyValue::data() const {
    if (auto d = std::get_if<std::shared_ptr<const Data>>(&m_value)) return d->get();
    return nullptr;
}

std::optional<bool> PropertyValue::boolean() const {
    if (auto b = std::get_if<bool>(&m_value)) return *b;
    return std::nullopt;
}

std::optional<std::int64_t> PropertyValue::integer() const {
    if (auto i = std::get_if<std::int64_t>(&m_value)) return *i;
    return std::nullopt;
}

std::optional<double> PropertyValue::real() const {
    if (auto d = std::get_if<double>(&m_value)) return *d;
    // Integers are accepted too, so callers that need to tell them apart must ask integer() or
    // type() first. Beyond 2^53 the conversion may round.
    if (auto i = std::get_if<std::int64_t>(&m_value)) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<Date> PropertyValue::date() const {
    if (auto d = std::get_if<Date>(&m_value)) return *d;
    return std::nullopt;
}

const PropertyArray* PropertyValue::array() const {
    if (auto a = std::get_if<std::shared_ptr<PropertyArray>>(&m_value)) return a->get();
    return nullptr;
}

const PropertyDictionary* PropertyValue::dictionary() const {
    if (auto d = std::get_if<std::shared_ptr<PropertyDictionary>>(&m_value)) return d->get();
    return nullptr;
}

// Integer 1 and real 1.0 are unequal, because types are compared first.
bool PropertyValue::operator==(const PropertyValue& other) const {
    if (type() != other.type()) return false;
    switch (type()) {
    // Strings, data and containers are held through shared pointers, and comparing the variants
    // would compare addresses; these cases compare the contents.
    case Type::string: return *string() == *other.string();
    case Type::data: return *data() == *other.data();
    case Type::array: return *array() == *other.array();
    case Type::dictionary: return *dictionary() == *other.dictionary();
    default: return m_value == other.m_value;
    }
}

nlohmann::json PropertyValue::toJson() const {
    switch (type()) {
    case Type::string: return *string();
    case Type::boolean: return *boolean();
    case Type::integer: return *integer();
    case Type::real: {
        double d = std::get<double>(m_value);
        // JSON has no infinities or NaN; they are kept as their text.
        if (!std::isfinite(d)) return nlohmann::json{{"$real", std::to_string(d)}};
        return d;
    }
    // A braced pair that begins with a string makes the library build an object here, not an
    // array.
    case Type::date: return nlohmann::json{{"$date", date()->secondsSince1970}};
    case Type::data: return nlohmann::json{{"$data", toBase64(*data())}};
    case Type::array: {
        auto out = nlohmann::json::array();
        for (const auto& v : *array()) out.push_back(v.toJson());
        return out;
    }
    case Type::dictionary: {
        auto out = nlohmann::json::object();
        for (const auto& [k, v] : *dictionary()) out[k] = v.toJson();
        // The same wrapping rule as in appendJson, applied to this dictionary after its values
        // have been converted.
        if (out.size() == 1 && (isTaggedKey(out.begin().key()) || out.begin().key() == "$real"))
            return nlohmann::json{{"$dict", std::move(out)}};
        return out;
    }
    }
    return nullptr;
}

// Gives nothing for null and for malformed tags, and a failure anywhere inside an array or object
// fails the whole value, so no element is lost unnoticed.
std::optional<PropertyValue> PropertyValue::fromJson(const nlohmann::json& json) {
    switch (json.type()) {
    case nlohmann::json::value_t::string: return PropertyValue(json.get<std::string>());
    case nlohmann::json::value_t::boolean: return PropertyValue(json.get<bool>());
    case nlohmann::json::value_t::number_integer: return PropertyValue(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
        auto u = json.get<std::uint64_t>();
        // The library's parser stores non-negative whole numbers as unsigned. Those above
        // INT64_MAX, such as 9223372036854775808, become reals because the integer type cannot
        // hold them.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return PropertyValue(static_cast<double>(u));
        return PropertyValue(static_cast<std::int64_t>(u));
    }
    case nlohmann::json::value_t::number_float: return PropertyValue(json.get<double>());
    case nlohmann::json::value_t::array: {
        PropertyArray out;
        out.reserve(json.size());
        for (const auto& item : json) {
            auto v = fromJson(item);
            if (!v) return std::nullopt;
            out.push_back(std::move(*v));
        }
        return PropertyValue(std::move(out));
    }
    case nlohmann::json::value_t::object: {
        // A tag counts only as the sole key: {"$date": 1, "x": 2} is an ordinary dictionary.
        if (json.size() == 1) {
            auto first = json.begin();
            const std::string& key = first.key();
            const nlohmann::json& inner = first.value();
            if (key == "$date") {
                // A whole number is accepted as well, but a tag with the wrong kind of content is
                // an error and does not fall back to a dictionary.
                if (!inner.is_number()) return std::nullopt;
                return PropertyValue(Date{inner.get<double>()});
            }
            if (key == "$data") {
                if (!inner.is_string()) return std::nullopt;
                auto bytes = fromBase64(inner.get<std::string>());
                if (!bytes) return std::nullopt;
                return PropertyValue(std::move(*bytes));
            }
            if (key == "$real") {
                if (!inner.is_string()) return std::nullopt;
                return PropertyValue(std::strtod(inner.get<std::string>().c_str(), nullptr));
            }
            if (key == "$dict") {
                if (!inner.is_object()) return std::nullopt;
                PropertyDictionary out;
                // The wrapped object's own keys are taken literally, so {"$dict":{"$date":5}}
                // gives a dictionary with the key "$date". Its values still go through fromJson
                // and may be tagged themselves.
                for (const auto& [k, v] : inner.items()) {
                    auto pv = fromJson(v);
                    if (!pv) return std::nullopt;
                    out.emplace(k, std::move(*pv));
                }
                return PropertyValue(std::move(out));
            }
        }
        // Objects with one untagged key arrive here too, along with empty ones, which give an
        // empty dictionary.
        PropertyDictionary out;
        for (const auto& [k, v] : json.items()) {
            auto pv = fromJson(v);
            if (!pv) return std::nullopt;
            out.emplace(k, std::move(*pv));
        }
        return PropertyValue(std::move(out));
    }
    default: return std::nullopt;
    }
}

} // namespace tw::platform
