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
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        radius: 5
        color: button.down ? theme.pressed : (button.hovered ? theme.hover : "transparent")
        // Drawn when the focus came by keyboard, so Tab shows where it is.
        border.width: button.visualFocus ? 2 : 0
        border.color: theme.focusRing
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
