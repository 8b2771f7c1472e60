import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

// The installation guide: three steps that tell the user how to allow the filter, "Next" between them and
// "Close" on the last. It starts at the first step each time it is shown, or at the approval step while the
// system refuses this user the filter: on Linux an administrator allows it by adding the user to the group
// "tarnwick", and the user's next login carries the group.
Item {
    id: guide
    /// Whether the system refuses this user the filter until an administrator approves.
    property bool approvalNeeded: false
    /// Who is to be approved.
    property string userName
    property int currentTab: approvalNeeded ? steps.length - 1 : 0
    /// Emitted by "Close" on the last step.
    signal closeRequested()

    readonly property var steps: [
        { title: qsTr("Step 1: Enabling Tarnwick Network Extension"),
          subtitle: qsTr("The filter comes with Tarnwick. When this guide closes, Tarnwick asks the system to start it."),
          image: "TWTutorial_step1", command: "" },
        { title: qsTr("Step 2: Activate Network Extension"),
          subtitle: qsTr("Tarnwick switches the filter on once it runs. Later, Start and Stop in Tarnwick's toolbar switch it on and off."),
          image: "TWTutorial_step2", command: "" },
        { title: qsTr("Step 3: Allow Tarnwick Filter"),
          subtitle: qsTr("Finally, an administrator allows you to use the filter by adding you to the group \"tarnwick\". Then log out and log in again."),
          image: "TWTutorial_step3",
          command: "sudo usermod -aG tarnwick " + (guide.userName.length > 0 ? guide.userName : "$USER") }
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
        Label {
            objectName: "approvalNote"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            visible: guide.approvalNeeded
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: qsTr("Tarnwick is waiting for this approval.")
            font.weight: Font.DemiBold
            color: ThemeManager.colors.label
        }
        InstructionStep {
            objectName: "step"
            Layout.fillWidth: true
            title: guide.steps[guide.currentTab].title
            subtitle: guide.steps[guide.currentTab].subtitle
            imageName: guide.steps[guide.currentTab].image
            command: guide.steps[guide.currentTab].command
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
