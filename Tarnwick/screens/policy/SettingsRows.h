#pragma once

// The rows of the feature settings screen: the shown switches of a SettingsViewModel in the order of their
// titles as the user reads them (code point order of the normalised titles, so capitals come first; equal
// titles keep the store's order). A switch changed here is stored through the view model, which sends the
// suite to the extension once.

#include "Tarnwick/screens/monitoring/SettingsViewModel.h"

#include <QPointer>
#include <QSortFilterProxyModel>
#include <QtQml/qqmlregistration.h>

namespace tw::app {

class SettingsRows : public QSortFilterProxyModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tw::app::SettingsViewModel* viewModel READ viewModel WRITE setViewModel NOTIFY viewModelChanged)
public:
    explicit SettingsRows(QObject* parent = nullptr);

    SettingsViewModel* viewModel() const { return m_viewModel; }
    void setViewModel(SettingsViewModel* viewModel);

    /// The switch of the row at `row` of this model, turned to `value` by the user.
    Q_INVOKABLE void setSwitch(int row, bool value);

    /// Whether title `a` sorts before `b`: code points of the canonically composed texts, not the locale's order.
    static bool titleLess(const QString& a, const QString& b);

signals:
    void viewModelChanged();

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    QPointer<SettingsViewModel> m_viewModel;
};

} // namespace tw::app
