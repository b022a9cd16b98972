// One device's volume in the system output section.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    property QtObject row
    property QtObject section

    implicitHeight: layout.implicitHeight + 8

    RowLayout {
        id: layout
        x: 7
        y: 4
        width: parent.width - 14
        spacing: 8

        Symbol {
            size: 12
            name: row.icon
            color: theme.secondary
        }
        Label {
            Layout.fillWidth: true
            text: row.name
            font.pixelSize: 12
            font.weight: Font.Medium
            color: theme.foreground
            maximumLineCount: 1
            elide: Text.ElideMiddle
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item {
            Layout.minimumWidth: 6
        }
        Label {
            visible: !row.hasVolume
            text: "Controlled by device"
            font.pixelSize: theme.captionSize
            color: theme.secondary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Slider {
            visible: row.hasVolume
            Layout.preferredWidth: 116
            from: 0
            to: 1
            value: row.volume
            // Qt's accessibility reads the range from properties of these names,
            // and a screen reader reads no tool tip: the help is the description.
            readonly property real minimumValue: from
            readonly property real maximumValue: to
            Accessible.name: row.volumeName
            Accessible.description: row.volumeHelp
            ToolTip.text: row.volumeHelp
            ToolTip.visible: hovered
            ToolTip.delay: 800
            onMoved: section.setVolume(row.rowId, value)
        }
        Label {
            visible: row.hasVolume
            Layout.preferredWidth: 32
            horizontalAlignment: Text.AlignRight
            text: row.volumePercent
            font.pixelSize: theme.captionSize
            color: theme.secondary
            Accessible.ignored: true
        }
    }
}
