// A symbol of the program's icon theme, tinted.
import QtQuick
import QtQuick.Controls.impl

IconImage {
    property int size: 16

    sourceSize.width: size
    sourceSize.height: size
    fillMode: Image.PreserveAspectFit
}
