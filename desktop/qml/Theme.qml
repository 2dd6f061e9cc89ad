import QtQuick

// Colours and type sizes of the views, in points. The surfaces and texts follow the desktop's
// palette (light or dark, and changes of it while the app runs); the state colours take the
// variant that reads well on that surface.
QtObject {
    id: theme
    property SystemPalette palette: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property bool dark: palette.window.hslLightness < 0.5

    readonly property color blue: dark ? "#0A84FF" : "#007AFF"
    readonly property color green: dark ? "#30D158" : "#248A3D"
    readonly property color yellow: dark ? "#FFD60A" : "#B58900"
    readonly property color red: dark ? "#FF453A" : "#D70015"
    readonly property color gray: dark ? "#98989D" : "#6E6E73"
    readonly property color accent: blue
    readonly property color label: palette.windowText
    readonly property color secondary: Qt.tint(palette.windowText, Qt.rgba(palette.window.r, palette.window.g, palette.window.b, 0.4))
    readonly property color separator: Qt.tint(palette.window, Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.15))
    readonly property color background: palette.window
    readonly property color hover: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.07)
    readonly property color pressed: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.12)
    readonly property color focusRing: palette.highlight

    readonly property int title2: 17
    readonly property int title3: 15
    readonly property int headline: 13
    readonly property int body: 13
    readonly property int caption: 10
    readonly property int caption2: 10
}
