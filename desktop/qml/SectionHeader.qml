import QtQuick
import QtQuick.Layouts

// The title of one of the popover's lists ("Conflicts (2)").
Text {
    Layout.fillWidth: true
    font.pixelSize: theme.caption
    font.bold: true
    color: theme.secondary
    elide: Text.ElideRight
    Theme { id: theme }
}
