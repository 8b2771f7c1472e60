/*
 * Mirrors the stored geo rules and restrictions into state the screen can bind to, and writes the
 * user's additions and removals back. Data comes in through the stores' change signals, which
 * rebuild the sorted rows or copy the restrictions. It goes out through addCountry() and
 * removeSelected(), which change the rule store, save it and then send the suite; they leave the
 * rows alone and rely on the store's signal to refresh them.
 */
#include "Tarnwick/screens/policy/GeofenceViewModel.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/SharedDefaultsSync.h"

#include <algorithm>

namespace tw::app {

bool countryNameLess(const QString& a, const QString& b) {
    if (a == b) return false;
    // Composed first, so that "Å" is the single code point U+00C5 and sorts after "Z" (U+005A); as
    // "A" plus a combining ring it would land among the A names. UCS-4 compares whole code points,
    // where UTF-16 would compare surrogate halves.
    const QList<uint> left = a.normalized(QString::NormalizationForm_C).toUcs4();
    const QList<uint> right = b.normalized(QString::NormalizationForm_C).toUcs4();
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

QVariant GeofenceRowsModel::data(const QModelIndex& index, int role) const {
    const GeofenceData* row = rowAt(index);
    if (!row) return {};
    switch (role) {
    case IdRole: return row->id.toString(QUuid::WithoutBraces);
    case CodeRole: return row->code;
    case CountryRole: return row->country;
    case FlagRole: return CountryFlags::flagEmoji(row->code.toUpper());
    case IsLockedRole: return row->isLocked;
    default: return {};
    }
}

QHash<int, QByteArray> GeofenceRowsModel::roleNames() const {
    return {{IdRole, "rowId"}, {CodeRole, "code"}, {CountryRole, "country"}, {FlagRole, "flag"},
            {IsLockedRole, "isLocked"}};
}

void GeofenceRowsModel::assign(std::vector<GeofenceData> next) {
    // A row is the same row while its code and its lock are: a country the console takes over is replaced.
    auto keysOf = [](const std::vector<GeofenceData>& rows) {
        std::vector<QString> keys;
        keys.reserve(rows.size());
        // A local row for France has the key "fr|u" and gets "fr|m" once it is managed, so the
        // difference shows a remove and an insert instead of an unchanged row.
        for (const auto& r : rows) keys.push_back(r.code + (r.isLocked ? QStringLiteral("|m") : QStringLiteral("|u")));
        return keys;
    };
    const auto oldKeys = keysOf(m_rows);
    const auto newKeys = keysOf(next);
    replaceRows(std::move(next), oldKeys, newKeys, 64);
}

// The pointer leads into the row vector, so it must not be kept past the next assign().
const GeofenceData* GeofenceRowsModel::find(const QString& code) const {
    for (const auto& row : m_rows)
        if (row.code == code) return &row;
    return nullptr;
}

GeofenceViewModel::GeofenceViewModel(QObject* parent)
    : GeofenceViewModel(GeoRules::shared(), RestrictionSettings::shared(), {}, parent) {}

GeofenceViewModel::GeofenceViewModel(GeoRules& geoRules, RestrictionSettings& restrictionSettings,
                                     std::function<void()> update, QObject* parent)
    : QObject(parent), m_geoRules(&geoRules), m_restrictionSettings(&restrictionSettings), m_update(std::move(update)) {
    connect(&geoRules, &GeoRules::itemsChanged, this, &GeofenceViewModel::mirrorItems);
    connect(&restrictionSettings, &RestrictionSettings::restrictionsChanged, this,
            &GeofenceViewModel::mirrorRestrictions);
    // The signals report only later changes; what the stores hold already is copied here, or the
    // screen would start empty.
    mirrorItems();
    m_restrictions = restrictionSettings.restrictions();
}

void GeofenceViewModel::mirrorItems() {
    if (!m_geoRules) return;
    std::vector<GeofenceData> rows;
    rows.reserve(m_geoRules->items().size());
    // Each pass makes new ids, so an id does not identify a country from one pass to the next; the
    // code does.
    for (const auto& [code, rule] : m_geoRules->items())
        rows.push_back({QUuid::createUuid(), QString::fromStdString(rule.isoCode), QString::fromStdString(rule.country),
                        rule.source == RuleSource::managedSetting});
    std::stable_sort(rows.begin(), rows.end(), [](const GeofenceData& a, const GeofenceData& b) {
        return countryNameLess(a.country, b.country);
    });
    m_rows.assign(std::move(rows));
}

void GeofenceViewModel::mirrorRestrictions() {
    if (!m_restrictionSettings || m_restrictions == m_restrictionSettings->restrictions()) return;
    m_restrictions = m_restrictionSettings->restrictions();
    emit restrictionsChanged();
}

void GeofenceViewModel::setSearchGeographyText(const QString& text) {
    if (m_searchGeographyText == text) return;
    m_searchGeographyText = text;
    emit searchGeographyTextChanged();
}

void GeofenceViewModel::setDialogVisible(bool visible) {
    if (m_dialogVisible == visible) return;
    m_dialogVisible = visible;
    emit dialogVisibleChanged();
}

void GeofenceViewModel::setSelected(QSet<QString> selected) {
    if (selected == m_selected) return;
    m_selected = std::move(selected);
    ++m_selectionRevision;
    emit selectionChanged();
}

void GeofenceViewModel::toggle(const QString& code) {
    QSet<QString> next = m_selected;
    // Unticking comes before the row lookup, so a ticked country that has since been locked or has
    // left the rows can still be unticked.
    if (next.remove(code)) {
        setSelected(std::move(next));
        return;
    }
    const GeofenceData* row = m_rows.find(code);
    if (!row || row->isLocked) return;
    next.insert(code);
    setSelected(std::move(next));
}

void GeofenceViewModel::updateSharedDefaults() const {
    // A function given to the constructor takes the place of the app's client. The qualified name
    // below is needed: unqualified, it would mean this method, which would call itself without
    // end.
    if (m_update)
        m_update();
    else
        tw::app::updateSharedDefaults();
}

int GeofenceViewModel::removeSelected() {
    QStringList codes(m_selected.begin(), m_selected.end());
    setSelected({});
    if (codes.isEmpty() || !m_geoRules) return 0;
    // A QSet has no defined order; sorting makes the removals and the log lines come in the same
    // order each time.
    codes.sort();
    int removed = 0;
    for (const QString& code : codes) {
        // Read what the store holds now: the console may have taken the country over, or dropped it.
        const auto it = m_geoRules->items().find(code.toStdString());
        if (it == m_geoRules->items().end()) {
            appLogger().info("Not removing the country %{public}@: no longer listed", code.toStdString());
            continue;
        }
        if (it->second.source == RuleSource::managedSetting) {
            appLogger().info("Not removing the country %{public}@: it is managed", code.toStdString());
            continue;
        }
        // The iterator must not be used after this call, which may erase its entry; the next code
        // is looked up afresh.
        m_geoRules->removeRule(code);
        ++removed;
    }
    // With three countries ticked, one no longer listed and one managed, removed is 1 and a single
    // save follows; at 0 the store is not written.
    if (removed == 0) return 0;
    // One write and one push for the lot.
    m_geoRules->save();
    updateSharedDefaults();
    return removed;
}

void GeofenceViewModel::addCountry(const QString& code) {
    if (m_geoRules && !code.isEmpty()) {
        if (auto rule = makeGeoRule(code, RuleSource::localSetting)) {
            m_geoRules->addRule(*rule);
            m_geoRules->save();
        }
        updateSharedDefaults();
    }
    dismissPicker();
}

void GeofenceViewModel::dismissPicker() {
    setSearchGeographyText(QString());
    setDialogVisible(false);
}

} // namespace tw::app
