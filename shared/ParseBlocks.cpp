/*
 * Builds the list of block groups by passing the parser between delegates: the root creates a
 * child at each group start, and the child collects addresses until its group ends.
 */
#include "shared/ParseBlocks.h"

namespace tw {

void appendIpText(std::vector<std::string>& ips, const std::string& foundCharacters) {
    ips.emplace_back(trimmingWhitespaceAndNewlines(foundCharacters));
}

void ParseBlocks::didStartElement(XMLParser& parser, std::string_view elementName, const XMLAttributes& attributes) {
    if (elementName != "group") return;
    auto group = std::make_unique<ParseBlockGroup>(std::string(attributes.find("id").value_or("")));
    group->parent = this;
    // The parser gets a raw pointer, which stays valid after the move below because only ownership
    // passes to the vector.
    parser.setDelegate(group.get());
    groups.push_back(std::move(group));
}

void ParseBlockGroup::didStartElement(XMLParser& parser, std::string_view elementName,
                                      const XMLAttributes& attributes) {
    ParserBase::didStartElement(parser, elementName, attributes);
    // Text standing loose before the address is not part of it.
    if (elementName == "ip") foundCharacters.clear();
}

void ParseBlockGroup::didEndElement(XMLParser& parser, std::string_view elementName) {
    if (elementName == "ip") {
        appendIpText(ips, foundCharacters);
    } else if (elementName == "group") {
        handBack(parser);
    }
    // Clearing at each end tag keeps one element's text out of the next.
    foundCharacters.clear();
}

} // namespace tw
