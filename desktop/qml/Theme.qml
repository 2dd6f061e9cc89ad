import QtQuick

// Colours and type sizes of the views, in points.
QtObject {
    readonly property color blue: "#007AFF"
    readonly property color green: "#34C759"
    readonly property color yellow: "#FFCC00"
    readonly property color red: "#FF3B30"
    readonly property color gray: "#8E8E93"
    readonly property color accent: "#007AFF"
    readonly property color label: "#1D1D1F"
    readonly property color secondary: "#6E6E73"
    readonly property color separator: "#D8D8DC"
    readonly property color background: "#F6F6F7"

    readonly property int title2: 17
    readonly property int title3: 15
    readonly property int headline: 13
    readonly property int body: 13
    readonly property int caption: 10
    readonly property int caption2: 10
}
