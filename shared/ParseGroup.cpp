#include "shared/ParseGroup.h"

namespace tw {

void ParseGroup::didEndElement(XMLParser& parser, std::string_view elementName) {
    if (elementName == "host") {
        // The attributes of the last element started: the host itself when it is empty.
        auto name = currentAttribute.find("name");
        if (name != currentAttribute.end()) hostname.push_back(name->second);
    } else if (elementName == "group") {
        handBack(parser);
    }
    foundCharacters.clear();
}

} // namespace tw
