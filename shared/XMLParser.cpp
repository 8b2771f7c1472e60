#include "shared/XMLParser.h"

#include "shared/ParserBase.h"

#include <expat.h>

#include <algorithm>
#include <memory>
#include <new>

namespace tw {
namespace {

// Small enough that expat's own copy of the input stays small, large enough to keep calls rare.
constexpr std::size_t kChunk = 64 * 1024;

struct ExpatFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

} // namespace

std::optional<std::string_view> XMLAttributes::find(std::string_view name) const {
    if (m_pairs == nullptr) return std::nullopt;
    for (const char** p = m_pairs; p[0] != nullptr; p += 2) {
        if (name == p[0]) return std::string_view(p[1]);
    }
    return std::nullopt;
}

std::map<std::string, std::string> XMLAttributes::toMap() const {
    std::map<std::string, std::string> out;
    if (m_pairs == nullptr) return out;
    for (const char** p = m_pairs; p[0] != nullptr; p += 2)
        out.emplace(p[0], p[1]);
    return out;
}

template <typename F> void XMLParser::deliver(F&& event) {
    if (m_delegate == nullptr) return;
    // Nothing may unwind through expat's C frames: a failing handler stops the parse instead.
    try {
        event(*m_delegate);
    } catch (const std::bad_alloc&) {
        m_callbackFailure = "out of memory";
        XML_StopParser(static_cast<XML_Parser>(m_expat), XML_FALSE);
    } catch (...) {
        m_callbackFailure = "handler failed";
        XML_StopParser(static_cast<XML_Parser>(m_expat), XML_FALSE);
    }
}

void XMLParser::onStart(void* self, const char* name, const char** attributes) {
    auto* me = static_cast<XMLParser*>(self);
    me->deliver([&](ParserBase& d) { d.didStartElement(*me, name, XMLAttributes(attributes)); });
}

void XMLParser::onEnd(void* self, const char* name) {
    auto* me = static_cast<XMLParser*>(self);
    me->deliver([&](ParserBase& d) { d.didEndElement(*me, name); });
}

void XMLParser::onCharacters(void* self, const char* text, int length) {
    auto* me = static_cast<XMLParser*>(self);
    me->deliver(
        [&](ParserBase& d) { d.parserFoundCharacters(*me, std::string_view(text, static_cast<std::size_t>(length))); });
}

bool XMLParser::parse() {
    m_callbackFailure.clear();
    m_errorDescription.clear();
    m_errorLine = m_errorColumn = 0;

    std::unique_ptr<XML_ParserStruct, ExpatFree> expat(XML_ParserCreate(nullptr));
    if (!expat) {
        m_errorDescription = "out of memory";
        return false;
    }
    XML_Parser p = expat.get();
    m_expat = p;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &XMLParser::onStart, &XMLParser::onEnd);
    XML_SetCharacterDataHandler(p, &XMLParser::onCharacters);
    // No external entity handler is installed, so external entities are never fetched; parameter
    // entities (the way to an external DTD) are not parsed at all. Expat's own guard against entity
    // expansion bombs stays on.
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

    bool ok = true;
    std::size_t offset = 0;
    do {
        std::size_t n = std::min(kChunk, m_data.size() - offset);
        bool last = offset + n == m_data.size();
        if (XML_Parse(p, reinterpret_cast<const char*>(m_data.data() + offset), static_cast<int>(n), last) !=
            XML_STATUS_OK) {
            ok = false;
            break;
        }
        offset += n;
    } while (offset < m_data.size());

    if (!ok) {
        m_errorDescription = !m_callbackFailure.empty() ? m_callbackFailure : XML_ErrorString(XML_GetErrorCode(p));
        m_errorLine = XML_GetCurrentLineNumber(p);
        m_errorColumn = XML_GetCurrentColumnNumber(p);
    }
    m_expat = nullptr;
    return ok;
}

} // namespace tw
