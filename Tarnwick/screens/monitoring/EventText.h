#pragma once

// Texts that the alert panel and the events sheet show of an event: dates in the user's locale (ICU), the
// capitalised titles of the filter menu, and the menu's threat types.

#include "shared/ThreatType.h"

#include <QString>

#include <vector>

namespace tw::app {

/// A block time (seconds since 1970) with the short date style and the medium time style of the user's
/// locale, in the local time zone ("12/12/26, 11:05:42 PM" in en_US).
QString alertDateText(double secondsSince1970);
/// The same with the short time style ("12/12/26, 11:05 PM"): the events sheet's date column.
QString sheetDateText(double secondsSince1970);

/// A title with each word's first letter upper case and the rest lower case ("TikTok" gives "Tiktok",
/// "Bad Network" stays).
QString capitalized(const QString& title);

/// The fourteen threat types of the alert filter menu, ordered by their case names.
const std::vector<ThreatType>& alertFilterTypes();

QString titleOf(ThreatType type);
QString imageNameOf(ThreatType type);

} // namespace tw::app
