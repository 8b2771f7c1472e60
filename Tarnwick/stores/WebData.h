#pragma once

// The rows of an allow or deny list as the screens show them.

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QUuid>

#include <string>
#include <vector>

namespace tw::app {

/// One row: the entry's expression as held (a leading "*" included), the text the row shows for it (a name in
/// the script it was typed in; else the expression), and whether the user may not select it for removal (the
/// console's entries, and "*").
struct WebData {
    QUuid id = QUuid::createUuid();
    QString value;
    bool isLocked = false;
    QString displayValue;
};

/// A list's rows in code point order of the texts they show (upper case before lower case). A new set of rows
/// comes in as removals, insertions and changes of the rows that differ, so a view keeps its place.
class WebDataModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        ValueRole,
        IsLockedRole,
        DisplayValueRole,
    };
    Q_ENUM(Role)

    /// A row to show: the value as UTF-8, its lock, and the text shown when that is not the value itself.
    struct Entry {
        std::string value;
        bool isLocked = false;
        std::string shown;
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QList<WebData> rows() const;

    /// Shows exactly these entries (any order; values are unique).
    void replace(std::vector<Entry> entries);

private:
    struct Row {
        std::string key; ///< the shown text, then the value where they differ: the sort order, unique
        WebData data;
    };
    std::vector<Row> m_rows;
};

} // namespace tw::app
