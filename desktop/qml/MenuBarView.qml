import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The popover: header, then either the status and the buttons that fit the state, or the
// login form. It is as tall as its content; past maximumHeight (set by the app from the
// screen) the content scrolls.
Rectangle {
    id: root
    required property var syncState
    required property var app
    property bool showingLogin: false
    property int maximumHeight: 100000
    readonly property string notice: app.notice !== undefined ? app.notice : ""

    readonly property string status: syncState.statusKey
    readonly property var iconInfo: ({
        "syncing": { symbol: "arrow.triangle.2.circlepath", tint: theme.blue },
        "synced": { symbol: "checkmark.circle.fill", tint: theme.green },
        "paused": { symbol: "pause.circle.fill", tint: theme.yellow },
        "error": { symbol: "exclamationmark.triangle.fill", tint: theme.red },
        "logged_out": { symbol: "person.crop.circle", tint: theme.gray }
    })[status]
    readonly property bool loggedOut: status === "logged_out"
    // Without a daemon there is no account to show or sign out of.
    readonly property bool noDaemon: syncState.hasDaemonProblem === true

    implicitWidth: 320
    implicitHeight: Math.min(layout.implicitHeight, maximumHeight)
    color: theme.background

    Theme { id: theme }

    // Escape closes the popover, wherever the focus is.
    Shortcut {
        sequence: "Escape"
        onActivated: root.app.closePopover()
    }

    Flickable {
        id: scroller
        objectName: "scroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: layout.implicitHeight
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollIndicator.vertical: ScrollIndicator { active: scroller.interactive }

    ColumnLayout {
        id: layout
        width: 320
        spacing: 0

        // Header
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            spacing: 8
            SymbolIcon { symbol: "cloud.fill"; tint: theme.accent; side: 20 }
            Text { text: "Nimbrel"; font.pixelSize: theme.headline; font.bold: true; color: theme.label }
            Item { Layout.fillWidth: true }
        }
        Divider {}

        Loader {
            id: loginLoader
            objectName: "loginLoader"
            Layout.fillWidth: true
            active: root.showingLogin
            visible: active
            sourceComponent: LoginView {
                syncState: root.syncState
                onDismissed: root.showingLogin = false
            }
        }

        ColumnLayout {
            id: mainContent
            objectName: "mainContent"
            Layout.fillWidth: true
            visible: !root.showingLogin
            spacing: 0

            // Status section
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 12
                Layout.bottomMargin: 12
                spacing: 6

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    PulseModifier {
                        objectName: "statusPulse"
                        Layout.preferredWidth: 24
                        Layout.preferredHeight: 24
                        isAnimating: root.status === "syncing"
                        SymbolIcon {
                            objectName: "statusIcon"
                            anchors.centerIn: parent
                            symbol: root.iconInfo ? root.iconInfo.symbol : ""
                            tint: root.iconInfo ? root.iconInfo.tint : theme.gray
                            side: 20
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            objectName: "statusText"
                            Layout.fillWidth: true
                            text: root.syncState.statusText
                            font.pixelSize: theme.body
                            font.weight: Font.Medium
                            color: theme.label
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                        // The last change synced either way, beside the last full sync; a daemon
                        // that does not say the former shows the latter alone, as before.
                        Text {
                            objectName: "lastChangeText"
                            visible: text !== "" && !root.loggedOut
                            text: root.syncState.lastChangeText
                            font.pixelSize: theme.caption
                            color: theme.secondary
                        }
                        Text {
                            objectName: "lastSyncText"
                            visible: text !== "" && !root.loggedOut
                            text: root.syncState.lastChangeText !== "" ? root.syncState.fullSyncText
                                                                        : root.syncState.lastSyncText
                            font.pixelSize: theme.caption
                            color: theme.secondary
                        }
                    }
                    Item { Layout.fillWidth: true; Layout.preferredWidth: 0 }
                }

                RowLayout {
                    objectName: "countRow"
                    Layout.leftMargin: 32
                    spacing: 12
                    visible: root.status === "syncing"
                             && (root.syncState.pendingUploads >= 1 || root.syncState.pendingDownloads >= 1)
                    Row {
                        objectName: "uploadCount"
                        visible: root.syncState.pendingUploads >= 1
                        spacing: 3
                        SymbolIcon { symbol: "arrow.up"; tint: theme.blue; side: 11; anchors.verticalCenter: parent.verticalCenter }
                        Text { text: String(root.syncState.pendingUploads); font.pixelSize: theme.caption; color: theme.blue }
                    }
                    Row {
                        objectName: "downloadCount"
                        visible: root.syncState.pendingDownloads >= 1
                        spacing: 3
                        SymbolIcon { symbol: "arrow.down.circle"; tint: theme.green; side: 11; anchors.verticalCenter: parent.verticalCenter }
                        Text { text: String(root.syncState.pendingDownloads); font.pixelSize: theme.caption; color: theme.green }
                    }
                    Item { Layout.fillWidth: true }
                }

                Text {
                    objectName: "errorText"
                    Layout.leftMargin: 32
                    Layout.fillWidth: true
                    visible: root.status === "error" && text !== ""
                    text: root.syncState.errorDetail
                    font.pixelSize: theme.caption
                    color: theme.red
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    maximumLineCount: 5
                    elide: Text.ElideRight
                }

                // What the user can do about the error, in plain words.
                Text {
                    objectName: "errorHint"
                    Layout.leftMargin: 32
                    Layout.fillWidth: true
                    visible: root.status === "error" && text !== ""
                    text: root.syncState.errorHint
                    font.pixelSize: theme.caption
                    color: theme.secondary
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                }

                Text {
                    objectName: "noticeText"
                    Layout.leftMargin: 32
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: root.notice
                    font.pixelSize: theme.caption
                    color: theme.secondary
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                }
            }

            // The lists: what moves now, what needs a decision, what does not sync, what happened.
            Divider { visible: transfersSection.visible }
            TransfersSection {
                id: transfersSection
                objectName: "transfersSection"
                syncState: root.syncState
                visible: !root.loggedOut && (transfers.length > 0 || syncState.remainingText !== "")
            }
            Divider { visible: conflictsSection.visible }
            ConflictsSection {
                id: conflictsSection
                objectName: "conflictsSection"
                conflicts: root.app.conflicts !== undefined ? root.app.conflicts : null
                visible: !root.loggedOut && total > 0
            }
            Divider { visible: notSyncedSection.visible }
            NotSyncedSection {
                id: notSyncedSection
                objectName: "notSyncedSection"
                syncState: root.syncState
                details: root.app.notSyncedList !== undefined ? root.app.notSyncedList : null
                visible: !root.loggedOut && total > 0
            }
            Divider { visible: activitySection.visible }
            ActivitySection {
                id: activitySection
                objectName: "activitySection"
                activity: root.app.activity !== undefined ? root.app.activity : null
                app: root.app
                visible: !root.loggedOut && entries.length > 0
            }

            Divider {}

            // Button section
            ColumnLayout {
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                spacing: 0

                MenuButton {
                    text: "Resume Syncing"; symbol: "play.fill"; tint: theme.green
                    visible: root.status === "paused"
                    onClicked: root.syncState.resume()
                }
                MenuButton {
                    text: "Pause Syncing"; symbol: "pause.fill"; tint: theme.yellow
                    visible: root.status === "syncing" || root.status === "synced"
                    onClicked: root.syncState.pause()
                }
                MenuButton {
                    text: "Retry Sync"; symbol: "arrow.clockwise"; tint: theme.blue
                    visible: root.status === "error"
                    onClicked: root.app.retrySync()
                }
                MenuButton {
                    text: "Open Sync Folder"; symbol: "folder.fill"; tint: theme.accent
                    visible: !root.loggedOut
                    onClicked: root.app.openSyncFolder()
                }
                Divider {
                    visible: !root.loggedOut
                    Layout.topMargin: 4
                    Layout.bottomMargin: 4
                }
                RowLayout {
                    objectName: "userRow"
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.topMargin: 4
                    Layout.bottomMargin: 4
                    spacing: 8
                    visible: !root.loggedOut && !root.noDaemon && root.syncState.userEmail !== ""
                    SymbolIcon { symbol: "person.circle"; tint: theme.secondary; side: 13; Layout.alignment: Qt.AlignTop }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 1
                        Text {
                            Layout.fillWidth: true
                            text: root.syncState.userEmail
                            font.pixelSize: theme.caption
                            color: theme.secondary
                            elide: Text.ElideRight
                        }
                        // The account's server, as the daemon reports it.
                        Text {
                            objectName: "serverText"
                            Layout.fillWidth: true
                            visible: text !== ""
                            text: root.syncState.serverURL
                            font.pixelSize: theme.caption2
                            color: theme.secondary
                            elide: Text.ElideMiddle
                        }
                    }
                }
                MenuButton {
                    text: "Log Out"; symbol: "rectangle.portrait.and.arrow.right"; tint: theme.secondary
                    visible: !root.loggedOut && !root.noDaemon
                    onClicked: root.syncState.logout()
                }
                MenuButton {
                    text: "Log In to Nimbrel"; symbol: "person.crop.circle.badge.plus"; tint: theme.accent
                    visible: root.loggedOut
                    onClicked: root.showingLogin = true
                }
                Divider {
                    Layout.topMargin: 4
                    Layout.bottomMargin: 4
                }
                CheckBox {
                    id: startAtLogin
                    objectName: "startAtLogin"
                    Layout.fillWidth: true
                    Layout.leftMargin: 14
                    Layout.rightMargin: 16
                    text: "Start Nimbrel at Login"
                    font.pixelSize: theme.body
                    checked: root.app.startAtLogin === true
                    onToggled: {
                        root.app.startAtLogin = checked
                        checked = Qt.binding(() => root.app.startAtLogin === true)
                    }
                    indicator: Rectangle {
                        x: startAtLogin.leftPadding
                        y: (startAtLogin.height - height) / 2
                        implicitWidth: 14
                        implicitHeight: 14
                        radius: 3
                        color: startAtLogin.checked ? theme.accent : "transparent"
                        border.width: startAtLogin.visualFocus ? 2 : 1
                        border.color: startAtLogin.visualFocus ? theme.focusRing
                                                               : (startAtLogin.checked ? theme.accent : theme.secondary)
                        Text {
                            anchors.centerIn: parent
                            visible: startAtLogin.checked
                            text: "\u2713"
                            color: "white"
                            font.pixelSize: 11
                            font.bold: true
                        }
                    }
                    contentItem: Text {
                        leftPadding: startAtLogin.indicator.width + 12
                        text: startAtLogin.text
                        font: startAtLogin.font
                        color: theme.label
                        verticalAlignment: Text.AlignVCenter
                    }
                }
                MenuButton {
                    objectName: "settingsButton"
                    text: "Settings..."; symbol: "gearshape"; tint: theme.secondary
                    onClicked: root.app.openSettings()
                }
                MenuButton {
                    text: "Quit Nimbrel"; symbol: "xmark.circle"; tint: theme.secondary
                    onClicked: root.app.quit()
                }
            }
        }
    }
    }
}
