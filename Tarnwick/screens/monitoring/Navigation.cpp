/*
 * Holds the sidebar's fixed table of entries and a registry of the QML screen for each selection.
 * QML sees a selection as an int: sidebarItems hands these out, and fromRaw and raw convert to and
 * from the text form. detailSource finds a screen only after registerDetailScreen has been called
 * for that selection.
 */
#include "Tarnwick/screens/monitoring/Navigation.h"

#include <QJSEngine>

#include <array>
#include <map>

namespace tw::app {
namespace {

struct NavRow {
    ViewSelection selection;
    const char* raw;
    const char* label;
    const char* image;
};

// rawValue uses the selection's numeric value as an index into this table, so each row must stand
// at the position equal to its enumerator's value. The order is also that of the sidebar.
// QT_TRANSLATE_NOOP merely marks a label for translation; sidebarItems translates it with tr().
constexpr std::array kRows{
    NavRow{ViewSelection::Dashboard, "dashboard", QT_TRANSLATE_NOOP("Navigation", "Dashboard"), "Nav_Dash"},
    NavRow{ViewSelection::Exfiltration, "exfiltration", QT_TRANSLATE_NOOP("Navigation", "Exfiltration"), "Nav_Exfil"},
    NavRow{ViewSelection::Settings, "settings", QT_TRANSLATE_NOOP("Navigation", "Settings"), "Nav_Settings"},
    NavRow{ViewSelection::Geofence, "geofence", QT_TRANSLATE_NOOP("Navigation", "Geofence"), "Nav_Geo"},
    NavRow{ViewSelection::Allow, "allow", QT_TRANSLATE_NOOP("Navigation", "Allow"), "Nav_Allow"},
    NavRow{ViewSelection::Deny, "deny", QT_TRANSLATE_NOOP("Navigation", "Deny"), "Nav_Deny"},
};

// A function-local static is made at first use, so a screen may register even while other static
// objects are being initialised.
std::map<ViewSelection, QUrl>& detailScreens() {
    static std::map<ViewSelection, QUrl> screens;
    return screens;
}

} // namespace

std::optional<ViewSelection> viewSelectionFromRaw(const QString& raw) {
    for (const auto& row : kRows)
        if (raw == QLatin1String(row.raw)) return row.selection;
    return std::nullopt;
}

// Does no range check; raw() makes one before it casts an int from QML.
QString rawValue(ViewSelection selection) { return QString::fromLatin1(kRows[std::size_t(selection)].raw); }

Navigation* Navigation::create(QQmlEngine*, QJSEngine* engine) {
    auto* navigation = new Navigation();
    // Lets the QML engine's garbage collector own the object, which has no parent to delete it.
    QJSEngine::setObjectOwnership(navigation, QJSEngine::JavaScriptOwnership);
    Q_UNUSED(engine);
    return navigation;
}

QVariantList Navigation::sidebarItems() const {
    QVariantList items;
    for (const auto& row : kRows) {
        items.append(QVariantMap{{"selection", int(row.selection)},
                                 {"label", tr(row.label)},
                                 {"image", QString::fromLatin1(row.image)}});
    }
    return items;
}

int Navigation::fromRaw(const QString& raw) const {
    const auto selection = viewSelectionFromRaw(raw);
    // Unknown text gives -1, which raw() in turn maps to an empty string.
    return selection ? int(*selection) : -1;
}

QString Navigation::raw(int selection) const {
    if (selection < 0 || selection >= int(kRows.size())) return {};
    return rawValue(ViewSelection(selection));
}

QUrl Navigation::detailSource(int selection) const {
    auto it = detailScreens().find(ViewSelection(selection));
    // A selection without a registered screen gives an empty URL.
    return it == detailScreens().end() ? QUrl() : it->second;
}

// Registering a selection again replaces its earlier screen.
void Navigation::registerDetailScreen(ViewSelection selection, const QUrl& source) { detailScreens()[selection] = source; }

} // namespace tw::app
