import QtQuick
import QtQuick.Controls

// A compact text button inside a list entry (Keep mine, Keep theirs, ...).
AbstractButton {
    id: button
    Theme { id: theme }
    implicitWidth: label.implicitWidth + 14
    implicitHeight: label.implicitHeight + 6
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    opacity: enabled ? 1.0 : 0.5
    background: Rectangle {
        radius: 4
        color: button.down ? theme.pressed : (button.hovered ? theme.hover : "transparent")
        border.width: button.visualFocus ? 2 : 1
        border.color: button.visualFocus ? theme.focusRing : theme.separator
    }
    contentItem: Text {
        id: label
        text: button.text
        font.pixelSize: theme.caption
        color: theme.accent
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
