import QtQuick

// A small spinning progress indicator: eight dots fading round a circle.
Item {
    id: spinner
    property bool running: false
    property int side: 12
    property color tint: "white"

    implicitWidth: side
    implicitHeight: side

    Item {
        id: wheel
        anchors.fill: parent
        Repeater {
            model: 8
            Rectangle {
                required property int index
                width: spinner.side / 6
                height: width
                radius: width / 2
                color: spinner.tint
                opacity: 0.25 + 0.75 * index / 7
                x: spinner.side / 2 - width / 2 + (spinner.side / 2 - width / 2) * Math.cos(2 * Math.PI * index / 8)
                y: spinner.side / 2 - height / 2 + (spinner.side / 2 - height / 2) * Math.sin(2 * Math.PI * index / 8)
            }
        }
        RotationAnimator on rotation {
            running: spinner.running && spinner.visible && spinner.Window.visibility !== Window.Hidden
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
        }
    }
}
