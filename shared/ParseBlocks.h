#pragma once

// Parser of the blocks rules file: groups of addresses, dotted prefixes or ranges.
//
//   <blocks>
//     <group id="botnet">
//       <ip>192.0.2.1</ip>
//       <ip>198.51.100.0/24</ip>
//     </group>
//   </blocks>

#include "shared/ParserBase.h"

#include <memory>
#include <string>
#include <vector>

namespace tw {

/// One `group` element of the blocks file: the trimmed texts of its `ip` elements in document order.
class ParseBlockGroup : public ParserBase {
public:
    ParseBlockGroup(std::string groupId) : groupId(std::move(groupId)) {}

    std::string groupId;
    /// An empty `ip` element gives an empty entry.
    std::vector<std::string> ips;
    /// Never filled by any event; kept for the shape of the record.
    std::string hostname;

    void didStartElement(XMLParser& parser, std::string_view elementName, const XMLAttributes& attributes) override;
    void didEndElement(XMLParser& parser, std::string_view elementName) override;
};

/// Root delegate of the blocks file.
class ParseBlocks : public ParserBase {
public:
    ParseBlocks() = default;

    std::vector<std::unique_ptr<ParseBlockGroup>> groups;

    void didStartElement(XMLParser& parser, std::string_view elementName, const XMLAttributes& attributes) override;
};

/// Appends the trimmed text gathered for an `ip` element to `ips`. Shared by the blocks and allow parsers.
void appendIpText(std::vector<std::string>& ips, const std::string& foundCharacters);

} // namespace tw
