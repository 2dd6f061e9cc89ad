import QtQuick
import QtQuick.Layouts

// The transfers under way (file name, bytes, rate, time left) and the work still queued.
ColumnLayout {
    id: section
    required property var syncState
    readonly property var transfers: syncState.transfers !== undefined ? syncState.transfers : []
    visible: transfers.length > 0 || syncState.remainingText !== ""
    Layout.fillWidth: true
    Layout.leftMargin: 16
    Layout.rightMargin: 16
    Layout.topMargin: 8
    Layout.bottomMargin: 8
    spacing: 6
    Theme { id: theme }

    Repeater {
        objectName: "transferRows"
        model: section.transfers
        delegate: ColumnLayout {
            required property var modelData
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                SymbolIcon {
                    symbol: modelData.direction === "down" ? "arrow.down.circle" : "arrow.up"
                    tint: modelData.direction === "down" ? theme.green : theme.blue
                    side: 11
                }
                Text {
                    objectName: "transferName"
                    Layout.fillWidth: true
                    text: modelData.name
                    font.pixelSize: theme.body
                    color: theme.label
                    elide: Text.ElideMiddle
                }
            }
            // The bar, when the size is known.
            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: 17
                Layout.preferredHeight: 3
                visible: modelData.fraction >= 0
                radius: 1.5
                color: theme.separator
                Rectangle {
                    width: parent.width * Math.max(0, modelData.fraction)
                    height: parent.height
                    radius: 1.5
                    color: modelData.direction === "down" ? theme.green : theme.blue
                }
            }
            Text {
                objectName: "transferDetail"
                Layout.fillWidth: true
                Layout.leftMargin: 17
                text: [modelData.bytesText, modelData.rateText, modelData.timeLeftText]
                      .filter(t => t !== "").join(" \u00b7 ")
                font.pixelSize: theme.caption
                color: theme.secondary
                elide: Text.ElideRight
            }
        }
    }
    Text {
        objectName: "remainingText"
        visible: text !== ""
        text: section.syncState.remainingText
        font.pixelSize: theme.caption
        color: theme.secondary
    }
}
