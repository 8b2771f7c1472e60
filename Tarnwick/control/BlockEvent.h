#pragma once

// The recent-blocks list as display rows, newest first and at most 1000 (BlockEvent.events), and the category
// that the dashboard hands to its events sheet (blockType). The event log service is the only writer of the list.

#include "shared/ThreatType.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::app {

/// One row of the block list.
struct EventItem {
    double id = 0;       ///< the event's time stamp (seconds since 1970)
    std::string app;     ///< the event's remote address, "" when unknown
    std::string process; ///< the process name, "" when unknown
    std::string host;    ///< the host name, "" when unknown
    std::optional<std::int64_t> port;
    ThreatType type = ThreatType::None;
    bool operator==(const EventItem&) const = default;
};

/// The rows as a list model (roles id, app, process, host, port (-1 for none), type).
class EventItemModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The block list's rows")

public:
    enum Role { IdRole = Qt::UserRole + 1, AppRole, ProcessRole, HostRole, PortRole, TypeRole };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<EventItem>& items() const { return m_items; }
    void insertFront(const EventItem& item);
    void removeAt(std::size_t row);
    void reset(std::vector<EventItem> items);

private:
    std::vector<EventItem> m_items;
};

class BlockEvent : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app has one block list")
    Q_PROPERTY(tw::app::EventItemModel* events READ eventsModel CONSTANT)
    Q_PROPERTY(int blockType READ blockTypeValue WRITE setBlockTypeValue NOTIFY blockTypeChanged)

public:
    static constexpr std::size_t maxEvents = 1000;

    explicit BlockEvent(QObject* parent = nullptr);
    static BlockEvent& shared();

    const std::vector<EventItem>& events() const { return m_model.items(); }
    EventItemModel* eventsModel() { return &m_model; }

    /// Puts the row at the front. With the list full, the oldest row (the smallest time stamp) goes first: rows
    /// of a pushed log are older than the live ones put in front of them, so the last row is not always the oldest.
    void addEvent(const EventItem& item);
    /// As addEvent for each row in turn, published as one change.
    void addEvents(const std::vector<EventItem>& items);
    /// Empties the list.
    void clear();

    ThreatType blockType() const { return m_blockType; }
    void setBlockType(ThreatType type);
    int blockTypeValue() const { return rawValue(m_blockType); }
    void setBlockTypeValue(int raw);

signals:
    /// After every change of the list.
    void eventsChanged();
    void blockTypeChanged();

private:
    EventItemModel m_model;
    ThreatType m_blockType = ThreatType::None;
};

} // namespace tw::app
