import QtQuick
import QtQuick.Layouts

Rectangle {
    Layout.fillWidth: true
    Layout.preferredHeight: 1
    color: theme.separator
    Theme { id: theme }
}
