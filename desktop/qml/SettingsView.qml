import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The settings window: the sync folder (a change is explained and confirmed first), the folders
// that selective sync ticks (here and on the service), ignored files, bandwidth limits, start at
// login, and the account with its server. Everything goes through the
// daemon's control methods (the settings model); the only file written here is the sync folder's own
// file of ignore patterns, which the daemon reads again when it changes.
Rectangle {
    id: root
    required property var settings
    required property var syncState
    required property var app
    // The folder the user chose and has still to confirm; empty when none.
    property string proposedFolder: ""
    readonly property bool signedIn: syncState.userEmail !== "" && syncState.statusKey !== "logged_out"
    readonly property string proposalProblem: proposedFolder === "" ? "" : settings.checkSyncFolder(proposedFolder)

    implicitWidth: 480
    // Set by the app from the screen; past it the content scrolls.
    property int maximumHeight: 720
    implicitHeight: Math.min(layout.implicitHeight + 32, maximumHeight)
    color: theme.background

    Theme { id: theme }

    Shortcut {
        sequence: "Escape"
        onActivated: root.proposedFolder !== "" ? root.proposedFolder = "" : root.app.closeSettings()
    }

    component Heading: Text {
        Layout.topMargin: 14
        font.pixelSize: theme.headline
        font.bold: true
        color: theme.label
    }
    component Note: Text {
        Layout.fillWidth: true
        font.pixelSize: theme.caption
        color: theme.secondary
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
    }
    component Value: Text {
        Layout.fillWidth: true
        font.pixelSize: theme.body
        color: theme.label
        elide: Text.ElideMiddle
    }

    // The controls inside take the desktop's colours (light or dark) from here.
    Control {
        anchors.fill: parent
        palette.window: theme.background
        palette.windowText: theme.label
        palette.button: theme.dark ? "#3a3a3f" : "#fbfbfd"
        palette.buttonText: theme.label
        palette.base: theme.dark ? "#1b1b1e" : "#ffffff"
        palette.text: theme.label
        palette.highlight: theme.accent
        palette.highlightedText: "white"
        palette.mid: theme.separator
        palette.disabled.buttonText: theme.secondary
        palette.disabled.windowText: theme.secondary
        palette.disabled.text: theme.secondary

        padding: 16

    contentItem: Flickable {
        id: scroller
        contentWidth: width
        contentHeight: layout.implicitHeight
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollIndicator.vertical: ScrollIndicator { active: scroller.interactive }

        ColumnLayout {
            id: layout
            width: scroller.width
            spacing: 6

            Text {
                text: "Nimbrel Settings"
                font.pixelSize: theme.title3
                font.bold: true
                color: theme.label
            }
            Note {
                objectName: "loadingNote"
                visible: !root.settings.loaded
                text: root.settings.error === "" ? "Reading the settings from the Nimbrel daemon..."
                                                 : "The settings are shown once the Nimbrel daemon answers."
            }

            // Sync folder
            Heading { text: "Sync Folder"; visible: root.settings.loaded }
            RowLayout {
                Layout.fillWidth: true
                visible: root.settings.loaded
                spacing: 8
                SymbolIcon { symbol: "folder.fill"; tint: theme.accent; side: 15 }
                Value { objectName: "syncFolderText"; text: root.settings.syncFolder }
                Button {
                    objectName: "chooseFolderButton"
                    text: "Change..."
                    enabled: root.proposedFolder === "" && !root.settings.busy
                    onClicked: {
                        const chosen = root.app.chooseFolder(root.settings.syncFolder)
                        if (chosen !== "") root.proposedFolder = chosen
                    }
                }
            }
            Rectangle {
                objectName: "folderConfirmation"
                Layout.fillWidth: true
                visible: root.proposedFolder !== ""
                implicitHeight: confirmColumn.implicitHeight + 20
                radius: 6
                color: theme.hover
                border.color: theme.separator
                ColumnLayout {
                    id: confirmColumn
                    anchors.fill: parent
                    anchors.margins: 10
                    spacing: 8
                    Text {
                        objectName: "folderChangeText"
                        Layout.fillWidth: true
                        text: root.proposalProblem !== "" ? root.proposalProblem
                                                          : root.settings.describeFolderChange(root.proposedFolder)
                        font.pixelSize: theme.caption
                        color: root.proposalProblem !== "" ? theme.red : theme.label
                        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    }
                    RowLayout {
                        Layout.alignment: Qt.AlignRight
                        Button {
                            objectName: "cancelFolderButton"
                            text: "Cancel"
                            onClicked: root.proposedFolder = ""
                        }
                        Button {
                            objectName: "confirmFolderButton"
                            text: "Sync This Folder"
                            visible: root.proposalProblem === ""
                            onClicked: {
                                root.settings.setSyncFolder(root.proposedFolder)
                                root.proposedFolder = ""
                            }
                        }
                    }
                }
            }

            // Selective sync
            Heading { text: "Folders to Sync"; visible: root.settings.loaded }
            Note {
                visible: root.settings.loaded
                text: root.settings.folders.length === 0
                      ? "Everything in the sync folder syncs. Folders appear here once they are in the sync folder or on the service."
                      : "Untick a folder to stop syncing it; its files stay on this computer and on the service."
            }
            Repeater {
                objectName: "folderTree"
                model: root.settings.loaded ? root.settings.folders : []
                delegate: CheckBox {
                    id: folderBox
                    required property var modelData
                    objectName: "folder:" + modelData.path
                    Layout.fillWidth: true
                    Layout.leftMargin: modelData.depth * 18
                    text: modelData.name
                    font.pixelSize: theme.body
                    checked: modelData.checked
                    enabled: modelData.enabled
                    onToggled: root.settings.setFolderChecked(modelData.path, checked)
                    contentItem: Text {
                        leftPadding: folderBox.indicator.width + 8
                        text: folderBox.text + (folderBox.modelData.serviceOnly ? "  (on the service only)" : "")
                        font: folderBox.font
                        color: folderBox.enabled ? theme.label : theme.secondary
                        verticalAlignment: Text.AlignVCenter
                    }
                }
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                visible: root.settings.selectionEdited
                Button {
                    objectName: "revertSelectionButton"
                    text: "Revert"
                    onClicked: root.settings.revertSelection()
                }
                Button {
                    objectName: "applySelectionButton"
                    text: "Apply"
                    enabled: !root.settings.busy
                    onClicked: root.settings.applySelection()
                }
            }
            // Ignore patterns: the built-in list (a setting of the daemon's) and the sync folder's
            // own file of patterns.
            Heading { text: "Ignored Files"; visible: root.settings.loaded }
            CheckBox {
                objectName: "ignoreDefaults"
                visible: root.settings.loaded
                text: "Leave out system and temporary files (the built-in list)"
                font.pixelSize: theme.body
                checked: root.settings.ignoreDefaults
                enabled: !root.settings.busy
                contentItem: Text {
                    leftPadding: parent.indicator.width + 8
                    text: parent.text
                    font: parent.font
                    color: theme.label
                    verticalAlignment: Text.AlignVCenter
                }
                onToggled: {
                    root.settings.setIgnoreDefaults(checked)
                    checked = Qt.binding(() => root.settings.ignoreDefaults)
                }
            }
            Note {
                visible: root.settings.loaded
                text: "Patterns of this folder, one a line (for example *.log or build/), kept in "
                      + root.settings.ignoreFilePath + ":"
            }
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: 84
                visible: root.settings.loaded
                background: Rectangle {
                    color: theme.dark ? "#1b1b1e" : "#ffffff"
                    radius: 4
                    border.width: patterns.activeFocus ? 2 : 1
                    border.color: patterns.activeFocus ? theme.focusRing : theme.separator
                }
                TextArea {
                    id: patterns
                    objectName: "ignorePatterns"
                    text: root.settings.ignorePatterns
                    font.family: "monospace"
                    font.pixelSize: theme.body
                    placeholderText: "*.tmp"
                    wrapMode: TextEdit.NoWrap
                    KeyNavigation.priority: KeyNavigation.BeforeItem
                    KeyNavigation.tab: savePatterns
                }
            }
            Button {
                id: savePatterns
                objectName: "saveIgnorePatterns"
                Layout.alignment: Qt.AlignRight
                visible: root.settings.loaded
                enabled: patterns.text !== root.settings.ignorePatterns
                text: "Save Patterns"
                onClicked: root.settings.saveIgnorePatterns(patterns.text)
            }

            // Bandwidth: the caps for all transfers of a direction together.
            Heading { text: "Bandwidth"; visible: root.settings.loaded }
            GridLayout {
                visible: root.settings.loaded
                columns: 3
                columnSpacing: 8
                rowSpacing: 4
                Text { text: "Upload"; font.pixelSize: theme.body; color: theme.label }
                SpinBox {
                    id: uploadLimit
                    objectName: "uploadLimit"
                    from: 0; to: 1048576; stepSize: 64
                    editable: true
                    value: root.settings.maxUploadKiBps
                }
                Text { text: "KiB/s"; font.pixelSize: theme.caption; color: theme.secondary }
                Text { text: "Download"; font.pixelSize: theme.body; color: theme.label }
                SpinBox {
                    id: downloadLimit
                    objectName: "downloadLimit"
                    from: 0; to: 1048576; stepSize: 64
                    editable: true
                    value: root.settings.maxDownloadKiBps
                }
                Text { text: "KiB/s"; font.pixelSize: theme.caption; color: theme.secondary }
            }
            RowLayout {
                Layout.fillWidth: true
                visible: root.settings.loaded
                Note { text: "0 means no limit. The limits apply at once." }
                Button {
                    objectName: "applyBandwidth"
                    text: "Apply Limits"
                    enabled: !root.settings.busy && (uploadLimit.value !== root.settings.maxUploadKiBps
                                                     || downloadLimit.value !== root.settings.maxDownloadKiBps)
                    onClicked: root.settings.setBandwidth(uploadLimit.value, downloadLimit.value)
                }
            }

            // General
            Heading { text: "General" }
            CheckBox {
                objectName: "settingsStartAtLogin"
                text: "Start Nimbrel at login"
                font.pixelSize: theme.body
                checked: root.app.startAtLogin === true
                contentItem: Text {
                    leftPadding: parent.indicator.width + 8
                    text: parent.text
                    font: parent.font
                    color: theme.label
                    verticalAlignment: Text.AlignVCenter
                }
                onToggled: {
                    root.app.startAtLogin = checked
                    checked = Qt.binding(() => root.app.startAtLogin === true)
                }
            }

            // Account
            Heading { text: "Account"; visible: root.settings.loaded }
            GridLayout {
                Layout.fillWidth: true
                visible: root.settings.loaded
                columns: 2
                columnSpacing: 12
                rowSpacing: 4
                Text { text: "Signed in as"; font.pixelSize: theme.caption; color: theme.secondary }
                Value {
                    objectName: "accountText"
                    text: root.syncState.userEmail !== "" ? root.syncState.userEmail : "Not signed in"
                }
                Text { text: "Server"; font.pixelSize: theme.caption; color: theme.secondary }
                Value {
                    objectName: "serverUrlText"
                    visible: root.signedIn
                    text: root.settings.serverUrl
                }
                // Signed out, the service to sign in to can be chosen here.
                RowLayout {
                    visible: !root.signedIn
                    Layout.fillWidth: true
                    TextField {
                        id: serverField
                        objectName: "serverUrlField"
                        Layout.fillWidth: true
                        text: root.settings.serverUrl
                        placeholderText: "http://127.0.0.1:8080"
                        font.pixelSize: theme.body
                        inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                        onAccepted: root.settings.setServerUrl(text)
                    }
                    Button {
                        objectName: "useServerButton"
                        text: "Use"
                        enabled: !root.settings.busy && serverField.text.trim() !== ""
                                 && serverField.text.trim() !== root.settings.serverUrl
                        onClicked: root.settings.setServerUrl(serverField.text)
                    }
                }
                Text { text: "This device"; font.pixelSize: theme.caption; color: theme.secondary }
                Value { text: root.settings.deviceId; font.pixelSize: theme.caption; color: theme.secondary }
            }
            Note {
                visible: root.settings.loaded
                text: root.signedIn ? "To use another account or server, log out first."
                                    : "The next log-in goes to this server."
            }
            Button {
                objectName: "logOutButton"
                visible: root.settings.loaded && root.syncState.userEmail !== ""
                text: "Log Out"
                onClicked: root.syncState.logout()
            }

            Text {
                objectName: "settingsError"
                Layout.fillWidth: true
                Layout.topMargin: 8
                visible: text !== ""
                text: root.settings.error
                font.pixelSize: theme.caption
                color: theme.red
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            }
            Text {
                objectName: "settingsMessage"
                Layout.fillWidth: true
                visible: text !== "" && root.settings.error === ""
                text: root.settings.message
                font.pixelSize: theme.caption
                color: theme.green
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            }
        }
    }
    }
}
