// A part of a column that opens and closes by its height: animated when a
// tap opened or closed it and motion is not reduced, at once otherwise.
import QtQuick
import QtQuick.Layouts

Item {
    property bool open
    // The height it takes when open.
    property real openHeight

    Layout.fillWidth: true
    Layout.preferredHeight: open ? openHeight : 0
    visible: Layout.preferredHeight > 0
    clip: true

    Behavior on Layout.preferredHeight {
        enabled: panel.animatesExpansion
        NumberAnimation {
            duration: 150
            easing.type: Easing.InOutQuad
        }
    }
}
