import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The recent activity: the newest entries first, each with what happened, the file and when;
// clicking one shows it in its folder.
ColumnLayout {
    id: section
    required property var activity
    required property var app
    property bool showAll: false
    readonly property var entries: activity ? activity.entries : []
    readonly property int shownCount: showAll ? entries.length : Math.min(entries.length, 5)
    visible: entries.length > 0
    Layout.fillWidth: true
    Layout.topMargin: 8
    Layout.bottomMargin: 4
    spacing: 0
    Theme { id: theme }

    SectionHeader {
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Layout.bottomMargin: 2
        text: "Recent activity"
    }
    Repeater {
        objectName: "activityRows"
        model: section.entries.slice(0, section.shownCount)
        delegate: AbstractButton {
            id: row
            required property var modelData
            objectName: "activity:" + modelData.id
            Layout.fillWidth: true
            implicitHeight: line.implicitHeight + 8
            hoverEnabled: true
            focusPolicy: Qt.StrongFocus
            text: modelData.actionText + " " + modelData.name
            Accessible.name: text
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: section.app.showInFolder(modelData.path)
            background: Rectangle {
                anchors.fill: parent
                anchors.leftMargin: 6
                anchors.rightMargin: 6
                radius: 5
                color: row.down ? theme.pressed : (row.hovered ? theme.hover : "transparent")
                border.width: row.visualFocus ? 2 : 0
                border.color: theme.focusRing
            }
            contentItem: Item {
                RowLayout {
                    id: line
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    spacing: 6
                    Column {
                        Layout.fillWidth: true
                        spacing: 0
                        Text {
                            width: parent.width
                            text: row.modelData.name
                            font.pixelSize: theme.body
                            color: theme.label
                            elide: Text.ElideMiddle
                        }
                        Text {
                            width: parent.width
                            text: row.modelData.actionText
                            font.pixelSize: theme.caption
                            color: row.modelData.failed ? theme.red : theme.secondary
                            elide: Text.ElideRight
                        }
                    }
                    Text {
                        Layout.alignment: Qt.AlignTop
                        text: row.modelData.timeText
                        font.pixelSize: theme.caption
                        color: theme.secondary
                    }
                }
            }
        }
    }
    SmallButton {
        objectName: "activityMore"
        Layout.leftMargin: 16
        Layout.topMargin: 2
        visible: section.entries.length > 5
        text: section.showAll ? "Show fewer" : "Show all " + section.entries.length
        onClicked: section.showAll = !section.showAll
    }
}
