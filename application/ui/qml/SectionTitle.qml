import QtQuick
import QtQuick.Controls

Label {
    font.pixelSize: theme.captionSize
    font.weight: Font.DemiBold
    color: theme.secondary
}
