/*
 * Supplies the non-template working parts of the strict JSON coding that the record templates in
 * the header call. Text is first cut into Scalar views by Scanner, and FlatReader turns those
 * views into fields through the scalarTo... conversions; a false on that route carries no message
 * and makes decodeJson start again with json::parse and the read... functions, which name the
 * fault. The quick route may therefore refuse more than the full one, but must not accept or read
 * a text differently. Scalars point into the scanned text, so it has to outlive them. In the other
 * direction TextWriter appends to one growing string.
 */
#include "shared/JsonCoding.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tw {

namespace {

bool startsWithIndex(const std::string& path) {
    return !path.empty() && path.front() == '[';
}

// Puts an outer step in front of an inner path. An index attaches directly and a key after a dot:
// "rules" and "[1].type" give "rules[1].type", "whitelist" and "rules" give "whitelist.rules".
// With an empty rest no dot is added.
std::string joinPath(std::string head, const std::string& rest) {
    if (rest.empty()) return head;
    if (!startsWithIndex(rest)) head.push_back('.');
    head += rest;
    return head;
}

std::string formatNumber(const nlohmann::json& value) {
    return json::dump(value);
}

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF), or 0 when there is none. The same ranges that the full parser accepts.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    // The caller must pass p before end, because p[0] is read without a test; the later bytes are
    // read only after avail has shown that they exist.
    auto avail = static_cast<std::size_t>(end - p);
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of characters below
    // 0x80.
    if (c >= 0xC2 && c <= 0xDF) return (avail >= 2 && cont(p[1])) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (avail < 3 || !cont(p[2])) return 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // The second byte carries the limits for the whole sequence: after E0 it starts at A0 (E0
        // A0 80 is U+0800, the first character that needs three bytes), and after ED it ends at 9F
        // (ED 9F BF is U+D7FF, the last before the surrogates).
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        return (p[1] >= lo && p[1] <= hi) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 4 || !cont(p[2]) || !cont(p[3])) return 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // The same narrowing for four bytes: F0 90 80 80 is U+10000, and F4 8F BF BF is U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
        return (p[1] >= lo && p[1] <= hi) ? 4 : 0;
    }
    return 0;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of four hex digits, or -1.
int hex4(const char* p) {
    // Four characters must be readable at p. Each digit shifts the value by one hex place: "00e9"
    // runs through 0, 0, 14 and ends at 233.
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        char c = p[i];
        int digit = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Takes codes from 0 to 0xFFFF, which is all that four hex digits can express, so no four-byte
// form is needed. 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC. Surrogates would come out as
// malformed UTF-8; Scanner::string refuses them beforehand.
void appendUtf8(std::string& out, int code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// 2^63 is exact as a double, while the largest 64-bit integer, 2^63 - 1, is not and would round up
// to it. Range tests therefore accept -2^63 but must refuse 2^63 itself, with >= and not >.
constexpr double kTwoTo63 = 9223372036854775808.0;

} // namespace

// Paths grow from the inside out: the reader that finds a fault leaves the path empty, and each
// enclosing object or list puts its own step in front while the error is passed up. The original
// error stays unchanged.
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
    // For a missing key, the path names the object that lacks it and the message holds the bare
    // key, so the two are worded together: missing key "id" in rules[1].
    case Kind::keyNotFound: {
        std::string text = "missing key \"" + message + "\"";
        if (!codingPath.empty()) text += " in " + codingPath;
        return text;
    }
    case Kind::invalidJson:
        return "invalid JSON: " + message;
    // These two share the "path: message" form below, or the bare message for a fault at the top.
    case Kind::typeMismatch:
    case Kind::dataCorrupted:
        break;
    }
    if (codingPath.empty()) return message;
    return codingPath + ": " + message;
}

std::string_view kindName(DecodingError::Kind kind) {
    switch (kind) {
    case DecodingError::Kind::keyNotFound:
        return "keyNotFound";
    case DecodingError::Kind::typeMismatch:
        return "typeMismatch";
    case DecodingError::Kind::dataCorrupted:
        return "dataCorrupted";
    case DecodingError::Kind::invalidJson:
        return "invalidJson";
    }
    return "unknown";
}

namespace json {

std::string_view typeName(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::object:
        return "object";
    case nlohmann::json::value_t::array:
        return "array";
    case nlohmann::json::value_t::string:
        return "string";
    case nlohmann::json::value_t::boolean:
        return "boolean";
    // The library stores numbers in three ways, but JSON has one number type, so error texts do
    // not tell them apart.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return "number";
    case nlohmann::json::value_t::binary:
        return "binary";
    case nlohmann::json::value_t::discarded:
        return "nothing";
    }
    return "unknown";
}

std::string dump(const nlohmann::json& value) {
    // The indent of -1 gives a single line, and false leaves non-ASCII characters unescaped. The
    // error handler has to be named, since the library's default one throws on bytes that are not
    // UTF-8.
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
        // Parsing can also throw other library exceptions, such as out_of_range for a number like
        // 1e400. They too become an error value, with the library's tag left in the message.
        return unexpected(DecodingError::invalidJson(e.what()));
    }
}

Expected<std::string, DecodingError> readString(const nlohmann::json& value) {
    // get_ptr gives null when the value holds another type, so the type test and the access are
    // one step and nothing is converted.
    if (const auto* s = value.get_ptr<const nlohmann::json::string_t*>()) return *s;
    return unexpected(DecodingError::typeMismatch("expected string, found " + std::string(typeName(value))));
}

Expected<bool, DecodingError> readBool(const nlohmann::json& value) {
    if (const auto* b = value.get_ptr<const nlohmann::json::boolean_t*>()) return *b;
    return unexpected(DecodingError::typeMismatch("expected boolean, found " + std::string(typeName(value))));
}

Expected<double, DecodingError> readDouble(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::number_float:
        return value.get_ref<const nlohmann::json::number_float_t&>();
    case nlohmann::json::value_t::number_integer:
        // Integers beyond 2^53 may be rounded to the nearest double here.
        return static_cast<double>(value.get_ref<const nlohmann::json::number_integer_t&>());
    case nlohmann::json::value_t::number_unsigned:
        return static_cast<double>(value.get_ref<const nlohmann::json::number_unsigned_t&>());
    default:
        return unexpected(DecodingError::typeMismatch("expected number, found " + std::string(typeName(value))));
    }
}

Expected<std::int64_t, DecodingError> readInteger(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
        return value.get_ref<const nlohmann::json::number_integer_t&>();
    // The library's parser stores non-negative integers as unsigned, so an ordinary 86400 arrives
    // here. 9223372036854775807 still passes; one more is refused, since the cast would turn it
    // negative.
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
        // The range must be tested before the cast: converting a double that is out of range to an
        // integer is undefined behaviour.
        if (d < -kTwoTo63 || d >= kTwoTo63)
            return unexpected(DecodingError::dataCorrupted(formatNumber(value) + " does not fit in a 64-bit integer"));
        return static_cast<std::int64_t>(d);
    }
    default:
        return unexpected(DecodingError::typeMismatch("expected integer, found " + std::string(typeName(value))));
    }
}

// ---- text writer

void TextWriter::value(double v) {
    if (!std::isfinite(v)) {
        // JSON has no form for these; the tree writer puts null too.
        m_out += "null";
        return;
    }
    // to_chars without a precision writes the shortest text that reads back to the same double, at
    // most 24 characters ("-2.2250738585072014e-308"), so its error code needs no test.
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    m_out += text;
    // Keep a real recognisable as one, as the tree writer does ("2.0").
    if (text.find_first_of(".e") == std::string_view::npos) m_out += ".0";
}

void TextWriter::value(std::int64_t v) {
    // The longest value, "-9223372036854775808", takes 20 characters.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    m_out.append(buffer, end);
}

void TextWriter::writeKey(std::string_view key) {
    // Keys are the records' own field names: plain ASCII that needs no escaping.
    m_out.push_back('"');
    m_out += key;
    m_out += "\":";
}

// Copies stretches that need no escaping in one go: run marks the start of the stretch not yet
// written, and p walks ahead until a character needs an escape. For a"b the loop writes a, then
// the escaped quote, and the last flush writes b.
void TextWriter::writeString(std::string_view v) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The length before the opening quote, so that a bad byte met late can take back what this
    // call wrote without touching earlier output.
    const std::size_t mark = m_out.size();
    m_out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    const auto* end = p + v.size();
    const auto* run = p;
    auto flush = [&](const unsigned char* upTo) {
        m_out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upTo - run));
    };
    while (p != end) {
        unsigned char c = *p;
        if (c >= 0x80) {
            std::size_t n = utf8SequenceLength(p, end);
            if (n == 0) {
                // Not UTF-8: write the whole text the way dump() does, with its replacement characters.
                m_out.resize(mark);
                m_out += dump(nlohmann::json(std::string(v)));
                return;
            }
            // Well-formed multi-byte characters stay in the current stretch and are written
            // unescaped, as dump() does.
            p += n;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        flush(p);
        switch (c) {
        case '"':
            m_out += "\\\"";
            break;
        case '\\':
            m_out += "\\\\";
            break;
        case '\b':
            m_out += "\\b";
            break;
        case '\f':
            m_out += "\\f";
            break;
        case '\n':
            m_out += "\\n";
            break;
        case '\r':
            m_out += "\\r";
            break;
        case '\t':
            m_out += "\\t";
            break;
        default:
            m_out += "\\u00";
            m_out.push_back(kHex[c >> 4]);
            m_out.push_back(kHex[c & 0x0F]);
        }
        // Steps over the escaped character and starts the next stretch behind it; otherwise the
        // following flush would write it again in raw form.
        run = ++p;
    }
    flush(p);
    m_out.push_back('"');
}

// ---- scanner

const Scalar* FlatObject::find(std::string_view key) const {
    // Searching from the back makes the last of duplicate keys win. Comparing raw key text is
    // enough because flatObject refuses keys with escapes.
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

// On success the members hold views into the scanned text. After false, out may be partly filled
// and the scanner may stand anywhere, so both are to be dropped.
bool Scanner::flatObject(FlatObject& out) {
    // clear() keeps the vector's capacity, so one scratch object can serve a whole list of records
    // without allocating anew for each.
    out.members.clear();
    if (!consume('{')) return false;
    if (consume('}')) return true;
    do {
        skipWhitespace();
        std::string_view key;
        bool escaped = false;
        if (!string(key, escaped) || escaped) return false;
        if (!consume(':')) return false;
        Scalar value;
        if (!scalar(value)) return false;
        out.members.emplace_back(key, value);
    } while (consume(','));
    // A comma has sent the loop round to demand another key, so a trailing comma as in {"a":1,}
    // has already failed above.
    return consume('}');
}

// Checks a string without decoding it: raw gets the contents between the quotes with the escapes
// as written, and escaped tells whether there are any to resolve. The scan must stand on the
// opening quote, since white space is not skipped here; on success it ends just past the closing
// one.
bool Scanner::string(std::string_view& raw, bool& escaped) {
    if (m_p == m_end || *m_p != '"') return false;
    ++m_p;
    const char* start = m_p;
    escaped = false;
    while (m_p != m_end) {
        auto c = static_cast<unsigned char>(*m_p);
        if (c == '"') {
            raw = std::string_view(start, static_cast<std::size_t>(m_p - start));
            ++m_p;
            return true;
        }
        if (c == '\\') {
            if (m_end - m_p < 2) return false;
            switch (m_p[1]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                escaped = true;
                // Both characters are passed together, so that an escaped quote does not end the
                // string and an escaped backslash does not escape what follows it.
                m_p += 2;
                continue;
            case 'u': {
                // Characters of the basic plane; surrogate pairs are left to the full parser.
                int code = m_end - m_p >= 6 ? hex4(m_p + 2) : -1;
                if (code < 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
                escaped = true;
                m_p += 6;
                continue;
            }
            default:
                return false;
            }
        }
        // JSON does not allow raw control characters inside a string; they must be written as
        // escapes.
        if (c < 0x20) return false;
        if (c >= 0x80) {
            std::size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(m_p),
                                               reinterpret_cast<const unsigned char*>(m_end));
            if (n == 0) return false;
            m_p += n;
            continue;
        }
        ++m_p;
    }
    // The text ended before a closing quote.
    return false;
}

bool Scanner::scalar(Scalar& out) {
    skipWhitespace();
    if (m_p == m_end) return false;
    auto literal = [&](std::string_view word, Scalar::Kind kind) {
        // The length is compared first so that the view cannot reach past the end of the text.
        // Letters after the word are not looked at here: in "truex" the x fails at the caller's
        // next consume().
        if (static_cast<std::size_t>(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word)
            return false;
        m_p += word.size();
        out.kind = kind;
        return true;
    };
    switch (*m_p) {
    case '"':
        out.kind = Scalar::Kind::string;
        return string(out.text, out.escaped);
    case 't':
        return literal("true", Scalar::Kind::trueValue);
    case 'f':
        return literal("false", Scalar::Kind::falseValue);
    case 'n':
        return literal("null", Scalar::Kind::null);
    default:
        // Nested values end here as well: number() refuses "{" and "[", which leaves such records
        // to the full parser.
        return number(out);
    }
}

bool Scanner::number(Scalar& out) {
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    const char* start = m_p;
    if (m_p != m_end && *m_p == '-') ++m_p;
    if (m_p == m_end) return false;
    if (*m_p == '0') {
        // Nothing more is taken after a leading zero. "012" yields the number 0, and the 1 then
        // fails where the caller expects a comma or a bracket.
        ++m_p;
    } else if (*m_p >= '1' && *m_p <= '9') {
        while (m_p != m_end && isDigit(*m_p))
            ++m_p;
    } else {
        return false;
    }
    // Cleared below by a fraction or an exponent, even when the value is whole: "86400.0" and
    // "1e3" are not integral in this sense.
    out.integral = true;
    if (m_p != m_end && *m_p == '.') {
        ++m_p;
        if (m_p == m_end || !isDigit(*m_p)) return false;
        while (m_p != m_end && isDigit(*m_p))
            ++m_p;
        out.integral = false;
    }
    if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
        ++m_p;
        if (m_p != m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
        if (m_p == m_end || !isDigit(*m_p)) return false;
        while (m_p != m_end && isDigit(*m_p))
            ++m_p;
        out.integral = false;
    }
    out.kind = Scalar::Kind::number;
    out.text = std::string_view(start, static_cast<std::size_t>(m_p - start));
    return true;
}

bool scalarToString(const Scalar& s, std::string& out) {
    if (s.kind != Scalar::Kind::string) return false;
    if (!s.escaped) {
        out.assign(s.text);
        return true;
    }
    out.clear();
    out.reserve(s.text.size());
    for (std::size_t i = 0; i < s.text.size(); ++i) {
        char c = s.text[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // The scanner let through only these escapes, \u ones outside the surrogate range.
        switch (s.text[++i]) {
        case 'u':
            appendUtf8(out, hex4(s.text.data() + i + 1));
            // Moves to the last hex digit; the loop's own ++i then goes on to the character after
            // the escape.
            i += 4;
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        default:
            out.push_back(s.text[i]);
            break; // '"', '\\', '/'
        }
    }
    return true;
}

bool scalarToBool(const Scalar& s, bool& out) {
    if (s.kind == Scalar::Kind::trueValue) {
        out = true;
        return true;
    }
    if (s.kind == Scalar::Kind::falseValue) {
        out = false;
        return true;
    }
    return false;
}

bool scalarToDouble(const Scalar& s, double& out) {
    if (s.kind != Scalar::Kind::number) return false;
    const char* end = s.text.data() + s.text.size();
    if (s.integral) {
        // An integer literal is read as an integer first, as the full parser does.
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(s.text.data(), end, i);
        // An integer beyond 64 signed bits overflows from_chars and is given up, which leaves it
        // to the full parser and readDouble.
        if (ec != std::errc() || p != end) return false;
        out = static_cast<double>(i);
        return true;
    }
    auto [p, ec] = std::from_chars(s.text.data(), end, out);
    // A literal outside the range of double, such as 1e400, reports an error code here and is
    // refused as well.
    return ec == std::errc() && p == end && std::isfinite(out);
}

bool scalarToInteger(const Scalar& s, std::int64_t& out) {
    if (s.kind != Scalar::Kind::number) return false;
    if (s.integral) {
        const char* end = s.text.data() + s.text.size();
        auto [p, ec] = std::from_chars(s.text.data(), end, out);
        return ec == std::errc() && p == end;
    }
    double d = 0;
    // The same limits as in readInteger: 86400.0 is taken as 86400, while 1.5 and 2^63 are not.
    // The range test again has to come before the cast.
    if (!scalarToDouble(s, d) || std::trunc(d) != d || d < -kTwoTo63 || d >= kTwoTo63) return false;
    out = static_cast<std::int64_t>(d);
    return true;
}

// An unknown raw value gives just false; the message with the value comes from threatTypeFromJson
// when the text is read again.
bool FlatReader::read(const Scalar& s, ThreatType& out) {
    std::int64_t raw = 0;
    if (!scalarToInteger(s, raw)) return false;
    auto type = threatTypeFromRaw(raw);
    if (!type) return false;
    out = *type;
    return true;
}

bool FlatReader::read(const Scalar& s, UUID& out) {
    // The text is still raw, so a UUID spelled with escapes cannot be judged here and is left to
    // the full parser, which decodes it first.
    if (s.kind != Scalar::Kind::string || s.escaped) return false;
    auto uuid = UUID::fromString(s.text);
    if (!uuid) return false;
    out = *uuid;
    return true;
}

} // namespace json

Expected<UUID, DecodingError> JsonCoding<UUID>::decode(const nlohmann::json& value) {
    auto text = json::readString(value);
    if (!text) return unexpected(text.error());
    if (auto uuid = UUID::fromString(*text)) return *uuid;
    return unexpected(DecodingError::dataCorrupted("\"" + *text + "\" is not a UUID"));
}

nlohmann::json threatTypeToJson(ThreatType type) {
    return rawValue(type);
}

Expected<ThreatType, DecodingError> threatTypeFromJson(const nlohmann::json& value) {
    // Two different faults are possible: a value that is no integer keeps readInteger's error,
    // while an integer without a threat type is corrupted data.
    auto raw = json::readInteger(value);
    if (!raw) return unexpected(raw.error());
    if (auto type = threatTypeFromRaw(*raw)) return *type;
    return unexpected(DecodingError::dataCorrupted(std::to_string(*raw) + " is not a threat type (0-29)"));
}

// A value of the wrong type sets the error at once, so later reads return defaults and finish()
// reports this fault. For an object only its address is kept: the value must outlive the reader.
JsonObjectReader::JsonObjectReader(const nlohmann::json& value) {
    if (value.is_object())
        m_object = &value;
    else
        m_error = DecodingError::typeMismatch("expected object, found " + std::string(json::typeName(value)));
}

const nlohmann::json* JsonObjectReader::find(std::string_view key) const {
    // No object is held when the constructor refused the value, so member() gives null in that
    // case too. A pointer returned below leads into the caller's document and is valid only as
    // long as that is.
    if (!m_object) return nullptr;
    const auto& object = m_object->get_ref<const nlohmann::json::object_t&>();
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

} // namespace tw
