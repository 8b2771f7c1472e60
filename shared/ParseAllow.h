#pragma once

// Parser of the allow rules file: a flat list of addresses.
//
//   <allow>
//     <ip>192.0.2.10</ip>
//   </allow>

#include "shared/ParserBase.h"

#include <string>
#include <vector>

namespace tw {

/// Root delegate of the allow file: the trimmed texts of every `ip` element in document order.
class ParseAllow : public ParserBase {
public:
    ParseAllow() = default;

    /// An empty `ip` element gives an empty entry.
    std::vector<std::string> ips;

    void didStartElement(XMLParser& parser, std::string_view elementName, const XMLAttributes& attributes) override;
    void didEndElement(XMLParser& parser, std::string_view elementName) override;
};

} // namespace tw
