import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// The installation guide: three steps that tell the user how to allow the filter, "Next" between them and
// "Close" on the last. It starts at the first step each time it is shown.
Item {
    id: guide
    property int currentTab: 0
    /// Emitted by "Close" on the last step.
    signal closeRequested()

    readonly property var steps: [
        { title: qsTr("Step 1: Enabling Tarnwick Network Extension"), subtitle: qsTr("Select Open System Settings"),
          image: "TWTutorial_step1" },
        { title: qsTr("Step 2: Activate Network Extension"),
          subtitle: qsTr("Activate the extension by switching on the switch."), image: "TWTutorial_step2" },
        { title: qsTr("Step 3: Allow Tarnwick Filter"), subtitle: qsTr("Finally, click allow to enable the filter"),
          image: "TWTutorial_step3" }
    ]
    readonly property bool lastStep: currentTab >= steps.length - 1

    implicitWidth: 420
    implicitHeight: 560

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: ThemeManager.colors.color_navBackground
    }
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 20
            spacing: 8
            AssetImage {
                Layout.preferredWidth: 30
                Layout.preferredHeight: 30
                name: "Set_Tarnwick"
                Accessible.ignored: true
            }
            Label {
                text: qsTr("Installing Tarnwick")
                font.pixelSize: Fonts.title
                font.weight: Font.DemiBold
            }
        }
        InstructionStep {
            objectName: "step"
            Layout.fillWidth: true
            title: guide.steps[guide.currentTab].title
            subtitle: guide.steps[guide.currentTab].subtitle
            imageName: guide.steps[guide.currentTab].image
        }
        Item { Layout.fillHeight: true }
        Row {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 20
            Repeater {
                model: guide.steps.length
                Item {
                    width: 16
                    height: 16
                    Rectangle {
                        anchors.centerIn: parent
                        width: 8
                        height: 8
                        radius: 4
                        color: index === guide.currentTab ? ThemeManager.colors.blue : ThemeManager.colors.gray
                    }
                }
            }
        }
        TWMacButton {
            objectName: "guideButton"
            Layout.alignment: Qt.AlignHCenter
            title: guide.lastStep ? qsTr("Close") : qsTr("Next")
            isDisabled: false
            onCallBack: {
                if (guide.lastStep) {
                    guide.closeRequested()
                } else {
                    guide.currentTab = Math.min(guide.currentTab + 1, guide.steps.length - 1)
                }
            }
        }
    }
}
