import QtQuick

// Swings its content's opacity between 1.0 and 0.4, 0.8 seconds each way, while isAnimating;
// fully opaque otherwise.
Item {
    id: pulse
    property bool isAnimating: false
    readonly property bool pulsing: swing.running
    // No animation ticks while the popover is closed.
    readonly property bool shown: Window.window !== null && Window.visibility !== Window.Hidden

    opacity: 1.0

    SequentialAnimation {
        id: swing
        running: pulse.isAnimating && pulse.shown
        loops: Animation.Infinite
        NumberAnimation { target: pulse; property: "opacity"; to: 0.4; duration: 800; easing.type: Easing.InOutQuad }
        NumberAnimation { target: pulse; property: "opacity"; to: 1.0; duration: 800; easing.type: Easing.InOutQuad }
    }
    NumberAnimation {
        id: settle
        target: pulse; property: "opacity"; to: 1.0; duration: 350; easing.type: Easing.InOutQuad
    }
    onPulsingChanged: if (!pulsing) settle.restart()
}
