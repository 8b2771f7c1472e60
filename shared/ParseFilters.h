#pragma once

// Parser of the filters rules file: groups of options, each option a list of host patterns.
//
//   <filters>
//     <group id="advertising">
//       <title>...</title> <description>...</description>
//       <option id="ads" default="true" wildcard="false">
//         <host name="ads.example.com"/>
//       </option>
//     </group>
//   </filters>

#include "shared/ParserBase.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class FiltersGroup;

/// One `option` element: its host patterns in document order, duplicates kept.
class ParseOptions : public ParserBase {
public:
    ParseOptions(FiltersGroup* myParent, std::string optionId, bool defaultValue, bool wildcard)
        : myParent(myParent), optionId(std::move(optionId)), defaultValue(defaultValue), wildcard(wildcard) {}

    FiltersGroup* myParent;
    std::string optionId;
    bool defaultValue;
    bool wildcard;
    std::vector<std::string> hostname;
    /// Element names that carry only descriptive text.
    static constexpr std::array<std::string_view, 2> ignores{"title", "description"};

    void didStartElement(XMLParser& parser, std::string_view elementName, const XMLAttributes& attributes) override;
    void didEndElement(XMLParser& parser, std::string_view elementName) override;
};

/// One `group` element of the filters file.
class FiltersGroup : public ParserBase {
public:
    FiltersGroup(std::string groupId) : groupId(std::move(groupId)) {}

    std::vector<std::unique_ptr<ParseOptions>> options;
    std::string groupId;
    /// Never filled by any event; kept for the shape of the record.
    std::vector<std::string> hostname;
    static constexpr std::array<std::string_view, 2> ignores{"title", "description"};

    void didStartElement(XMLParser& parser, std::string_view elementName, const XMLAttributes& attributes) override;
    void didEndElement(XMLParser& parser, std::string_view elementName) override;
};

/// Root delegate of the filters file.
class ParseFilters : public ParserBase {
public:
    ParseFilters() = default;

    std::vector<std::unique_ptr<FiltersGroup>> groups;

    void didStartElement(XMLParser& parser, std::string_view elementName, const XMLAttributes& attributes) override;
};

} // namespace tw
