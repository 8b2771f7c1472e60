#pragma once

// One blocked country: its ISO code (lower case), who set the block, and its English name.

#include "base/Expected.h"
#include "shared/RuleSource.h"

#include <string>
#include <string_view>

namespace tw {

enum class GeoRuleValidationError {
    invalidISOCode, // "uk" is no ISO code: the United Kingdom is "gb"
};

/// The name for a code that is no ISO 3166 region.
inline constexpr std::string_view kUnknownCountry = "Unknown Country";

/// Build one with make(); an empty rule exists only so that containers can hold rules by value.
class GeoRule {
public:
    /// Lower-cases the code and refuses "uk" (in any letter case). Any other text is accepted; the country
    /// is the English name of the code as an ISO 3166 region, "Unknown Country" when it names none.
    static Expected<GeoRule, GeoRuleValidationError> make(std::string_view code, RuleSource source);

    GeoRule() = default;

    std::string isoCode; // always lower case
    RuleSource source = RuleSource::localSetting;
    std::string country; // the display name in English

    bool operator==(const GeoRule&) const = default;
};

/// The English name of an ISO 3166 alpha-2 region code (either letter case), "Unknown Country" for any
/// other text.
std::string englishCountryName(std::string_view code);

} // namespace tw
