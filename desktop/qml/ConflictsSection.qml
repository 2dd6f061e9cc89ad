import QtQuick
import QtQuick.Layouts

// "Conflicts (N)": each conflict copy with the three ways to settle it.
ColumnLayout {
    id: section
    required property var conflicts
    readonly property var entries: conflicts ? conflicts.entries : []
    readonly property int total: conflicts ? conflicts.total : 0
    visible: total > 0
    Layout.fillWidth: true
    Layout.leftMargin: 16
    Layout.rightMargin: 16
    Layout.topMargin: 8
    Layout.bottomMargin: 8
    spacing: 6
    Theme { id: theme }

    SectionHeader { objectName: "conflictsHeader"; text: "Conflicts (" + section.total + ")" }
    Repeater {
        objectName: "conflictRows"
        model: section.entries
        delegate: ColumnLayout {
            id: entry
            required property var modelData
            objectName: "conflict:" + modelData.path
            Layout.fillWidth: true
            spacing: 3
            Text {
                Layout.fillWidth: true
                text: modelData.originalName
                font.pixelSize: theme.body
                color: theme.label
                elide: Text.ElideMiddle
            }
            Text {
                Layout.fillWidth: true
                text: "Other version: " + modelData.name
                font.pixelSize: theme.caption
                color: theme.secondary
                elide: Text.ElideMiddle
            }
            RowLayout {
                spacing: 6
                SmallButton {
                    text: "Keep mine"; enabled: !entry.modelData.busy
                    onClicked: section.conflicts.resolve(entry.modelData.path, "mine")
                }
                SmallButton {
                    text: "Keep theirs"; enabled: !entry.modelData.busy
                    onClicked: section.conflicts.resolve(entry.modelData.path, "theirs")
                }
                SmallButton {
                    text: "Keep both"; enabled: !entry.modelData.busy
                    onClicked: section.conflicts.resolve(entry.modelData.path, "both")
                }
            }
            Text {
                objectName: "conflictError"
                Layout.fillWidth: true
                visible: text !== ""
                text: entry.modelData.error
                font.pixelSize: theme.caption
                color: theme.red
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            }
        }
    }
}
