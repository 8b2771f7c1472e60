/*
 * Turns event times, titles and threat types into text for the screens. Both date functions go
 * through formatDate and differ in the time style they pass; the ICU formatters behind them are
 * made on first use and then reused.
 */
#include "Tarnwick/screens/monitoring/EventText.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>

#include <algorithm>
#include <memory>

namespace tw::app {
namespace {

QString formatDate(double secondsSince1970, icu::DateFormat::EStyle timeStyle) {
    // The screens format on the GUI thread only; one formatter per style and thread is kept.
    thread_local std::unique_ptr<icu::DateFormat> formats[2];
    // Two slots are enough because the callers pass kShort or kMedium; another style would share
    // the second slot.
    const int slot = timeStyle == icu::DateFormat::kShort ? 0 : 1;
    if (!formats[slot]) {
        // The default locale is read when the slot is first filled, so a formatter already made
        // keeps its locale if the default changes later.
        formats[slot].reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, timeStyle,
                                                                    icu::Locale::getDefault()));
    }
    // ICU returns null when it cannot make a formatter; the text is then empty, and the next call
    // tries again.
    if (!formats[slot]) return {};
    icu::UnicodeString text;
    // ICU counts dates in milliseconds, hence the factor.
    formats[slot]->format(secondsSince1970 * 1000.0, text);
    // Both string types hold UTF-16, so the units are copied as they are; the length is passed
    // because the buffer need not end in a null.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

} // namespace

QString alertDateText(double secondsSince1970) { return formatDate(secondsSince1970, icu::DateFormat::kMedium); }

QString sheetDateText(double secondsSince1970) { return formatDate(secondsSince1970, icu::DateFormat::kShort); }

QString capitalized(const QString& title) {
    QString out = title.toLower();
    bool wordStart = true;
    for (QChar& c : out) {
        // Only white space starts a new word, so "anti-virus tool" becomes "Anti-virus Tool".
        if (c.isSpace()) {
            wordStart = true;
        } else if (wordStart) {
            c = c.toUpper();
            wordStart = false;
        }
    }
    return out;
}

const std::vector<ThreatType>& alertFilterTypes() {
    static const std::vector<ThreatType> types = [] {
        std::vector<ThreatType> list{ThreatType::Suspect,       ThreatType::Advertising, ThreatType::Profiling,
                                     ThreatType::BadNetwork,    ThreatType::DarkWeb,     ThreatType::Geofence,
                                     ThreatType::CryptoJacking, ThreatType::Phishing,    ThreatType::DenyList,
                                     ThreatType::Facebook,      ThreatType::BotNet,      ThreatType::Process,
                                     ThreatType::TikTok,        ThreatType::Homograph};
        // Sorted by name(), not by the title shown, so the order does not depend on the titles;
        // the static list is built once.
        std::sort(list.begin(), list.end(), [](ThreatType a, ThreatType b) { return name(a) < name(b); });
        return list;
    }();
    return types;
}

QString titleOf(ThreatType type) {
    const auto t = title(type);
    return QString::fromUtf8(t.data(), qsizetype(t.size()));
}

QString imageNameOf(ThreatType type) {
    const auto n = imageName(type);
    return QString::fromUtf8(n.data(), qsizetype(n.size()));
}

} // namespace tw::app
