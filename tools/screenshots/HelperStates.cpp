#include "tools/screenshots/HelperStates.h"

#include <QQuickItem>
#include <QVariant>

namespace tw::screenshots {
namespace {

// The panel as the tray opens it: 200 wide, the status given by the state.
QString panelQml(bool isProtected) {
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

// "MenuBarIcon" as the tray draws it (white, 18 px high) on a dark and on a light panel, and enlarged eight times.
const char* kMenuBarIconQml = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

ApplicationWindow {
    width: 360; height: 200
    color: ThemeManager.colors.windowBackground
    Component.onCompleted: ThemeManager.applyPalette(this)
    RowLayout {
        anchors.centerIn: parent
        spacing: 24
        ColumnLayout {
            spacing: 12
            Repeater {
                model: ["#2b2f36", "#3d6db5", "#5a5f66"]
                Rectangle {
                    Layout.preferredWidth: 96; Layout.preferredHeight: 26
                    color: modelData
                    AssetImage {
                        anchors.centerIn: parent
                        name: "MenuBarIcon"; tint: "white"
                        height: 18; width: 18
                    }
                }
            }
        }
        Rectangle {
            Layout.preferredWidth: 160; Layout.preferredHeight: 160
            color: "#2b2f36"
            AssetImage {
                anchors.centerIn: parent
                name: "MenuBarIcon"; tint: "white"
                height: 144; width: 144
            }
        }
    }
}
)QML";

void hoverRow(QObject* root, const char* row) {
    auto* panel = root->findChild<QObject*>(QStringLiteral("panel"));
    auto* button = panel ? panel->findChild<QObject*>(QString::fromLatin1(row)) : nullptr;
    auto* style = button ? button->findChild<QObject*>(QStringLiteral("rowStyle")) : nullptr;
    if (style) style->setProperty("hovering", true);
}

} // namespace

std::vector<ScreenState> withHelperStates(std::vector<ScreenState> states) {
    states.push_back({"helper-panel-protected", "the tray panel while the filter runs", nullptr, panelQml(true),
                      nullptr});
    states.push_back({"helper-panel-unprotected", "the tray panel while nothing is filtered", nullptr,
                      panelQml(false), nullptr});
    states.push_back({"helper-panel-hover", "the tray panel, the pointer over \"Settings...\"", nullptr,
                      panelQml(true),
                      [](QQmlApplicationEngine&, QObject* root) { hoverRow(root, "settingsButton"); }});
    states.push_back({"helper-menubar-icon", "the tray icon at 18 px on three panels, and enlarged", nullptr,
                      QString::fromLatin1(kMenuBarIconQml), nullptr});
    return states;
}

} // namespace tw::screenshots
