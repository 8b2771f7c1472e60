/*
 * Keeps a flat, sorted row list for the views and turns a full new set of entries into the row
 * changes that lead to it. replace gives the entries sort keys, sorts them and walks them against
 * the rows already held, which are in the same order from the call before. Rows whose key is
 * unchanged stay in place with their id, so what a view ties to them survives. The other methods
 * only read m_rows.
 */
#include "Tarnwick/stores/WebData.h"

#include "Tarnwick/stores/StoreSupport.h"

#include <algorithm>

namespace tw::app {

int WebDataModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row of this flat list, and rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant WebDataModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= m_rows.size()) return {};
    const WebData& row = m_rows[std::size_t(index.row())].data;
    switch (role) {
    case IdRole:
        return row.id;
    case ValueRole:
        return row.value;
    // The standard display role gives the same text, so a view that knows none of the custom roles
    // still shows the row.
    case Qt::DisplayRole:
    case DisplayValueRole:
        return row.displayValue;
    case IsLockedRole:
        return row.isLocked;
    default:
        return {};
    }
}

QHash<int, QByteArray> WebDataModel::roleNames() const {
    return {{IdRole, "id"}, {ValueRole, "value"}, {IsLockedRole, "isLocked"}, {DisplayValueRole, "displayValue"}};
}

QList<WebData> WebDataModel::rows() const {
    QList<WebData> out;
    out.reserve(qsizetype(m_rows.size()));
    for (const auto& row : m_rows)
        out.append(row.data);
    return out;
}

void WebDataModel::replace(std::vector<Entry> entries) {
    // Each entry's key: what it shows, and after a NUL (below every other byte, so a shorter text still sorts
    // first) the value, where the two differ; a name shows among the names it reads like. UTF-8 byte order is
    // code point order.
    for (auto& entry : entries) {
        // An empty shown text marks an entry whose key is its value alone. Otherwise value
        // "xn--mnchen-3ya.de" shown as "münchen.de" gets the key "münchen.de", NUL,
        // "xn--mnchen-3ya.de", which keeps two values with the same shown text apart.
        if (entry.shown.empty() || entry.shown == entry.value) {
            entry.shown.clear();
            continue;
        }
        entry.shown.push_back('\0');
        entry.shown += entry.value;
    }
    const auto key = [](const Entry& e) -> const std::string& { return e.shown.empty() ? e.value : e.shown; };
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) { return key(a) < key(b); });

    // One walk over both sorted lists: runs of rows that went are removed, runs of new ones inserted.
    std::size_t i = 0, j = 0;
    // At the top of each pass the first i rows already match the first j entries, and i equals j.
    // Rows a, c, d against entries b, c run as: remove a, insert b, keep c, remove d.
    while (i < m_rows.size() || j < entries.size()) {
        // Equal keys mean the same value and shown text, so the lock is all that can differ.
        if (i < m_rows.size() && j < entries.size() && m_rows[i].key == key(entries[j])) {
            if (m_rows[i].data.isLocked != entries[j].isLocked) {
                m_rows[i].data.isLocked = entries[j].isLocked;
                const QModelIndex at = index(int(i));
                emit dataChanged(at, at, {IsLockedRole});
            }
            ++i;
            ++j;
            continue;
        }
        // i stays put after a removal, because the next surviving row slides into its place. Qt
        // takes the last row inclusively, hence end - 1, and wants the begin call before the rows
        // change.
        if (i < m_rows.size() && (j == entries.size() || m_rows[i].key < key(entries[j]))) {
            std::size_t end = i;
            while (end < m_rows.size() && (j == entries.size() || m_rows[end].key < key(entries[j])))
                ++end;
            beginRemoveRows({}, int(i), int(end) - 1);
            m_rows.erase(m_rows.begin() + std::ptrdiff_t(i), m_rows.begin() + std::ptrdiff_t(end));
            endRemoveRows();
            continue;
        }
        // Here entry j exists and sorts before row i, or the rows have run out, so the run holds
        // at least one entry and the walk moves on.
        std::size_t end = j;
        while (end < entries.size() && (i == m_rows.size() || key(entries[end]) < m_rows[i].key))
            ++end;
        std::vector<Row> added;
        added.reserve(end - j);
        for (std::size_t k = j; k < end; ++k) {
            // A new row gets a fresh id, also when an old value comes back with another shown
            // text, since its key has changed.
            WebData data;
            data.value = toQString(entries[k].value);
            data.isLocked = entries[k].isLocked;
            const std::string& shown = entries[k].shown;
            data.displayValue = shown.empty() ? data.value : toQString(shown.substr(0, shown.find('\0')));
            added.push_back(Row{key(entries[k]), std::move(data)});
        }
        beginInsertRows({}, int(i), int(i + added.size()) - 1);
        m_rows.insert(m_rows.begin() + std::ptrdiff_t(i), std::make_move_iterator(added.begin()),
                      std::make_move_iterator(added.end()));
        endInsertRows();
        i += added.size();
        j = end;
    }
}

} // namespace tw::app
