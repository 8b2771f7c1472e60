#pragma once

// A streaming XML parser over expat that reports element starts, element ends and runs of characters to
// one delegate at a time. A delegate may hand the parser to another delegate from inside a callback; the
// next event goes to the new one. Namespaces are not processed (names keep any prefix), CDATA sections
// are delivered as characters, and nothing outside the document is ever read: no external entities, no
// external DTD.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tw {

class ParserBase;

/// The attributes of one element start, valid only during the callback.
class XMLAttributes {
public:
    explicit XMLAttributes(const char** pairs) : m_pairs(pairs) {}

    bool empty() const { return m_pairs == nullptr || m_pairs[0] == nullptr; }
    /// The value of the attribute with exactly this name.
    std::optional<std::string_view> find(std::string_view name) const;
    std::map<std::string, std::string> toMap() const;

private:
    const char** m_pairs; // name, value, name, value, ..., null
};

class XMLParser {
public:
    explicit XMLParser(std::span<const std::uint8_t> data) : m_data(data) {}
    explicit XMLParser(std::string_view data)
        : m_data(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()) {}
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    /// The object that receives the next event; none drops events.
    ParserBase* delegate() const { return m_delegate; }
    void setDelegate(ParserBase* delegate) { m_delegate = delegate; }

    /// Runs over the whole document, or up to the first error. True when the document was well-formed.
    /// Events already delivered before an error stay delivered.
    bool parse();

    /// After a failed parse: what went wrong and where (1-based line and 0-based column).
    const std::string& errorDescription() const { return m_errorDescription; }
    std::size_t errorLine() const { return m_errorLine; }
    std::size_t errorColumn() const { return m_errorColumn; }

private:
    static void onStart(void* self, const char* name, const char** attributes);
    static void onEnd(void* self, const char* name);
    static void onCharacters(void* self, const char* text, int length);
    template <typename F> void deliver(F&& event);

    std::span<const std::uint8_t> m_data;
    ParserBase* m_delegate = nullptr;
    void* m_expat = nullptr; // the expat parser while parse() runs
    std::string m_callbackFailure;
    std::string m_errorDescription;
    std::size_t m_errorLine = 0;
    std::size_t m_errorColumn = 0;
};

} // namespace tw
