// An application's outputs: "Follow System", its status, the device rows,
// and the virtual outputs it does not use behind their own group.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    property QtObject app

    spacing: 5

    OutputButton {
        Layout.fillWidth: true
        leftPadding: 7
        rightPadding: 7
        topPadding: 5
        bottomPadding: 5
        title: "Follow System"
        symbolIcon: panel.symbol("arrow.turn.down.right")
        markIcon: app.followMarkIcon
        accent: app.followsSystem
        accessibleValue: app.followValue
        help: "Follow System"
        onClicked: panel.followSystem(app.appId)
    }

    Label {
        Layout.fillWidth: true
        Layout.leftMargin: 7
        Layout.rightMargin: 7
        visible: app.status !== ""
        text: app.status
        font.pixelSize: theme.captionSize
        color: theme.secondary
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Repeater {
        model: app.outputs
        delegate: DeviceRow {
            required property QtObject item
            Layout.fillWidth: true
            output: item
            appId: app.appId
        }
    }

    Disclosure {
        Layout.fillWidth: true
        padding: 6
        visible: app.virtualOutputs.count > 0
        title: "Virtual outputs"

        ColumnLayout {
            width: parent.width
            spacing: 5

            Repeater {
                model: app.virtualOutputs
                delegate: DeviceRow {
                    required property QtObject item
                    Layout.fillWidth: true
                    output: item
                    appId: app.appId
                }
            }
        }
    }
}
