import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One row of the popover's button section: a symbol in a 20-point column, the title, and
// empty space, all of it clickable.
AbstractButton {
    id: button
    property string symbol
    property color tint: theme.label

    Theme { id: theme }
    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 12
    hoverEnabled: true
    Accessible.name: text

    background: Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        radius: 5
        color: button.down ? "#1A000000" : (button.hovered ? "#0F000000" : "transparent")
    }
    contentItem: Item {
        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 10
            Item {
                Layout.preferredWidth: 20
                Layout.preferredHeight: 16
                SymbolIcon { anchors.centerIn: parent; symbol: button.symbol; tint: button.tint; side: 15 }
            }
            Text {
                text: button.text
                font.pixelSize: theme.body
                color: theme.label
            }
            Item { Layout.fillWidth: true }
        }
    }
}
