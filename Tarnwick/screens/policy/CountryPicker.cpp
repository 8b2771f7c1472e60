/*
 * Turns the fixed list of countries into the picker's rows, leaving out those already on the
 * geofence list and those the search text does not match. A change of the search text, or a
 * geofence row added or removed, leads to refilter(), which works out the rows anew, applies them
 * as a difference and then drops a selection that has no row left. Picking stores only a code;
 * confirm() hands it to the geofence model, and the row that appears there takes the country out
 * of the picker.
 */
#include "Tarnwick/screens/policy/CountryPicker.h"

#include "shared/GeoRule.h"

#include <unicode/locid.h>

#include <QSet>

#include <algorithm>

namespace tw::app {

const std::vector<CountryList::Country>& CountryList::all() {
    // The picker's rows are pointers into this vector, so it is built once, on the first call, and
    // must not change afterwards.
    static const std::vector<Country> countries = [] {
        std::vector<Country> out;
        // ICU's array ends with a null pointer; should the array itself be null, the list stays
        // empty.
        for (const char* const* code = icu::Locale::getISOCountries(); code && *code; ++code) {
            Country c;
            // Lower case, as refilter() compares it exactly with the geofence rows' codes; data()
            // raises it again for the flag.
            c.code = QString::fromLatin1(*code).toLower();
            c.country = QString::fromStdString(englishCountryName(*code));
            c.codeLower = c.code;
            c.nameFolded = foldForSearch(c.country);
            out.push_back(std::move(c));
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const Country& a, const Country& b) { return countryNameLess(a.country, b.country); });
        return out;
    }();
    return countries;
}

// "Côte" becomes "cote": the circumflex splits off and is dropped, then the case is folded. A
// letter without a decomposition, such as "ø", keeps its form.
QString CountryList::foldForSearch(const QString& text) {
    // Decomposed, an accented letter is its base letter and a combining mark: the marks go.
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString out;
    out.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        const QChar::Category category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
            category == QChar::Mark_Enclosing)
            continue;
        out.append(c);
    }
    return out.toCaseFolded();
}

CountryPicker::CountryPicker(QObject* parent) : DiffListModel(parent) {
    connect(this, &QAbstractItemModel::rowsInserted, this, &CountryPicker::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &CountryPicker::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &CountryPicker::countChanged);
    refilter();
}

void CountryPicker::setGeofence(GeofenceViewModel* geofence) {
    if (m_geofence == geofence) return;
    // The former model's signals are cut first, or its changes would go on rebuilding the rows.
    for (const auto& c : m_connections) disconnect(c);
    m_connections.clear();
    m_geofence = geofence;
    if (geofence) {
        m_connections << connect(geofence, &GeofenceViewModel::searchGeographyTextChanged, this,
                                 &CountryPicker::refilter);
        auto* rows = geofence->geofenceItems();
        m_connections << connect(rows, &QAbstractItemModel::rowsInserted, this, &CountryPicker::refilter);
        m_connections << connect(rows, &QAbstractItemModel::rowsRemoved, this, &CountryPicker::refilter);
        m_connections << connect(rows, &QAbstractItemModel::modelReset, this, &CountryPicker::refilter);
    }
    refilter();
    emit geofenceChanged();
}

void CountryPicker::setSelection(const QString& code) {
    if (m_selection == code) return;
    m_selection = code;
    emit selectionChanged();
}

void CountryPicker::refilter() {
    QSet<QString> blocked;
    if (m_geofence)
        for (const auto& row : m_geofence->rows().rows()) blocked.insert(row.code);
    const QString search = m_geofence ? CountryList::foldForSearch(m_geofence->searchGeographyText()) : QString();

    std::vector<const CountryList::Country*> next;
    for (const auto& c : CountryList::all()) {
        if (blocked.contains(c.code)) continue;
        // The code counts as well as the name: "de" keeps Germany by its code and Sweden by its
        // name. An empty search keeps every country that is not blocked.
        if (!search.isEmpty() && !c.nameFolded.contains(search) && !c.codeLower.contains(search)) continue;
        next.push_back(&c);
    }
    // Same order on both sides: the rows move by inserts and removes, keyed by the entry itself.
    const std::vector<const CountryList::Country*> oldKeys = rows();
    // Taken before next is moved from; the old keys are a copy too, because the call below
    // replaces the rows they come from.
    const std::vector<const CountryList::Country*> newKeys = next;
    replaceRows(std::move(next), oldKeys, newKeys, 256);

    // Needs the new rows in place. With "fr" picked, typing "ger" leaves no row for France, so the
    // selection is emptied.
    if (!m_selection.isEmpty() &&
        std::none_of(rows().begin(), rows().end(), [&](const auto* c) { return c->code == m_selection; }))
        setSelection(QString());
}

QVariant CountryPicker::data(const QModelIndex& index, int role) const {
    const auto* row = rowAt(index);
    if (!row) return {};
    const CountryList::Country& c = **row;
    switch (role) {
    case CodeRole: return c.code;
    case CountryRole: return c.country;
    case FlagRole: return CountryFlags::flagEmoji(c.code.toUpper());
    default: return {};
    }
}

QHash<int, QByteArray> CountryPicker::roleNames() const {
    return {{CodeRole, "code"}, {CountryRole, "country"}, {FlagRole, "flag"}};
}

QStringList CountryPicker::codes() const {
    QStringList out;
    for (const auto* c : rows()) out << c->code;
    return out;
}

int CountryPicker::rowOf(const QString& code) const {
    const auto& shown = rows();
    const auto it = std::find_if(shown.begin(), shown.end(), [&](const auto* c) { return c->code == code; });
    return it == shown.end() ? -1 : int(it - shown.begin());
}

int CountryPicker::preferredRow() const {
    if (rows().empty()) return -1;
    const int picked = m_selection.isEmpty() ? -1 : rowOf(m_selection);
    return picked >= 0 ? picked : 0;
}

void CountryPicker::pick(int row) {
    if (row < 0 || std::size_t(row) >= rows().size()) return;
    setSelection(rows()[std::size_t(row)]->code);
}

bool CountryPicker::activate(int row) {
    if (row < 0 || std::size_t(row) >= rows().size()) return false;
    if (rows()[std::size_t(row)]->code != m_selection) {
        pick(row);
        return false;
    }
    confirm();
    return true;
}

void CountryPicker::confirm() {
    if (m_selection.isEmpty() || !m_geofence) return;
    // Copied because the next line empties m_selection. Clearing it before the add means that a
    // refilter() set off by the new row finds no selection to drop.
    const QString code = m_selection;
    setSelection(QString());
    m_geofence->addCountry(code);
}

void CountryPicker::dismiss() {
    setSelection(QString());
    if (m_geofence) m_geofence->dismissPicker();
}

} // namespace tw::app
