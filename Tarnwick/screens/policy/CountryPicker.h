#pragma once

// The country picker's rows: every ISO 3166 country by its English name, less the countries already blocked on
// the geofence screen, narrowed by the search text (a name or a code containing it, in any letter case and
// with or without accents: "aland" finds Åland Islands). The picked country is held by its code, so it stays
// picked while the rows are rebuilt; it is let go when it leaves the rows (blocked meanwhile, or searched
// away), so Confirm never adds a country the user cannot see.
//
// From the keyboard a person moves a current row (the view's) and picks it; picking the row already picked
// confirms, so Return picks and Return again blocks the country.

#include "Tarnwick/screens/monitoring/ListDiff.h"
#include "Tarnwick/screens/policy/GeofenceViewModel.h"

#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace tw::app {

/// Every country ICU knows, in the order of its English name (code point order, as the geofence rows).
class CountryList {
public:
    struct Country {
        QString code;       ///< lower case
        QString country;    ///< the English name; "Unknown Country" where ICU has none
        QString codeLower;  ///< for the search
        QString nameFolded; ///< for the search: foldForSearch(country)
    };
    /// Built once from icu::Locale::getISOCountries.
    static const std::vector<Country>& all();
    /// The text without accents (and other combining marks) and in folded case, for comparing what is typed.
    static QString foldForSearch(const QString& text);
};

class CountryPicker : public DiffListModel<const CountryList::Country*> {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tw::app::GeofenceViewModel* geofence READ geofence WRITE setGeofence NOTIFY geofenceChanged)
    /// The picked country's code; "" while none is picked.
    Q_PROPERTY(QString selection READ selection WRITE setSelection NOTIFY selectionChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { CodeRole = Qt::UserRole + 1, CountryRole, FlagRole };
    Q_ENUM(Role)

    explicit CountryPicker(QObject* parent = nullptr);

    GeofenceViewModel* geofence() const { return m_geofence; }
    void setGeofence(GeofenceViewModel* geofence);
    QString selection() const { return m_selection; }
    void setSelection(const QString& code);
    int count() const { return int(rows().size()); }

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    /// The codes shown, in order.
    Q_INVOKABLE QStringList codes() const;

    /// The row of a code, -1 when it is not shown.
    Q_INVOKABLE int rowOf(const QString& code) const;
    /// The row a keyboard starts from: the picked country's, else the first; -1 when no row is shown.
    Q_INVOKABLE int preferredRow() const;
    /// Picks the country of a row (nothing for a row that is not shown).
    Q_INVOKABLE void pick(int row);
    /// Return on a row: picks it, or confirms when it is the picked one. Whether it confirmed.
    Q_INVOKABLE bool activate(int row);

    /// Blocks the picked country and closes the picker (nothing while none is picked).
    Q_INVOKABLE void confirm();
    /// Closes the picker; nothing is stored.
    Q_INVOKABLE void dismiss();
    /// Builds the rows again from the search text and the blocked countries.
    Q_INVOKABLE void refilter();

signals:
    void geofenceChanged();
    void selectionChanged();
    void countChanged();

private:
    QPointer<GeofenceViewModel> m_geofence;
    QString m_selection;
    QList<QMetaObject::Connection> m_connections;
};

} // namespace tw::app
