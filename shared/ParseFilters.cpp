#include "shared/ParseFilters.h"

namespace tw {

void ParseFilters::didStartElement(XMLParser& parser, std::string_view elementName, const XMLAttributes& attributes) {
    if (elementName != "group") return;
    auto group = std::make_unique<FiltersGroup>(std::string(attributes.find("id").value_or("")));
    group->parent = this;
    parser.setDelegate(group.get());
    groups.push_back(std::move(group));
}

void FiltersGroup::didStartElement(XMLParser& parser, std::string_view elementName, const XMLAttributes& attributes) {
    if (elementName == "option") {
        // An option without "id" is skipped: this group stays the delegate and drops its hosts.
        if (auto id = attributes.find("id")) {
            // Only the exact spelling "true" switches a flag on.
            bool isDefault = attributes.find("default") == std::string_view("true");
            bool isWildcard = attributes.find("wildcard") == std::string_view("true");
            auto option = std::make_unique<ParseOptions>(this, std::string(*id), isDefault, isWildcard);
            option->parent = this;
            parser.setDelegate(option.get());
            options.push_back(std::move(option));
        }
    }
    foundCharacters.clear();
}

void FiltersGroup::didEndElement(XMLParser& parser, std::string_view elementName) {
    if (elementName == "group") handBack(parser);
    foundCharacters.clear();
}

void ParseOptions::didStartElement(XMLParser& parser, std::string_view elementName, const XMLAttributes& attributes) {
    if (elementName == "host") {
        // The pattern is kept exactly as written.
        if (auto name = attributes.find("name")) hostname.emplace_back(*name);
    } else if (elementName == "option") {
        // An option opening inside an open option: the group takes over, and that inner option is lost
        // because the group never sees its start.
        parser.setDelegate(myParent);
    }
    foundCharacters.clear();
}

void ParseOptions::didEndElement(XMLParser& parser, std::string_view elementName) {
    if (elementName == "option") parser.setDelegate(myParent);
    foundCharacters.clear();
}

} // namespace tw
