#pragma once

// The events sheet's model: the recent blocks of the category the dashboard chose (BlockEvent.blockType, read
// at each delivery; None lists every event), newest first, rebuilt from the shared block list one main-loop turn
// after each of its changes; and the rows left after the search (host name, or else the remote address,
// containing the text, case ignored). The table changes by inserts and removes, so it keeps its place.

#include "Tarnwick/control/BlockEvent.h"
#include "Tarnwick/screens/monitoring/ListDiff.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string>
#include <vector>

namespace tw::app {

/// One row of the events table.
struct EventData {
    QUuid id = QUuid::createUuid(); ///< new each time the record is made
    double itemNumber = 0;          ///< the block's time (seconds since 1970)
    std::optional<std::string> app; ///< the remote address ("" when the event had none)
    std::optional<std::string> process;
    std::string host;
    std::optional<std::int64_t> port;
    std::string icon; ///< the type's image name

    // Kept with the record so a keystroke of the search neither converts nor formats anything.
    QString hostText;    ///< `host` as Qt text
    QString appText;     ///< `app` as Qt text ("" when absent)
    std::string rowKey;  ///< what identifies the row across rebuilds: time, host, address, process, port
};

class EventDataModel : public DiffListModel<EventData> {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role {
        DateRole = Qt::UserRole + 1, ///< short date and short time, user's locale
        HostRole,
        ProcessRole, ///< "" when absent
        AddressRole, ///< "" when absent
        PortRole,    ///< decimal, "" when absent
        IconRole
    };
    Q_ENUM(Role)

    using DiffListModel::DiffListModel;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void replace(std::vector<EventData> next);
};

class EventsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    /// The rows shown: the category's events after the search.
    Q_PROPERTY(QAbstractListModel* rows READ rows CONSTANT)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    /// The category's title ("" for None).
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
    /// The category's events before the search.
    Q_PROPERTY(int eventCount READ eventCount NOTIFY eventsChanged)
    /// A date as wide as the date column must hold, in the user's locale.
    Q_PROPERTY(QString sampleDateText READ sampleDateText CONSTANT)
public:
    /// Follows the app's block list.
    explicit EventsViewModel(QObject* parent = nullptr);
    explicit EventsViewModel(BlockEvent& blockEvents, QObject* parent = nullptr);

    QAbstractListModel* rows() { return &m_rows; }
    const EventDataModel& rowsModel() const { return m_rows; }
    const std::vector<EventData>& events() const { return m_events; }
    int eventCount() const { return int(m_events.size()); }
    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    QString title() const;
    static QString sampleDateText();

    /// Whether an event matches a search text.
    static bool matches(const EventData& event, const QString& text);

signals:
    void searchTextChanged();
    void titleChanged();
    void eventsChanged();

private:
    void rebuild();
    void applySearch();

    QPointer<BlockEvent> m_blockEvents;
    bool m_rebuildQueued = false;
    std::vector<EventData> m_events;
    QString m_searchText;
    EventDataModel m_rows;
};

} // namespace tw::app
