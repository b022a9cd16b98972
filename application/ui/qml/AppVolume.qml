// An application's volume and, when it is not in effect, why.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    property QtObject app

    implicitHeight: column.implicitHeight + 16
    radius: 8
    color: theme.chip

    ColumnLayout {
        id: column
        x: 8
        y: 8
        width: parent.width - 16
        spacing: 7

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Label {
                text: "App volume"
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: theme.foreground
            }
            Item {
                Layout.fillWidth: true
            }
            Slider {
                Layout.preferredWidth: 156
                from: 0
                to: 1
                value: app.volume
                // Qt's accessibility reads the range from properties of these names,
                // and a screen reader reads no tool tip: the help is the description.
                readonly property real minimumValue: from
                readonly property real maximumValue: to
                Accessible.name: app.volumeName
                Accessible.description: app.volumeHelp
                ToolTip.text: app.volumeHelp
                ToolTip.visible: hovered
                ToolTip.delay: 800
                onMoved: panel.setAppVolume(app.appId, value)
            }
            Label {
                Layout.preferredWidth: 32
                horizontalAlignment: Text.AlignRight
                text: app.volumePercent
                font.pixelSize: theme.captionSize
                color: theme.secondary
                Accessible.ignored: true
            }
        }

        RowLayout {
            Layout.fillWidth: true
            visible: app.notice !== ""
            spacing: 8

            Label {
                Layout.fillWidth: true
                text: app.notice
                font.pixelSize: theme.captionSize
                color: theme.secondary
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Button {
                visible: app.noticeButton !== ""
                text: app.noticeButton
                font.pixelSize: theme.captionSize
                Accessible.name: text
                onClicked: panel.authorize()
            }
        }
    }
}
