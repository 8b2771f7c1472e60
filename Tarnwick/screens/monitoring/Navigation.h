#pragma once

// The main window's navigation: the screens the sidebar reaches, their labels and images, and the detail
// screen each one shows.

#include <QObject>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

class QQmlEngine;
class QJSEngine;

namespace tw::app {
namespace view_selection {
Q_NAMESPACE
QML_NAMED_ELEMENT(ViewSelection)

/// The navigation targets, in sidebar order; the raw value of each is its name in lower case.
enum class ViewSelection { Dashboard, Exfiltration, Settings, Geofence, Allow, Deny };
Q_ENUM_NS(ViewSelection)

} // namespace view_selection

using view_selection::ViewSelection;

/// "dashboard" ... "deny"; nothing for any other text (matched exactly).
std::optional<ViewSelection> viewSelectionFromRaw(const QString& raw);
QString rawValue(ViewSelection selection);

class Navigation : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    static Navigation* create(QQmlEngine*, QJSEngine*);

    /// The sidebar: {selection, label, image} for each target, in order. Labels are the English texts that
    /// the screens translate.
    Q_INVOKABLE QVariantList sidebarItems() const;
    /// The ViewSelection of a raw value, -1 for none.
    Q_INVOKABLE int fromRaw(const QString& raw) const;
    Q_INVOKABLE QString raw(int selection) const;
    /// The QML file of a detail screen that another module provides (empty until one is registered: the main
    /// window then shows an empty detail).
    Q_INVOKABLE QUrl detailSource(int selection) const;

    /// Plugs a detail screen in; the program calls this before the main window is built. The screen is an Item
    /// with a property `alert` (bool) that the main window binds to its alert flag.
    static void registerDetailScreen(ViewSelection selection, const QUrl& source);
};

} // namespace tw::app
