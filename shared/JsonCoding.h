#pragma once

// Strict JSON coding of the shared records.
//
// Decoding follows the records' definitions exactly: a required member must be present, a member must
// have the JSON type of its field (booleans are JSON booleans, integers integral numbers, texts strings),
// an optional member may be absent or null, and members that name no field are ignored. The first fault
// fails the whole decoding, and the error says what and where. Encoding writes every field under its
// name and leaves absent optionals out.
//
// A record lists its fields once, with their JSON keys:
//
//     template <typename Self, typename Coder>
//     static void codeFields(Self& self, Coder& c) { c("id", self.id); c("hostname", self.hostname); ... }
//
// A field of type std::optional<T> is optional, every other field required. From that list come the
// record's JSON value (toJson/fromJson, over nlohmann::json) and its JSON text (encodeJson/decodeJson). The
// text forms write directly and read flat records with a small scanner of their own, because building a
// document tree costs more than the event log can afford; any text that scanner does not take in its
// stride (or that does not decode) is read again through nlohmann::json, which then gives the answer and
// the error. Both ways give the same records.

#include "base/Expected.h"
#include "shared/ThreatType.h"
#include "shared/UUID.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// ---------------------------------------------------------------------------------------------------------
// JSON values

namespace detail {
/// Does the type list its fields with codeFields?
struct FieldProbe {
    template <typename V> void operator()(std::string_view, V&) {}
};

template <typename T> struct VectorElement { static constexpr bool isVector = false; };
template <typename T> struct VectorElement<std::vector<T>> {
    static constexpr bool isVector = true;
    using type = T;
};
} // namespace detail

template <typename T>
concept CodedRecord = requires(T& value, detail::FieldProbe& probe) {
    T::codeFields(value, probe);
};

/// How a type is written to and read from a JSON value. The general form is for records with
/// toJson/fromJson; the specialisations below cover the plain values, lists and maps.
template <typename T> struct JsonCoding {
    static nlohmann::json encode(const T& value) { return value.toJson(); }
    static Expected<T, DecodingError> decode(const nlohmann::json& value) { return T::fromJson(value); }
};

template <> struct JsonCoding<std::string> {
    static nlohmann::json encode(const std::string& value) { return value; }
    static Expected<std::string, DecodingError> decode(const nlohmann::json& value) { return json::readString(value); }
};

template <> struct JsonCoding<bool> {
    static nlohmann::json encode(bool value) { return value; }
    static Expected<bool, DecodingError> decode(const nlohmann::json& value) { return json::readBool(value); }
};

template <> struct JsonCoding<double> {
    static nlohmann::json encode(double value) { return value; }
    static Expected<double, DecodingError> decode(const nlohmann::json& value) { return json::readDouble(value); }
};

template <> struct JsonCoding<std::int64_t> {
    static nlohmann::json encode(std::int64_t value) { return value; }
    static Expected<std::int64_t, DecodingError> decode(const nlohmann::json& value) {
        return json::readInteger(value);
    }
};

/// A UUID is a JSON string in its text form.
template <> struct JsonCoding<UUID> {
    static nlohmann::json encode(const UUID& value) { return value.toString(); }
    static Expected<UUID, DecodingError> decode(const nlohmann::json& value);
};

/// A threat type is the bare integer of its raw value (0-29), never an object or a string. Any other number
/// is corrupted data; any other JSON type a type mismatch.
nlohmann::json threatTypeToJson(ThreatType type);
Expected<ThreatType, DecodingError> threatTypeFromJson(const nlohmann::json& value);

template <> struct JsonCoding<ThreatType> {
    static nlohmann::json encode(ThreatType type) { return threatTypeToJson(type); }
    static Expected<ThreatType, DecodingError> decode(const nlohmann::json& value) { return threatTypeFromJson(value); }
};

template <typename T> struct JsonCoding<std::vector<T>> {
    static nlohmann::json encode(const std::vector<T>& values) {
        nlohmann::json out = nlohmann::json::array();
        out.get_ref<nlohmann::json::array_t&>().reserve(values.size());
        for (const auto& v : values)
            out.push_back(JsonCoding<T>::encode(v));
        return out;
    }
    static Expected<std::vector<T>, DecodingError> decode(const nlohmann::json& value) {
        if (!value.is_array())
            return unexpected(
                DecodingError::typeMismatch("expected array, found " + std::string(json::typeName(value))));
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
template <typename T> struct JsonCoding<std::map<std::string, T>> {
    static nlohmann::json encode(const std::map<std::string, T>& values) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, v] : values)
            out[key] = JsonCoding<T>::encode(v);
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
/// returns a default value, so a decoder reads all its fields and asks once at the end. It is also the
/// coder that fieldsFromJson hands to a record's codeFields.
class JsonObjectReader {
public:
    /// A value that is not an object is a type mismatch.
    explicit JsonObjectReader(const nlohmann::json& value);

    /// The member's value; keyNotFound when absent, the value's own fault otherwise.
    template <typename T> T required(std::string_view key) {
        if (m_error) return T{};
        const nlohmann::json* member = find(key);
        if (!member) {
            m_error = DecodingError::keyNotFound(std::string(key));
            return T{};
        }
        return read<T>(*member, key);
    }

    /// The member's value; nothing when absent or null, the value's own fault for any other wrong value.
    template <typename T> std::optional<T> optional(std::string_view key) {
        if (m_error) return std::nullopt;
        const nlohmann::json* member = find(key);
        if (!member || member->is_null()) return std::nullopt;
        return read<T>(*member, key);
    }

    template <typename T> void operator()(std::string_view key, T& field) { field = required<T>(key); }
    template <typename T> void operator()(std::string_view key, std::optional<T>& field) { field = optional<T>(key); }

    /// The member itself, or null when absent (for members that need a reading of their own).
    const nlohmann::json* member(std::string_view key) const { return find(key); }

    bool failed() const { return m_error.has_value(); }
    const std::optional<DecodingError>& error() const { return m_error; }
    void fail(DecodingError error) {
        if (!m_error) m_error = std::move(error);
    }

    /// The record, or the first fault met while reading it.
    template <typename T> Expected<T, DecodingError> finish(T value) {
        if (m_error) return unexpected(std::move(*m_error));
        return Expected<T, DecodingError>(std::move(value));
    }

private:
    const nlohmann::json* find(std::string_view key) const;

    template <typename T> T read(const nlohmann::json& member, std::string_view key) {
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

/// Writes a record's fields as members of a JSON object; absent optionals are left out.
class JsonObjectWriter {
public:
    template <typename T> void operator()(std::string_view key, const T& field) {
        m_object[std::string(key)] = JsonCoding<T>::encode(field);
    }
    template <typename T> void operator()(std::string_view key, const std::optional<T>& field) {
        if (field) (*this)(key, *field);
    }
    nlohmann::json take() { return std::move(m_object); }

private:
    nlohmann::json m_object = nlohmann::json::object();
};

/// toJson and fromJson of a record, from its field list.
template <CodedRecord T> nlohmann::json fieldsToJson(const T& value) {
    JsonObjectWriter writer;
    T::codeFields(value, writer);
    return writer.take();
}

template <CodedRecord T> Expected<T, DecodingError> fieldsFromJson(const nlohmann::json& value) {
    JsonObjectReader reader(value);
    T out;
    T::codeFields(out, reader);
    return reader.finish(std::move(out));
}

/// Writes an optional member only when it holds a value.
template <typename T> void putOptional(nlohmann::json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = JsonCoding<T>::encode(*value);
}

/// The JSON value of anything JsonCoding knows.
template <typename T> nlohmann::json toJsonValue(const T& value) {
    return JsonCoding<T>::encode(value);
}

template <typename T> Expected<T, DecodingError> fromJsonValue(const nlohmann::json& value) {
    return JsonCoding<T>::decode(value);
}

// ---------------------------------------------------------------------------------------------------------
// JSON text

namespace json {

/// Builds JSON text directly. Doubles are written in their shortest form that reads back to the same
/// value; texts that are not UTF-8 get the same replacement as dump().
class TextWriter {
public:
    void value(const std::string& v) { writeString(v); }
    void value(bool v) { m_out += v ? "true" : "false"; }
    void value(double v);
    void value(std::int64_t v);
    void value(ThreatType v) { value(static_cast<std::int64_t>(rawValue(v))); }
    void value(const UUID& v) {
        m_out.push_back('"');
        m_out += v.toString();
        m_out.push_back('"');
    }
    template <typename T> void value(const std::vector<T>& values) {
        m_out.push_back('[');
        bool first = true;
        for (const auto& v : values) {
            if (!first) m_out.push_back(',');
            first = false;
            value(v);
        }
        m_out.push_back(']');
    }
    template <typename T> void value(const T& v) {
        if constexpr (CodedRecord<T>) {
            Members members{*this};
            m_out.push_back('{');
            T::codeFields(v, members);
            m_out.push_back('}');
        } else {
            m_out += dump(JsonCoding<T>::encode(v));
        }
    }

    std::string take() { return std::move(m_out); }
    void reserve(std::size_t n) { m_out.reserve(n); }

private:
    struct Members {
        TextWriter& w;
        bool first = true;
        template <typename T> void operator()(std::string_view key, const T& field) {
            if (!first) w.m_out.push_back(',');
            first = false;
            w.writeKey(key);
            w.value(field);
        }
        template <typename T> void operator()(std::string_view key, const std::optional<T>& field) {
            if (field) (*this)(key, *field);
        }
    };

    void writeKey(std::string_view key);
    void writeString(std::string_view v);

    std::string m_out;
};

/// One scalar value as the scanner saw it.
struct Scalar {
    enum class Kind : std::uint8_t { string, number, trueValue, falseValue, null };
    Kind kind = Kind::null;
    bool escaped = false;  // string: holds backslash escapes
    bool integral = false; // number: no fraction and no exponent
    std::string_view text; // string: the raw contents between the quotes; number: the literal
};

/// One object whose members are all scalars.
struct FlatObject {
    std::vector<std::pair<std::string_view, Scalar>> members;
    /// The last member of that name (as a full parse keeps the last of duplicate keys), or null.
    const Scalar* find(std::string_view key) const;
};

/// A strict scanner over a whole text for the plain shapes that stored records have. Every method answers
/// false when the text is anything else (including what it does not bother with: surrogate pairs, nested
/// values, numbers beyond 64 bits), and the caller then leaves the text to the full parser.
class Scanner {
public:
    explicit Scanner(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}
    bool consume(char c) {
        skipWhitespace();
        if (m_p == m_end || *m_p != c) return false;
        ++m_p;
        return true;
    }
    bool atEnd() {
        skipWhitespace();
        return m_p == m_end;
    }
    bool flatObject(FlatObject& out);

private:
    void skipWhitespace() {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }
    bool string(std::string_view& raw, bool& escaped);
    bool scalar(Scalar& out);
    bool number(Scalar& out);

    const char* m_p;
    const char* m_end;
};

// Conversions of a scanned scalar; false when the value is not exactly what the full decoder would accept.
bool scalarToString(const Scalar& s, std::string& out);
bool scalarToBool(const Scalar& s, bool& out);
bool scalarToDouble(const Scalar& s, double& out);
bool scalarToInteger(const Scalar& s, std::int64_t& out);

/// The coder that fills a record from a FlatObject; it gives up on any fault or any field type it does not
/// read (nested records, lists, maps).
class FlatReader {
public:
    explicit FlatReader(const FlatObject& object) : m_object(object) {}

    template <typename T> void operator()(std::string_view key, T& field) {
        if (m_failed) return;
        const Scalar* s = m_object.find(key);
        if (!s || !read(*s, field)) m_failed = true;
    }
    template <typename T> void operator()(std::string_view key, std::optional<T>& field) {
        if (m_failed) return;
        const Scalar* s = m_object.find(key);
        if (!s || s->kind == Scalar::Kind::null) {
            field.reset();
            return;
        }
        T value{};
        if (!read(*s, value)) {
            m_failed = true;
            return;
        }
        field = std::move(value);
    }
    bool failed() const { return m_failed; }

private:
    static bool read(const Scalar& s, std::string& out) { return scalarToString(s, out); }
    static bool read(const Scalar& s, bool& out) { return scalarToBool(s, out); }
    static bool read(const Scalar& s, double& out) { return scalarToDouble(s, out); }
    static bool read(const Scalar& s, std::int64_t& out) { return scalarToInteger(s, out); }
    static bool read(const Scalar& s, ThreatType& out);
    static bool read(const Scalar& s, UUID& out);
    template <typename T> static bool read(const Scalar&, T&) { return false; }

    const FlatObject& m_object;
    bool m_failed = false;
};

/// Reads a whole text as one flat record, or as an array of them; nothing when the scanner gives up.
template <CodedRecord T> bool scanRecord(Scanner& scanner, FlatObject& scratch, T& out) {
    if (!scanner.flatObject(scratch)) return false;
    FlatReader reader(scratch);
    T::codeFields(out, reader);
    return !reader.failed();
}

template <CodedRecord T> std::optional<T> fastDecode(std::string_view text) {
    Scanner scanner(text);
    FlatObject scratch;
    T out;
    if (!scanRecord(scanner, scratch, out) || !scanner.atEnd()) return std::nullopt;
    return out;
}

template <CodedRecord T> std::optional<std::vector<T>> fastDecodeList(std::string_view text) {
    Scanner scanner(text);
    if (!scanner.consume('[')) return std::nullopt;
    std::vector<T> out;
    if (!scanner.consume(']')) {
        FlatObject scratch;
        scratch.members.reserve(16);
        do {
            T record;
            if (!scanRecord(scanner, scratch, record)) return std::nullopt;
            out.push_back(std::move(record));
        } while (scanner.consume(','));
        if (!scanner.consume(']')) return std::nullopt;
    }
    if (!scanner.atEnd()) return std::nullopt;
    return out;
}

} // namespace json

/// The JSON text of anything JsonCoding knows.
template <typename T> std::string encodeJson(const T& value) {
    json::TextWriter writer;
    writer.value(value);
    return writer.take();
}

/// Parses and decodes a JSON text.
template <typename T> Expected<T, DecodingError> decodeJson(std::string_view text) {
    if constexpr (CodedRecord<T>) {
        if (auto fast = json::fastDecode<T>(text)) return std::move(*fast);
    } else if constexpr (detail::VectorElement<T>::isVector) {
        using Element = typename detail::VectorElement<T>::type;
        if constexpr (CodedRecord<Element>) {
            if (auto fast = json::fastDecodeList<Element>(text)) return std::move(*fast);
        }
    }
    auto parsed = json::parse(text);
    if (!parsed) return unexpected(parsed.error());
    return JsonCoding<T>::decode(*parsed);
}

/// A list of records as one JSON array text, and back; one bad element fails the whole list.
template <typename T> std::string encodeList(const std::vector<T>& values) {
    json::TextWriter writer;
    writer.reserve(values.size() * 160);
    writer.value(values);
    return writer.take();
}

template <typename T> Expected<std::vector<T>, DecodingError> decodeList(std::string_view text) {
    return decodeJson<std::vector<T>>(text);
}

/// A list of records read one by one, for stored logs where one damaged record must not cost the others: the
/// records that decode, in order, while `skip` is told the index and the fault of each one that does not. An
/// error only when the text is no JSON array at all.
template <typename T, typename Skip>
Expected<std::vector<T>, DecodingError> decodeListSkipping(std::string_view text, Skip&& skip) {
    if (auto whole = decodeList<T>(text)) return whole; // the usual case, on the fast path
    auto parsed = json::parse(text);
    if (!parsed) return unexpected(parsed.error());
    if (!parsed->is_array()) return unexpected(DecodingError::typeMismatch("expected array"));
    std::vector<T> out;
    out.reserve(parsed->size());
    for (std::size_t i = 0; i < parsed->size(); ++i) {
        auto element = JsonCoding<T>::decode((*parsed)[i]);
        if (element) {
            out.push_back(std::move(*element));
        } else {
            skip(i, element.error());
        }
    }
    return out;
}

} // namespace tw
