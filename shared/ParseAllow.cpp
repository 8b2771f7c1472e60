#include "shared/ParseAllow.h"

#include "shared/ParseBlocks.h"

namespace tw {

void ParseAllow::didStartElement(XMLParser& parser, std::string_view elementName, const XMLAttributes& attributes) {
    ParserBase::didStartElement(parser, elementName, attributes);
    // Text standing loose before the address is not part of it.
    if (elementName == "ip") foundCharacters.clear();
}

void ParseAllow::didEndElement(XMLParser&, std::string_view elementName) {
    if (elementName == "ip") appendIpText(ips, foundCharacters);
    foundCharacters.clear();
}

} // namespace tw
