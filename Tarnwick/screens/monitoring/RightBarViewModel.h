#pragma once

// The alert panel's model: the app's event log, newest first, and the threat type it is filtered by.
//
// `events` follows the event log service: each list it publishes is copied, sorted by time (newest first,
// stable: equal times keep the service's order) and published one main-loop turn later. `filteredEvents` is
// the list model the panel shows: the events of the selected type, or all of them. Both change by inserts and
// removes where they can, so the panel keeps its place while events stream in; `eventsChanged` tells the
// panel to go back to the top (a new event), a change of the filter does not.

#include "Tarnwick/screens/monitoring/ListDiff.h"
#include "shared/EventLog.h"

#include <QAbstractListModel>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace tw::app {

using EventRow = std::shared_ptr<const EventLog>;

/// The rows of the alert panel.
class AlertEventsModel : public DiffListModel<std::shared_ptr<const EventLog>> {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role {
        EventIdRole = Qt::UserRole + 1,
        ThreatTypeRole, ///< raw value 0-29
        TitleRole,      ///< the type's title
        ImageNameRole,  ///< the type's icon, "" when it has none
        DateRole,       ///< short date and medium time, user's locale
        HostRole,       ///< the host name; undefined when absent and for Suspect events
        ProcessRole,    ///< undefined when absent
        AddressRole,    ///< undefined when absent
        PortRole,       ///< the port text; undefined when absent
    };
    Q_ENUM(Role)

    using DiffListModel::DiffListModel;

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    /// Moves to `next` by inserts and removes, or by a reset when that would take more than `maxRanges`.
    void replace(std::vector<EventRow> next, std::size_t maxRanges);
};

class RightBarViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    /// -1 when all types are shown, else the raw value of the selected type.
    Q_PROPERTY(int selectedThreatType READ selectedThreatType WRITE setSelectedThreatType NOTIFY selectedThreatTypeChanged)
    /// The capitalised title of the selected type; "" when all are shown (the menu reads "All" then).
    Q_PROPERTY(QString selectedTitle READ selectedTitle NOTIFY selectedThreatTypeChanged)
    /// The menu's entries: {type, title} for each of the fourteen types, ordered by case name.
    Q_PROPERTY(QVariantList filterOptions READ filterOptions CONSTANT)
    Q_PROPERTY(QAbstractListModel* filteredEvents READ filteredEvents CONSTANT)
    Q_PROPERTY(int eventCount READ eventCount NOTIFY eventsChanged)
public:
    /// Follows nothing until follow() or receive() is called (tests, benchmarks).
    using QObject::QObject;

    /// Follows the app's event log service: its current list on the main loop's next turn, then each change
    /// (a burst of changes once). QML calls this once the panel is built.
    Q_INVOKABLE void followEventLog();

    /// The subscription's sink: a list of the event log service, in its order.
    void receive(std::vector<EventLog> events);

    const std::vector<EventRow>& events() const { return m_events; }
    int eventCount() const { return int(m_events.size()); }
    int selectedThreatType() const { return m_selected; }
    void setSelectedThreatType(int raw);
    QString selectedTitle() const;
    QVariantList filterOptions() const;
    QAbstractListModel* filteredEvents() { return &m_filtered; }
    const AlertEventsModel& filteredModel() const { return m_filtered; }

    /// The row of the filtered list that shows the event, or the nearest newer one still shown; -1 when none.
    /// The panel keeps its place across a change of filter with it.
    Q_INVOKABLE int rowNearestTo(const QString& eventId) const;
    /// The identifier of the event in a row of the filtered list; "" outside it.
    Q_INVOKABLE QString filteredEventId(int row) const;

signals:
    void selectedThreatTypeChanged();
    /// Each change of `events`.
    void eventsChanged();

private:
    void refilter(std::size_t maxRanges);

    std::vector<EventRow> m_events;
    int m_selected = -1;
    bool m_following = false;
    bool m_receiveQueued = false;
    AlertEventsModel m_filtered;
};

} // namespace tw::app
