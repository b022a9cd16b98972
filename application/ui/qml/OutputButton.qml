// The one button of the output lists: a mark, the device's symbol, its name
// and what it is to the app. Its accessible description carries the mark's
// meaning; its tool tip, the help text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

AbstractButton {
    id: control

    property string title
    property string symbolIcon
    property string markIcon
    property bool accent: false
    property string subtitle
    property bool subtitleAccent: false
    property string accessibleValue
    property string help

    hoverEnabled: true
    font.pixelSize: 12
    font.weight: Font.Medium
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: accessibleValue
    ToolTip.text: help
    ToolTip.visible: hovered && help !== ""
    ToolTip.delay: 800

    contentItem: RowLayout {
        spacing: 6

        Symbol {
            Layout.preferredWidth: 14
            size: 14
            name: control.markIcon
            color: control.accent ? theme.accent : theme.secondary
        }
        Symbol {
            Layout.preferredWidth: 15
            size: 11
            name: control.symbolIcon
            color: control.accent ? theme.accent : theme.secondary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1

            Label {
                Layout.fillWidth: true
                text: control.title
                font: control.font
                color: theme.foreground
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            Label {
                visible: control.subtitle !== ""
                text: control.subtitle
                font.pixelSize: 10
                font.weight: Font.Medium
                color: control.subtitleAccent ? theme.accent : theme.secondary
            }
        }
    }
    background: Item {}
}
