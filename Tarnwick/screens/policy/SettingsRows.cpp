/*
 * Stands between the screen and the view model's rows: the source model supplies the switches,
 * this proxy orders them, and a change goes back with its row translated.
 */
#include "Tarnwick/screens/policy/SettingsRows.h"

#include <algorithm>

namespace tw::app {

SettingsRows::SettingsRows(QObject* parent) : QSortFilterProxyModel(parent) {
    setSortRole(SettingRowsModel::TitleRole);
    setDynamicSortFilter(true);
}

void SettingsRows::setViewModel(SettingsViewModel* viewModel) {
    if (m_viewModel == viewModel) return;
    m_viewModel = viewModel;
    setSourceModel(viewModel ? viewModel->state() : nullptr);
    // A proxy keeps its source's order until sort() is called; after that the dynamic setting
    // sorts again when titles change.
    sort(0);
    emit viewModelChanged();
}

void SettingsRows::setSwitch(int row, bool value) {
    if (!m_viewModel) return;
    // The screen counts rows in sorted order, the view model in its own. A row out of range maps
    // to an invalid index and is ignored.
    const QModelIndex source = mapToSource(index(row, 0));
    if (source.isValid()) m_viewModel->setSwitch(source.row(), value);
}

bool SettingsRows::titleLess(const QString& a, const QString& b) {
    // Whole code points are compared, not UTF-16 units: U+1F600 sorts after U+FF5E, though its
    // first unit 0xD83D is smaller.
    const QList<uint> left = a.normalized(QString::NormalizationForm_C).toUcs4();
    const QList<uint> right = b.normalized(QString::NormalizationForm_C).toUcs4();
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

bool SettingsRows::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const QString a = left.data(SettingRowsModel::TitleRole).toString();
    const QString b = right.data(SettingRowsModel::TitleRole).toString();
    if (titleLess(a, b)) return true;
    if (titleLess(b, a)) return false;
    return left.row() < right.row(); // equal titles: the store's order
}

} // namespace tw::app
