/*
 * Reads an update feed into a list of releases in one expat pass, and orders dotted version
 * strings. The parser's callbacks share one Reader, which tracks the nesting depth, the item being
 * built and the text being gathered; a finished item moves to the list at its end tag. A failure
 * stops the parse and the caller gets the error alone, without the items read so far. The version
 * comparison is independent of the parser and keeps no state.
 */
#include "platform/updater/Appcast.h"

#include <expat.h>

#include <charconv>
#include <memory>
#include <optional>

namespace tw::platform {

namespace {

// Names arrive as "<namespace URI>|<local name>" (or the bare local name outside any namespace).
constexpr char kSeparator = '|';

struct ExpatFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

struct Reader {
    XML_Parser parser = nullptr;
    std::vector<AppcastItem> items;
    std::optional<AppcastItem> item;
    bool hasEnclosure = false;
    bool sawRss = false;
    // Open elements, counting the current one: rss is 1, its channel 2, an item 3 and the item's
    // children 4.
    std::size_t depth = 0;
    // The item child whose text is being gathered, and that text.
    std::string textOf;
    std::string text;
    std::string failure;

    // Expat may still deliver a callback or two after being stopped, so the first reason is kept
    // and later ones are dropped.
    void fail(std::string why) {
        if (failure.empty()) failure = std::move(why);
        XML_StopParser(parser, XML_FALSE);
    }

    // Splits at the last separator, since the namespace comes first. A name without one is
    // returned whole, with `ours` false.
    static std::string_view local(std::string_view name, bool* ours = nullptr) {
        auto bar = name.rfind(kSeparator);
        if (ours) *ours = bar != std::string_view::npos && name.substr(0, bar) == kAppcastNamespace;
        return bar == std::string_view::npos ? name : name.substr(bar + 1);
    }
    static bool isPlain(std::string_view name) { return name.find(kSeparator) == std::string_view::npos; }

    void start(const char* rawName, const char** attributes) {
        std::string_view name(rawName);
        ++depth;
        if (depth == 1) {
            if (name != "rss") return fail("The feed is not an RSS document");
            sawRss = true;
            return;
        }
        // The depth test keeps an element called item deeper inside another from restarting the
        // one being built.
        if (name == "item" && depth == 3) {
            item.emplace();
            hasEnclosure = false;
            return;
        }
        if (!item || depth != 4) return;
        if (name == "enclosure") {
            readEnclosure(attributes);
        } else if (name == "title" || name == "description") {
            textOf = name;
            text.clear();
        }
    }

    void readEnclosure(const char** attributes) {
        hasEnclosure = true;
        // Expat passes names and values alternately, ended by a null name, hence the step of two.
        for (const char** a = attributes; a && a[0]; a += 2) {
            bool ours = false;
            std::string_view key = local(a[0], &ours);
            std::string value = a[1];
            if (isPlain(a[0]) && key == "url") {
                item->url = value;
            } else if (isPlain(a[0]) && key == "length") {
                std::uint64_t n = 0;
                auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                // An empty value, trailing characters as in "12kB" or a number beyond 64 bits
                // gives 0 and does not fail the feed.
                if (ec != std::errc() || end != value.data() + value.size()) n = 0; // checked when chosen
                item->length = n;
            } else if (ours && key == "version") {
                item->version = value;
            } else if (ours && key == "shortVersionString") {
                item->shortVersion = value;
            } else if (ours && key == "edSignature") {
                item->edSignature = value;
            }
        }
    }

    void end(const char* rawName) {
        std::string_view name(rawName);
        // Markup inside a title or description sits at depth 5 or more, so it does not end the
        // gathering: "a<b>c</b>" yields "ac".
        if (item && depth == 4 && !textOf.empty() && name == textOf) {
            (textOf == "title" ? item->title : item->releaseNotes) = text;
            textOf.clear();
        } else if (item && depth == 3 && name == "item") {
            if (hasEnclosure && !item->version.empty()) items.push_back(std::move(*item));
            item.reset();
        }
        // Lowered last, so that the tests above see the same depth as the matching start tag did.
        --depth;
    }

    // Expat may hand over one text in several pieces, so they are appended; text outside a title
    // or description is ignored.
    void characters(const char* s, int n) {
        if (textOf.empty()) return;
        if (text.size() + static_cast<std::size_t>(n) > kMaxAppcastBytes) return fail("A text of the feed is too long");
        text.append(s, static_cast<std::size_t>(n));
    }
};

} // namespace

Expected<std::vector<AppcastItem>, AppcastError> parseAppcast(std::string_view document) {
    if (document.size() > kMaxAppcastBytes) {
        return unexpected(AppcastError{"The feed is larger than " + std::to_string(kMaxAppcastBytes) + " bytes"});
    }
    std::unique_ptr<XML_ParserStruct, ExpatFree> owner(XML_ParserCreateNS("UTF-8", kSeparator));
    if (!owner) return unexpected(AppcastError{"Cannot create an XML parser"});
    Reader reader;
    reader.parser = owner.get();
    XML_SetUserData(reader.parser, &reader);
    XML_SetElementHandler(
        reader.parser,
        [](void* r, const char* name, const char** attributes) { static_cast<Reader*>(r)->start(name, attributes); },
        [](void* r, const char* name) { static_cast<Reader*>(r)->end(name); });
    XML_SetCharacterDataHandler(reader.parser,
                                [](void* r, const char* s, int n) { static_cast<Reader*>(r)->characters(s, n); });
    // A feed has no use for a document type: refusing it refuses every entity, internal or external.
    XML_SetStartDoctypeDeclHandler(reader.parser, [](void* r, const char*, const char*, const char*, int) {
        static_cast<Reader*>(r)->fail("The feed declares a document type");
    });
    XML_SetParamEntityParsing(reader.parser, XML_PARAM_ENTITY_PARSING_NEVER);

    // The whole document goes in as one final piece. The size check above also keeps this cast to
    // int in range.
    const auto status = XML_Parse(reader.parser, document.data(), static_cast<int>(document.size()), XML_TRUE);
    // Checked before the status, because a stop by the Reader also makes XML_Parse report an
    // error, and that one would hide the real reason.
    if (!reader.failure.empty()) return unexpected(AppcastError{reader.failure});
    if (status != XML_STATUS_OK) {
        return unexpected(AppcastError{std::string("The feed is not well-formed XML: ") +
                                       XML_ErrorString(XML_GetErrorCode(reader.parser)) + " at line " +
                                       std::to_string(XML_GetCurrentLineNumber(reader.parser))});
    }
    if (!reader.sawRss) return unexpected(AppcastError{"The feed is not an RSS document"});
    return std::move(reader.items);
}

// Compares part by part, a string that has run out supplying "0". Each part is its leading digits
// and then the remaining text, so "10b2" is 10 and "b2". Digits are never converted to an integer,
// so no length overflows: for "1.10" and "1.9" the first parts tie, then "10" has more digits than
// "9" and the result is 1.
int compareVersions(std::string_view a, std::string_view b) {
    auto next = [](std::string_view& s) {
        // The last part leaves `s` empty, which is what ends the loop below.
        auto dot = s.find('.');
        std::string_view part = s.substr(0, dot);
        s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
        return part;
    };
    while (!a.empty() || !b.empty()) {
        std::string_view pa = a.empty() ? "0" : next(a);
        std::string_view pb = b.empty() ? "0" : next(b);
        auto digits = [](std::string_view p) {
            std::size_t n = 0;
            while (n < p.size() && p[n] >= '0' && p[n] <= '9') ++n;
            return n;
        };
        std::size_t da = digits(pa), db = digits(pb);
        // Numbers by value: leading zeros dropped, then the longer is the larger.
        std::string_view na = pa.substr(0, da), nb = pb.substr(0, db);
        while (na.size() > 1 && na[0] == '0') na.remove_prefix(1);
        while (nb.size() > 1 && nb[0] == '0') nb.remove_prefix(1);
        // A part without leading digits counts as number 0 followed by its text, so "1.beta" comes
        // after "1.0" but before "1.1".
        if (na.empty()) na = "0";
        if (nb.empty()) nb = "0";
        if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
        // With equal lengths, text order of the digits is also their numeric order.
        if (int c = na.compare(nb)) return c < 0 ? -1 : 1;
        if (int c = pa.substr(da).compare(pb.substr(db))) return c < 0 ? -1 : 1;
    }
    return 0;
}

} // namespace tw::platform
