#pragma once

// The geofence screen's model: the blocked countries as rows sorted by name, the administrator's geography lock,
// the picker's search text and open flag, and the countries the user ticked for removal.
//
// The selection holds country codes, not positions: a country added in the picker or by the console between the
// tick and the confirmation never changes what is removed. A removal takes exactly the ticked countries that are
// still listed and not set by the console (a country that became managed after it was ticked stays), saves after
// each, then sends the suite to the extension once.

#include "Tarnwick/screens/monitoring/ListDiff.h"
#include "Tarnwick/stores/GeoRules.h"
#include "Tarnwick/stores/RestrictionSettings.h"

#include <QPointer>
#include <QSet>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace tw::app {

/// One country row of the geofence list and of the country picker.
struct GeofenceData {
    QUuid id = QUuid::createUuid();
    QString code;    ///< lower case
    QString country; ///< the English name
    bool isLocked = false;
};

/// Country rows; a new set of rows arrives as inserts and removes.
class GeofenceRowsModel : public DiffListModel<GeofenceData> {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role { IdRole = Qt::UserRole + 1, CodeRole, CountryRole, FlagRole, IsLockedRole };
    Q_ENUM(Role)
    using DiffListModel::DiffListModel;

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    /// Shows exactly these rows, in this order.
    void assign(std::vector<GeofenceData> rows);
    /// The row with this code, if listed.
    const GeofenceData* find(const QString& code) const;
};

/// Whether country name `a` sorts before `b`: code points of the canonically composed names, not the locale's
/// order ("Åland Islands" after "Zimbabwe").
bool countryNameLess(const QString& a, const QString& b);

class GeofenceViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString searchGeographyText READ searchGeographyText WRITE setSearchGeographyText NOTIFY
                   searchGeographyTextChanged)
    Q_PROPERTY(bool dialogVisible READ dialogVisible WRITE setDialogVisible NOTIFY dialogVisibleChanged)
    Q_PROPERTY(tw::app::GeofenceRowsModel* geofenceItems READ geofenceItems CONSTANT)
    /// A RestrictionFlags, or nothing while no restrictions are known.
    Q_PROPERTY(QVariant restrictions READ restrictionsValue NOTIFY restrictionsChanged)
    /// The administrator locked the list: no additions, rows disabled.
    Q_PROPERTY(bool isLocked READ isLocked NOTIFY restrictionsChanged)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY selectionChanged)
    /// Grows with every change of the selection, so a binding that asks isSelected() is evaluated again.
    Q_PROPERTY(int selectionRevision READ selectionRevision NOTIFY selectionChanged)

public:
    /// Over the app's shared stores; the suite goes to the extension through the app's client.
    explicit GeofenceViewModel(QObject* parent = nullptr);
    /// Over the given stores; `update` sends the suite (empty: the app's client).
    GeofenceViewModel(GeoRules& geoRules, RestrictionSettings& restrictionSettings, std::function<void()> update = {},
                      QObject* parent = nullptr);

    QString searchGeographyText() const { return m_searchGeographyText; }
    void setSearchGeographyText(const QString& text);
    bool dialogVisible() const { return m_dialogVisible; }
    void setDialogVisible(bool visible);
    GeofenceRowsModel* geofenceItems() { return &m_rows; }
    const GeofenceRowsModel& rows() const { return m_rows; }
    QVariant restrictionsValue() const { return RestrictionFlags::toVariant(m_restrictions); }
    bool isLocked() const { return m_restrictions && m_restrictions->geographyLock; }
    int selectedCount() const { return int(m_selected.size()); }
    int selectionRevision() const { return m_selectionRevision; }
    GeoRules& geoRules() const { return *m_geoRules; }

    Q_INVOKABLE bool isSelected(const QString& code) const { return m_selected.contains(code); }
    /// Ticks or unticks a listed country; a locked one is never ticked.
    Q_INVOKABLE void toggle(const QString& code);
    /// Removes the ticked countries still listed and not locked, then saves and sends the suite once when
    /// something was removed; empties the selection. The number removed.
    Q_INVOKABLE int removeSelected();
    /// Blocks a country picked by the user (a local entry), saves, sends the suite once and closes the picker
    /// with its search emptied. A code that is no country is logged by the store and not added; the picker
    /// closes all the same.
    Q_INVOKABLE void addCountry(const QString& code);
    /// Closes the picker with its search emptied; nothing is stored.
    Q_INVOKABLE void dismissPicker();

    /// Sends the suite to the extension.
    void updateSharedDefaults() const;

signals:
    void searchGeographyTextChanged();
    void dialogVisibleChanged();
    void restrictionsChanged();
    void selectionChanged();

private:
    void mirrorItems();
    void mirrorRestrictions();
    void setSelected(QSet<QString> selected);

    QPointer<GeoRules> m_geoRules;
    QPointer<RestrictionSettings> m_restrictionSettings;
    std::function<void()> m_update;
    QString m_searchGeographyText;
    bool m_dialogVisible = false;
    GeofenceRowsModel m_rows;
    std::optional<Restrictions> m_restrictions;
    QSet<QString> m_selected;
    int m_selectionRevision = 0;
};

} // namespace tw::app
