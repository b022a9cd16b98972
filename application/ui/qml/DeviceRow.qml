// One output in an application's card.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    property QtObject output
    property string appId

    implicitHeight: row.implicitHeight + 12
    radius: 8
    color: output.inUse ? theme.chip : theme.row

    RowLayout {
        id: row
        x: 7
        y: 6
        width: parent.width - 14
        spacing: 7

        OutputButton {
            Layout.fillWidth: true
            title: output.name
            symbolIcon: output.icon
            markIcon: output.markIcon
            accent: output.accent
            subtitle: output.subtitle
            subtitleAccent: output.subtitleAccent
            accessibleValue: output.accessibleValue
            help: output.helpText
            onClicked: panel.select(appId, output.outputId)
        }

        Label {
            visible: output.offline
            text: "Offline"
            font.pixelSize: theme.captionSize
            color: theme.secondary
            Accessible.ignored: true
        }
    }
}
