#pragma once

// The common ground of the rules-file parsers: each is a delegate of XMLParser that sees only the events
// inside its own element. A parent hands the parser to a child when the child's element starts, and the
// child hands it back when that element ends.

#include "shared/XMLParser.h"

#include <map>
#include <string>
#include <string_view>

namespace tw {

class ParserBase {
public:
    virtual ~ParserBase() = default;
    ParserBase(const ParserBase&) = delete;
    ParserBase& operator=(const ParserBase&) = delete;

    /// Name of the last element whose start this object handled with the base behaviour.
    std::string currentElement;
    /// That element's attributes.
    std::map<std::string, std::string> currentAttribute;
    /// Character data gathered since it was last cleared.
    std::string foundCharacters;
    /// The delegate to hand the parser back to (not owned: parents own their children).
    ParserBase* parent = nullptr;

    /// Base behaviour: remembers the element's name and attributes; the gathered text is kept.
    virtual void didStartElement(XMLParser& parser, std::string_view elementName, const XMLAttributes& attributes);
    /// No base behaviour.
    virtual void didEndElement(XMLParser& parser, std::string_view elementName);
    /// Appends the characters to foundCharacters.
    virtual void parserFoundCharacters(XMLParser& parser, std::string_view characters);

protected:
    ParserBase() = default;
    /// Gives the parser back to the parent; without one, no object sees the rest of the document.
    void handBack(XMLParser& parser) { parser.setDelegate(parent); }
};

/// The text without Unicode white space and line breaks at either end (spaces, tabs, CR, LF, VT, FF,
/// NEL, no-break and other Unicode spaces, line and paragraph separators). Invalid UTF-8 is kept.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

} // namespace tw
