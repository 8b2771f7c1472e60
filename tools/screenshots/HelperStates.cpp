/*
 * Adds the tray panel and the tray icon to a list of screen states, each described by a QML source
 * text and, where needed, a function that adjusts the loaded root object. The panel states differ
 * in the status written into the QML, and one also has a row marked as hovered. The icon states
 * load with an empty icon source; their function first installs an image provider that draws the
 * helper's real icon, then sets the source, which makes the images load.
 */
#include "tools/screenshots/HelperStates.h"

#include "Tarnwick/screens/theme/ThemeManager.h"
#include "TarnwickHelper/tray/TrayIcon.h"

#include <QQuickImageProvider>
#include <QQuickItem>
#include <QStringList>
#include <QVariant>

#include <algorithm>

namespace tw::screenshots {
namespace {

// The panel as the tray opens it: 200 wide, the status given by the state.
QString panelQml(bool isProtected) {
    // The status is filled in as a QML literal and set on completion, so the panel needs no
    // running filter. The object name "panel" is what hoverRow looks for.
    return QStringLiteral(R"QML(
import QtQuick
import QtQuick.Controls
import Tarnwick.Theme
import TarnwickHelper.Panel

ApplicationWindow {
    width: 200
    height: panel.implicitHeight
    flags: Qt.FramelessWindowHint
    color: ThemeManager.colors.windowBackground
    Component.onCompleted: { ThemeManager.applyPalette(this); status.setStatus(%1) }
    StatusManager { id: status }
    WindowBarStyle {
        id: panel
        objectName: "panel"
        anchors.fill: parent
        statusManager: status
    }
}
)QML")
        .arg(isProtected ? QStringLiteral("true") : QStringLiteral("false"));
}

// The tray icon as the helper draws it (TrayIcon::menuBarIcon, for the scheme the state is rendered in) on a
// strip of a panel's colour: at its size in a 28 px panel, and enlarged eight times, pixel for pixel.
QString trayIconQml(const char* panelColor) {
    // Both strips take their colour from the same placeholder, which one arg call fills in twice.
    // The small icons ask for 18 times the screen's pixel ratio, 36 pixels at a ratio of 2, so
    // they stay sharp. The large one asks for 18 pixels and shows them at 144 without smoothing,
    // so each source pixel becomes an 8 by 8 block.
    return QStringLiteral(R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

ApplicationWindow {
    id: window
    width: 320; height: 220
    color: ThemeManager.colors.windowBackground
    Component.onCompleted: ThemeManager.applyPalette(this)
    // Set once the tray's image provider is installed.
    property string icon: ""
    readonly property int pixels: Math.round(18 * Screen.devicePixelRatio)
    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16
        Rectangle {
            Layout.preferredWidth: 240; Layout.preferredHeight: 28
            color: "%1"
            Row {
                anchors.right: parent.right; anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                Repeater {
                    model: 3
                    Image {
                        width: 18; height: 18
                        source: window.icon ? window.icon + "/" + window.pixels : ""
                    }
                }
            }
        }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 160; Layout.preferredHeight: 160
            color: "%1"
            Image {
                anchors.centerIn: parent
                width: 144; height: 144
                smooth: false
                source: window.icon ? window.icon + "/18" : ""
            }
        }
    }
}
)QML")
        .arg(QString::fromLatin1(panelColor));
}

// "image://trayicon/<light|dark>/<pixels>": the tray icon drawn for that scheme, that many pixels high.
class TrayIconProvider : public QQuickImageProvider {
public:
    // The Pixmap type makes the engine call requestPixmap; a provider of another type would need a
    // different override.
    TrayIconProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}
    // The pixel count comes from the id, not from the requested size, which is ignored. For
    // "dark/36" the parts are "dark" and "36".
    QPixmap requestPixmap(const QString& id, QSize* size, const QSize&) override {
        const QStringList parts = id.split(QLatin1Char('/'));
        // Anything other than "light" counts as dark, an empty id included.
        const auto scheme =
            parts.value(0) == QLatin1String("light") ? platform::ColorScheme::light : platform::ColorScheme::dark;
        // A missing or unreadable number converts to 0 and is raised to 1, so the icon is never
        // asked for at zero height. The ratio stays 1.0 because the count is already in device
        // pixels.
        const QPixmap pixmap = helper::TrayIcon::menuBarIcon(std::max(1, parts.value(1).toInt()), 1.0, scheme);
        if (size) *size = pixmap.size();
        return pixmap;
    }
};

// The provider must be in place before the property is set, since setting it starts the image
// requests. The engine takes ownership of the provider, and the check keeps a second call on the
// same engine from adding another.
void showTrayIcon(QQmlApplicationEngine& engine, QObject* root) {
    if (!engine.imageProvider(QStringLiteral("trayicon")))
        engine.addImageProvider(QStringLiteral("trayicon"), new TrayIconProvider);
    const bool dark = app::ThemeManager::shared()->dark();
    // The scheme is part of the address, so light and dark icons have different addresses and Qt's
    // pixmap cache does not mix them up. The QML appends the size.
    root->setProperty("icon",
                      dark ? QStringLiteral("image://trayicon/dark") : QStringLiteral("image://trayicon/light"));
}

// Finds the row by object name inside the panel and sets its style's hovering property, so no
// pointer has to be moved. If a name in the chain is not found nothing happens, and the picture
// shows the row without hover; renaming an object in the panel has that effect.
void hoverRow(QObject* root, const char* row) {
    auto* panel = root->findChild<QObject*>(QStringLiteral("panel"));
    auto* button = panel ? panel->findChild<QObject*>(QString::fromLatin1(row)) : nullptr;
    auto* style = button ? button->findChild<QObject*>(QStringLiteral("rowStyle")) : nullptr;
    if (style) style->setProperty("hovering", true);
}

} // namespace

// The given states keep their places and the new ones follow in the order written here.
std::vector<ScreenState> withHelperStates(std::vector<ScreenState> states) {
    states.push_back(
        {"helper-panel-protected", "the tray panel while the filter runs", nullptr, panelQml(true), nullptr});
    states.push_back(
        {"helper-panel-unprotected", "the tray panel while nothing is filtered", nullptr, panelQml(false), nullptr});
    states.push_back({"helper-panel-hover", "the tray panel, the pointer over \"Settings...\"", nullptr, panelQml(true),
                      [](QQmlApplicationEngine&, QObject* root) { hoverRow(root, "settingsButton"); }});
    // The colour is that of the strip only. The icon follows the current theme, so this state and
    // the next show the same icon on two backgrounds, including a scheme that does not match the
    // panel.
    states.push_back({"helper-tray-icon-light-panel",
                      "the tray icon as drawn for the scheme, on a light panel (18 px, and enlarged)", nullptr,
                      trayIconQml("#f6f5f4"), showTrayIcon});
    states.push_back({"helper-tray-icon-dark-panel",
                      "the tray icon as drawn for the scheme, on a dark panel (18 px, and enlarged)", nullptr,
                      trayIconQml("#2b2f36"), showTrayIcon});
    return states;
}

} // namespace tw::screenshots
