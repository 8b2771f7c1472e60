#include "shared/GeoRule.h"

#include <unicode/locid.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace tw {

namespace {

std::string lowercased(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// The current two-letter codes of ISO 3166. Display names exist for more than these (private-use
// "ZZ" names an unknown region, "419" a continent), but only a real country can be blocked by name.
const std::set<std::string, std::less<>>& isoRegionCodes() {
    static const std::set<std::string, std::less<>> codes = [] {
        std::set<std::string, std::less<>> out;
        for (const char* const* c = uloc_getISOCountries(); c && *c; ++c)
            out.emplace(*c);
        return out;
    }();
    return codes;
}

} // namespace

std::string englishCountryName(std::string_view code) {
    if (code.size() != 2) return std::string(kUnknownCountry);
    std::string upper(code);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    if (!isoRegionCodes().contains(upper)) return std::string(kUnknownCountry);

    icu::UnicodeString name;
    icu::Locale("", upper.c_str()).getDisplayCountry(icu::Locale::getEnglish(), name);
    std::string out;
    name.toUTF8String(out);
    // Without a name in the locale data ICU answers with the code itself.
    if (out.empty() || out == upper) return std::string(kUnknownCountry);
    return out;
}

Expected<GeoRule, GeoRuleValidationError> GeoRule::make(std::string_view code, RuleSource source) {
    std::string lower = lowercased(code);
    if (lower == "uk") return unexpected(GeoRuleValidationError::invalidISOCode);
    GeoRule rule;
    rule.isoCode = std::move(lower);
    rule.source = source;
    rule.country = englishCountryName(code);
    return rule;
}

} // namespace tw
