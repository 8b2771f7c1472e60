#pragma once

// A group of host names given as `host` elements with a "name" attribute:
//
//   <group id="..."><host name="a.example.com"/></group>

#include "shared/ParserBase.h"

#include <string>
#include <vector>

namespace tw {

class ParseGroup : public ParserBase {
public:
    ParseGroup(std::string groupId) : groupId(std::move(groupId)) {}

    std::string groupId;
    std::vector<std::string> hostname;

    void didEndElement(XMLParser& parser, std::string_view elementName) override;
};

} // namespace tw
