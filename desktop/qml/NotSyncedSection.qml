import QtQuick
import QtQuick.Layouts

// "Not synced (N)": the daemon's reasons with their counts, and a few of the entries.
ColumnLayout {
    id: section
    required property var syncState
    property var details: null
    readonly property int total: syncState.notSyncedTotal !== undefined ? syncState.notSyncedTotal : 0
    readonly property var entries: details ? details.entries : []
    visible: total > 0
    Layout.fillWidth: true
    Layout.leftMargin: 16
    Layout.rightMargin: 16
    Layout.topMargin: 8
    Layout.bottomMargin: 8
    spacing: 4
    Theme { id: theme }

    SectionHeader { objectName: "notSyncedHeader"; text: "Not synced (" + section.total + ")" }
    Repeater {
        model: section.syncState.notSynced
        delegate: Text {
            required property var modelData
            Layout.fillWidth: true
            text: modelData.count + " \u00b7 " + (modelData.text !== "" ? modelData.text : modelData.reason)
            font.pixelSize: theme.caption
            color: theme.label
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        }
    }
    Repeater {
        model: section.entries.slice(0, 5)
        delegate: Text {
            required property var modelData
            Layout.fillWidth: true
            Layout.leftMargin: 8
            text: modelData.path + (modelData.text !== "" ? ": " + modelData.text : "")
            font.pixelSize: theme.caption
            color: theme.secondary
            elide: Text.ElideMiddle
        }
    }
}
