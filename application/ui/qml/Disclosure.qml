// A disclosure group: a title that opens and closes its content. Closed
// whenever the popover opens.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Control {
    id: group

    property string title
    property string trailing
    // The title's colour; the trailing status is always secondary.
    property color titleColor: theme.secondary
    property bool open: false
    property real contentTopPadding: 4
    default property alias content: holder.data

    contentItem: ColumnLayout {
        spacing: 0

        AbstractButton {
            Layout.fillWidth: true
            Accessible.role: Accessible.Button
            Accessible.name: group.title
            Accessible.description: group.open ? "Expanded" : "Collapsed"
            onClicked: group.open = !group.open

            contentItem: RowLayout {
                spacing: 6

                Symbol {
                    Layout.preferredWidth: 11
                    size: 9
                    name: panel.symbol(group.open ? "chevron.down" : "chevron.right")
                    color: theme.secondary
                }
                Label {
                    text: group.title
                    font.pixelSize: theme.captionSize
                    color: group.titleColor
                }
                Item {
                    Layout.fillWidth: true
                }
                Label {
                    visible: group.trailing !== ""
                    text: group.trailing
                    font.pixelSize: theme.captionSize
                    color: theme.secondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            background: Item {}
        }

        Item {
            id: holder
            Layout.fillWidth: true
            Layout.topMargin: group.contentTopPadding
            visible: group.open
            implicitHeight: childrenRect.height
        }
    }
}
