#include "tools/screenshots/ScreenshotState.h"

namespace tw::screenshots {
namespace {

// Every image and colour of the catalogue, drawn by the theme: the art at a glance in both schemes.
const char* kAssetsQml = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

ApplicationWindow {
    width: 1100; height: 760
    color: ThemeManager.colors.windowBackground
    Component.onCompleted: ThemeManager.applyPalette(this)
    readonly property var images: [
        "AppIcon", "Set_Tarnwick", "Set_Advert", "Set_Profile", "Set_Crypto", "Set_Phish", "Set_Face", "Set_Dark",
        "Set_Forensic", "Set_Geo", "Set_TikTok", "Set_Homo", "Set_Ransom", "Set_Botnet", "Set_Suspect",
        "Set_Gateway", "Set_Shell", "Set_Execute", "tw_lock", "Tarnwick", "MenuBarIcon",
        "Nav_Dash", "Nav_Exfil", "Nav_Settings", "Nav_Geo", "Nav_Allow", "Nav_Deny",
        "line.3.horizontal.decrease.circle", "checkmark", "bell", "checkmark.circle.fill", "circle",
        "exclamationmark.shield", "lock.shield", "lock.circle.dotted", "arrow.clockwise", "xmark.circle.fill",
        "plus", "trash", "magnifyingglass", "TWTutorial_step1", "TWTutorial_step2", "TWTutorial_step3"]
    readonly property var colorNames: ["AccentColor", "NavColor", "AlertColor", "AlertContent", "AlertHead",
        "AlertText", "color_primary", "color_onBackground_mac", "color_error", "color_secondaryContainer",
        "color_navBackground", "controlBackground", "secondary", "gray", "green", "red", "blue"]
    ColumnLayout {
        anchors.fill: parent; anchors.margins: 16; spacing: 12
        GridLayout {
            columns: 11; columnSpacing: 8; rowSpacing: 6
            Repeater {
                model: images
                ColumnLayout {
                    spacing: 2
                    Layout.preferredWidth: 88
                    AssetImage {
                        Layout.alignment: Qt.AlignHCenter
                        name: modelData
                        width: modelData.startsWith("TWTutorial") ? 88 : 56
                        height: 56
                        Layout.preferredWidth: width; Layout.preferredHeight: height
                    }
                    Label {
                        Layout.preferredWidth: 88; horizontalAlignment: Text.AlignHCenter
                        text: modelData; elide: Text.ElideMiddle; font.pixelSize: 9
                        textFormat: Text.PlainText
                    }
                }
            }
        }
        Flow {
            Layout.fillWidth: true; spacing: 6
            Repeater {
                model: colorNames
                Rectangle {
                    width: 120; height: 44; radius: 6
                    color: ThemeManager.color(modelData)
                    border.color: ThemeManager.colors.separator
                    Label {
                        anchors.centerIn: parent; width: parent.width - 8
                        horizontalAlignment: Text.AlignHCenter; elide: Text.ElideRight
                        text: modelData; font.pixelSize: 10; textFormat: Text.PlainText
                        color: Qt.colorEqual(parent.color, "transparent") || parent.color.hslLightness > 0.55 ? "black" : "white"
                    }
                }
            }
        }
    }
}
)QML";

} // namespace

const std::vector<ScreenState>& screenStates() {
    static const std::vector<ScreenState> states{
        {"assets", "every image and colour of the catalogue", nullptr, kAssetsQml, nullptr},
    };
    return states;
}

} // namespace tw::screenshots
