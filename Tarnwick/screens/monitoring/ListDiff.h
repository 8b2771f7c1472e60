#pragma once

// How a list model goes from its rows to new rows with inserts and removes instead of a reset, so a list
// view keeps its scroll position and its delegates while rows stream in.
//
// Rows are matched by a key (an event's identifier). When the rows that stay keep their order, the plan is a
// set of removed ranges (in the old rows) and inserted ranges (in the new rows); otherwise, or when it would
// take more than `maxRanges` ranges, the plan is a reset (a reload, a new filter over many rows).

#include <QAbstractItemModel>

#include <functional>
#include <unordered_map>
#include <vector>

namespace tw::app {

struct ListDiffPlan {
    struct Range {
        int first;
        int last;
    };
    bool reset = false;
    std::vector<Range> removed;  ///< ranges of old rows, ascending
    std::vector<Range> inserted; ///< ranges of new rows, ascending
    bool empty() const { return !reset && removed.empty() && inserted.empty(); }
};

template <typename Key, typename Hash = std::hash<Key>>
ListDiffPlan planListDiff(const std::vector<Key>& oldKeys, const std::vector<Key>& newKeys, std::size_t maxRanges) {
    ListDiffPlan plan;
    std::unordered_map<Key, int, Hash> available;
    available.reserve(newKeys.size());
    for (const Key& k : newKeys) ++available[k];

    std::vector<const Key*> kept;
    kept.reserve(oldKeys.size());
    auto addRange = [&](std::vector<ListDiffPlan::Range>& ranges, int index) {
        if (!ranges.empty() && ranges.back().last + 1 == index) {
            ranges.back().last = index;
        } else {
            ranges.push_back({index, index});
        }
        return ranges.size() <= maxRanges;
    };
    for (std::size_t i = 0; i < oldKeys.size(); ++i) {
        auto it = available.find(oldKeys[i]);
        if (it != available.end() && it->second > 0) {
            --it->second;
            kept.push_back(&oldKeys[i]);
        } else if (!addRange(plan.removed, int(i))) {
            return ListDiffPlan{.reset = true};
        }
    }
    std::size_t next = 0;
    for (std::size_t j = 0; j < newKeys.size(); ++j) {
        if (next < kept.size() && *kept[next] == newKeys[j]) {
            ++next;
        } else if (!addRange(plan.inserted, int(j)) || plan.removed.size() + plan.inserted.size() > maxRanges) {
            return ListDiffPlan{.reset = true};
        }
    }
    if (next != kept.size()) return ListDiffPlan{.reset = true}; // the rows that stay changed their order
    return plan;
}

/// Applies a plan to a model whose rows live in `rows` (cheap to copy: handles of the records): `next` are the
/// new rows. The model's begin/end calls are made through the callbacks, since they are protected members of
/// the model.
template <typename Row>
struct ListDiffApplier {
    std::function<void(int, int)> beginRemove, beginInsert;
    std::function<void()> endRemove, endInsert, beginReset, endReset;

    void apply(const ListDiffPlan& plan, std::vector<Row>& rows, std::vector<Row>&& next) const {
        if (plan.reset) {
            beginReset();
            rows = std::move(next);
            endReset();
            return;
        }
        for (auto it = plan.removed.rbegin(); it != plan.removed.rend(); ++it) {
            beginRemove(it->first, it->last);
            rows.erase(rows.begin() + it->first, rows.begin() + it->last + 1);
            endRemove();
        }
        for (const auto& range : plan.inserted) {
            beginInsert(range.first, range.last);
            rows.insert(rows.begin() + range.first, next.begin() + range.first, next.begin() + range.last + 1);
            endInsert();
        }
        rows = std::move(next); // same rows in the same order; takes the new values of rows that stayed
    }
};

/// A list model whose rows live in a vector and move to new rows by a diff plan (inserts and removes where they
/// can, a reset otherwise). Derived models add Q_OBJECT, roles and data().
template <typename Row>
class DiffListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    const std::vector<Row>& rows() const { return m_rows; }

protected:
    /// Moves to `next`, matching rows by their keys (one per row, in order).
    template <typename Key>
    void replaceRows(std::vector<Row> next, const std::vector<Key>& oldKeys, const std::vector<Key>& newKeys,
                     std::size_t maxRanges) {
        const ListDiffPlan plan = planListDiff(oldKeys, newKeys, maxRanges);
        if (plan.empty()) {
            m_rows = std::move(next);
            return;
        }
        ListDiffApplier<Row>{
            .beginRemove = [this](int first, int last) { this->beginRemoveRows({}, first, last); },
            .beginInsert = [this](int first, int last) { this->beginInsertRows({}, first, last); },
            .endRemove = [this] { this->endRemoveRows(); },
            .endInsert = [this] { this->endInsertRows(); },
            .beginReset = [this] { this->beginResetModel(); },
            .endReset = [this] { this->endResetModel(); },
        }.apply(plan, m_rows, std::move(next));
    }
    /// The row at a valid index of this model; nothing otherwise.
    const Row* rowAt(const QModelIndex& index) const {
        if (!index.isValid() || index.row() < 0 || index.row() >= int(m_rows.size())) return nullptr;
        return &m_rows[std::size_t(index.row())];
    }

    std::vector<Row> m_rows;
};

} // namespace tw::app
