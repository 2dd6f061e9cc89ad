import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The sign-in form. Each showing starts empty with the focus in Email, "Advanced" open and the
// server the daemon uses; only while the daemon has named none does it offer the local
// development server. The field follows the daemon's answers until the user edits it.
ColumnLayout {
    id: login
    required property var syncState
    signal dismissed()

    readonly property string defaultServerURL: "http://127.0.0.1:8080"
    property string email: ""
    property string password: ""
    property string serverURL: syncState.serverURL !== "" ? syncState.serverURL : defaultServerURL
    property bool showAdvanced: true
    property bool isLoading: false
    property bool hasError: false
    property string errorMessage: ""
    property int requestToken: 0
    readonly property bool canLogIn: email !== "" && password !== "" && !isLoading

    function performLogin() {
        if (!canLogIn)
            return
        isLoading = true
        hasError = false
        errorMessage = ""
        requestToken = syncState.requestLogin(email, password, serverURL)
    }

    spacing: 16
    Theme { id: theme }
    Component.onCompleted: emailField.forceActiveFocus()

    Connections {
        target: login.syncState
        function onLoginFinished(token, ok, error) {
            if (token !== login.requestToken)
                return
            login.isLoading = false
            if (ok) {
                login.dismissed()
            } else {
                login.errorMessage = error
                login.hasError = true
            }
        }
    }

    // Return anywhere in the form presses "Log In" while it is enabled.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: login.canLogIn
        onActivated: login.performLogin()
    }

    // Title row
    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Layout.topMargin: 12
        spacing: 8
        AbstractButton {
            id: backButton
            objectName: "backButton"
            implicitWidth: 20
            implicitHeight: 20
            focusPolicy: Qt.StrongFocus
            Accessible.name: "Back"
            contentItem: SymbolIcon { symbol: "chevron.left"; tint: theme.accent; side: 14 }
            background: Rectangle {
                radius: 4
                color: "transparent"
                border.width: backButton.visualFocus ? 2 : 0
                border.color: theme.focusRing
            }
            Keys.onSpacePressed: clicked()
            onClicked: login.dismissed()
        }
        Text { text: "Log In"; font.pixelSize: theme.headline; font.bold: true; color: theme.label }
        Item { Layout.fillWidth: true }
    }

    // The form
    ColumnLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Layout.bottomMargin: 16
        spacing: 12

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Text { text: "Email"; font.pixelSize: theme.caption; color: theme.secondary }
            TextField {
                id: emailField
                objectName: "emailField"
                Layout.fillWidth: true
                placeholderText: "you@example.com"
                text: login.email
                onTextChanged: login.email = text
                enabled: !login.isLoading
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                font.pixelSize: theme.body
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Text { text: "Password"; font.pixelSize: theme.caption; color: theme.secondary }
            TextField {
                objectName: "passwordField"
                Layout.fillWidth: true
                placeholderText: "Password"
                echoMode: TextInput.Password
                text: login.password
                onTextChanged: login.password = text
                enabled: !login.isLoading
                font.pixelSize: theme.body
            }
        }

        // "Advanced", a disclosure group
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            AbstractButton {
                id: advancedToggle
                objectName: "advancedToggle"
                Layout.fillWidth: true
                implicitHeight: 18
                text: "Advanced"
                focusPolicy: Qt.StrongFocus
                background: Rectangle {
                    radius: 4
                    color: "transparent"
                    border.width: advancedToggle.visualFocus ? 2 : 0
                    border.color: theme.focusRing
                }
                onClicked: login.showAdvanced = !login.showAdvanced
                contentItem: RowLayout {
                    spacing: 4
                    SymbolIcon {
                        symbol: "chevron.left"
                        tint: theme.secondary
                        side: 9
                        rotation: login.showAdvanced ? -90 : 180
                    }
                    Text { text: "Advanced"; font.pixelSize: theme.caption; color: theme.secondary }
                    Item { Layout.fillWidth: true }
                }
            }
            ColumnLayout {
                objectName: "advancedContent"
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 4
                visible: login.showAdvanced
                Text { text: "Server URL"; font.pixelSize: theme.caption; color: theme.secondary }
                TextField {
                    objectName: "serverField"
                    Layout.fillWidth: true
                    placeholderText: login.defaultServerURL
                    text: login.serverURL
                    // An edit replaces the binding to the daemon's server with the typed text;
                    // a change that comes from that binding leaves it in place.
                    onTextChanged: if (text !== login.serverURL) login.serverURL = text
                    enabled: !login.isLoading
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                    font.pixelSize: theme.caption
                    palette.base: theme.palette.base
                    palette.text: theme.palette.text
                }
                Text {
                    Layout.fillWidth: true
                    text: "Use " + login.defaultServerURL + " for local development"
                    font.pixelSize: theme.caption2
                    color: theme.secondary
                    elide: Text.ElideRight
                }
            }
        }

        RowLayout {
            objectName: "errorRow"
            Layout.fillWidth: true
            visible: login.hasError
            spacing: 4
            SymbolIcon { symbol: "exclamationmark.triangle.fill"; tint: theme.red; side: 12; Layout.alignment: Qt.AlignTop }
            Text {
                objectName: "loginError"
                Layout.fillWidth: true
                text: login.errorMessage
                font.pixelSize: theme.caption
                color: theme.red
                wrapMode: Text.Wrap
            }
        }

        Button {
            id: loginButton
            objectName: "loginButton"
            Layout.fillWidth: true
            enabled: login.canLogIn
            text: login.isLoading ? "Logging in..." : "Log In"
            onClicked: login.performLogin()
            background: Rectangle {
                radius: 5
                color: theme.accent
                opacity: loginButton.enabled ? (loginButton.down ? 0.8 : 1.0) : 0.45
                border.width: loginButton.visualFocus ? 2 : 0
                border.color: theme.label
            }
            contentItem: Item {
                implicitHeight: label.implicitHeight + 12
                Row {
                    anchors.centerIn: parent
                    spacing: 4
                    Spinner {
                        objectName: "loginSpinner"
                        visible: login.isLoading
                        running: login.isLoading
                        side: 12
                        tint: "white"
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        id: label
                        text: loginButton.text
                        font.pixelSize: theme.body
                        color: "white"
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
        }
    }
}
