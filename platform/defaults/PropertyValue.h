#pragma once

// A typed settings value, as the defaults suite and the IPC layer carry it: string, bool, integer, real,
// date, data, array or dictionary.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tw::platform {

/// A point in time, in seconds since 1 January 1970 (with fraction).
struct Date {
    double secondsSince1970 = 0;
    static Date now();
    bool operator==(const Date&) const = default;
};

using Data = std::vector<std::uint8_t>;

class PropertyValue;
using PropertyArray = std::vector<PropertyValue>;
using PropertyDictionary = std::map<std::string, PropertyValue>;

class PropertyValue {
public:
    enum class Type { string, boolean, integer, real, date, data, array, dictionary };

    PropertyValue() : m_value(std::make_shared<const std::string>()) {}
    PropertyValue(std::string v) : m_value(std::make_shared<const std::string>(std::move(v))) {}
    PropertyValue(const char* v) : m_value(std::make_shared<const std::string>(v)) {}
    PropertyValue(bool v) : m_value(v) {}
    PropertyValue(int v) : m_value(static_cast<std::int64_t>(v)) {}
    PropertyValue(std::int64_t v) : m_value(v) {}
    PropertyValue(double v) : m_value(v) {}
    PropertyValue(Date v) : m_value(v) {}
    PropertyValue(Data v) : m_value(std::make_shared<const Data>(std::move(v))) {}
    PropertyValue(PropertyArray v) : m_value(std::make_shared<PropertyArray>(std::move(v))) {}
    PropertyValue(PropertyDictionary v) : m_value(std::make_shared<PropertyDictionary>(std::move(v))) {}

    Type type() const { return static_cast<Type>(m_value.index()); }

    const std::string* string() const;
    std::optional<bool> boolean() const;
    std::optional<std::int64_t> integer() const;
    /// A real, or an integer read as a real.
    std::optional<double> real() const;
    std::optional<Date> date() const;
    const Data* data() const;
    const PropertyArray* array() const;
    const PropertyDictionary* dictionary() const;

    bool operator==(const PropertyValue& other) const;

    /// The stored form: plain JSON for strings, bools, numbers and arrays; {"$date": seconds} for dates,
    /// {"$data": "<base64>"} for data; dictionaries are plain objects, wrapped as {"$dict": {...}} only when
    /// they could be mistaken for one of the tagged forms.
    nlohmann::json toJson() const;
    /// Reads the stored form back; nothing for JSON null or a malformed tagged object.
    static std::optional<PropertyValue> fromJson(const nlohmann::json& json);
    /// Appends the stored form as JSON text (the same form as toJson, written directly: suites with large
    /// values are written often). Invalid UTF-8 in strings is replaced by U+FFFD so the file always reads back.
    void appendJson(std::string& out) const;
    /// Appends a dictionary as a plain JSON object (never wrapped): the top level of a suite file.
    static void appendJsonObject(std::string& out, const PropertyDictionary& dict);

private:
    // Strings, data and containers are shared, not copied: suites hold values of a megabyte and more, and
    // every write starts from a copy of the whole suite.
    std::variant<std::shared_ptr<const std::string>, bool, std::int64_t, double, Date, std::shared_ptr<const Data>,
                 std::shared_ptr<PropertyArray>,
                 std::shared_ptr<PropertyDictionary>>
        m_value;
};

} // namespace tw::platform
