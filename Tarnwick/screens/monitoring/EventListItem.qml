import QtQuick
import Tarnwick.Theme

// One blocked connection in the alert panel: its type, then a labelled row for each field it has. Host
// names, processes and addresses come from the network: they are plain text (never markup), elided in the
// middle, and shown whole in a tooltip. Kept light (few plain Text items, no layouts): the panel may list
// 10,000 and rebuilds its visible entries when the filter changes.
Item {
    id: item
    required property string title
    required property string imageName
    required property string date
    required property var host
    required property var process
    required property var address
    required property var port

    /// The width of the field labels, the same for every entry (the list measures it once).
    property real labelWidth: 60
    /// Asks the list to show the whole values of this entry in a tooltip (or none, with an empty text).
    signal showValues(string text)

    readonly property bool anyTruncated: hostValue.truncated || processValue.truncated || addressValue.truncated
    readonly property real lineHeight: dateValue.implicitHeight + 4

    implicitWidth: 300
    implicitHeight: 8 + 30 + values.height + 8

    AssetImage {
        x: 24
        y: 9
        width: 24
        height: 24
        name: item.imageName
        Accessible.ignored: true
    }
    Text {
        x: 56
        y: 8
        width: item.width - 80
        height: 26
        verticalAlignment: Text.AlignVCenter
        text: item.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: Fonts.title3
        color: ThemeManager.colors.AlertText
    }
    // The labels of the fields the event has, one per line, beside their values.
    Text {
        x: 24
        y: 38
        width: item.labelWidth
        lineHeightMode: Text.FixedHeight
        lineHeight: item.lineHeight
        text: [qsTr("Date:"), item.host !== undefined ? qsTr("Host:") : null,
               item.process !== undefined ? qsTr("Process:") : null,
               item.address !== undefined ? qsTr("Address:") : null,
               item.port !== undefined ? qsTr("Port:") : null].filter(l => l !== null).join("\n")
        font.pixelSize: Fonts.subheadline
        color: ThemeManager.colors.AlertHead
    }
    Column {
        id: values
        x: 24 + item.labelWidth + 5
        y: 38
        width: item.width - x - 24
        spacing: 4

        component Value: Text {
            width: values.width
            // Left in the column also for right-to-left names, so the values line up.
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            maximumLineCount: 1
            font.pixelSize: Fonts.subheadline
            color: ThemeManager.colors.AlertText
        }
        Value { id: dateValue; text: item.date }
        Value { id: hostValue; visible: item.host !== undefined; text: item.host ?? "" }
        Value { id: processValue; visible: item.process !== undefined; text: item.process ?? "" }
        Value { id: addressValue; visible: item.address !== undefined; text: item.address ?? "" }
        Value { visible: item.port !== undefined; text: item.port ?? "" }
    }

    // The whole values of an entry whose fields were cut short, in the list's one tooltip.
    HoverHandler {
        enabled: item.anyTruncated
        onHoveredChanged: item.showValues(hovered ? [item.host, item.process, item.address]
                                                    .filter(v => v !== undefined).join("\n") : "")
    }
}
