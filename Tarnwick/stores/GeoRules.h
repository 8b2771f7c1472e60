#pragma once

// The blocked countries. Each is a GeoRule (lower-case ISO code, who set it, English name), kept by code;
// stored under "geo_block_prefs" in the app-group suite as a JSON array of {"code", "country", "managed"},
// where the daemon reads the codes to block. A country blocked on this computer is never replaced by the
// console's entry for it. Five countries are blocked on a first start.
//
// Lives on the main thread and is called only there.

#include "platform/defaults/DefaultsSuite.h"
#include "shared/GeoRule.h"

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::app {

using GeoRuleItems = std::map<std::string, GeoRule>;

class GeoRules : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString sharedDefaultName READ sharedDefaultName CONSTANT)
    /// Every blocked country, by lower-case code.
    Q_PROPERTY(tw::app::GeoRuleItems items READ items NOTIFY itemsChanged)

public:
    /// Blocked when nothing is stored.
    static constexpr std::array<std::string_view, 5> kDefaultCountries{"cn", "ir", "kp", "ru", "ua"};

    /// Works on `suite` and loads at once.
    explicit GeoRules(std::shared_ptr<platform::DefaultsSuite> suite, QObject* parent = nullptr);

    /// The app's store over SharedDefaults::shared(), made on first use (on the main thread).
    static GeoRules& shared();

    QString sharedDefaultName() const;
    const GeoRuleItems& items() const { return m_items; }

    /// Rebuilds the list from the suite: nothing stored gives the default countries (stored at once); an
    /// unreadable text gives an empty list and is left in the suite. While writes of the list are on their way,
    /// the rebuild waits until the last of them is made.
    Q_INVOKABLE void load();
    /// The stored rows: an array of objects, or nothing (logged where there is something to say).
    std::optional<nlohmann::json> decodeStored() const;
    /// Adds a country, unless it is blocked on this computer already. Does not save.
    void addRule(const GeoRule& rule);
    /// Takes a country off the list, whoever set it. Does not save.
    Q_INVOKABLE void removeRule(const QString& code);
    /// Has the app's suite writer write the whole list (an empty one as "[]").
    Q_INVOKABLE void save();
    /// Makes the console's entries exactly its list, leaving countries blocked on this computer as they are,
    /// then saves.
    void applyCloudGeography(const std::vector<std::string>& regions);

signals:
    void itemsChanged();

private:
    static void insert(GeoRuleItems& items, GeoRule rule);
    void publish(GeoRuleItems items);

    std::shared_ptr<platform::DefaultsSuite> m_suite;
    GeoRuleItems m_items;
    int m_writesInFlight = 0;  ///< writes queued whose answer has not come back
    bool m_loadWanted = false; ///< a load asked for while writes were on their way
};

/// A checked country rule; none for a code that is no country ("uk"), which is logged.
std::optional<GeoRule> makeGeoRule(const QString& code, RuleSource source);

class CountryFlags {
public:
    /// The flag of a region code given in upper case: each character moved to its regional indicator symbol
    /// ("DE" gives the German flag). A character whose counterpart would lie beyond U+10FFFF is left out, so the
    /// result is always valid text.
    static QString flagEmoji(const QString& code);
};

} // namespace tw::app
