import QtQuick

// One of the app's symbols, tinted in one colour, in a square of `side` points.
Item {
    id: icon
    property string symbol
    property color tint: "black"
    property int side: 16

    implicitWidth: side
    implicitHeight: side
    width: side
    height: side

    Image {
        anchors.fill: parent
        sourceSize: Qt.size(icon.side * 2, icon.side * 2)
        fillMode: Image.PreserveAspectFit
        smooth: true
        source: icon.symbol === "" ? "" : "image://symbol/" + icon.symbol + "/" + String(icon.tint).substring(1)
    }
}
