// The header: the program's mark and name, the system output, and the
// options.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    implicitHeight: row.implicitHeight + 22

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 11
        anchors.bottomMargin: 11
        spacing: 10

        Rectangle {
            Layout.preferredWidth: 34
            Layout.preferredHeight: 34
            radius: 10
            color: theme.chip
            Accessible.ignored: true

            Symbol {
                anchors.centerIn: parent
                size: 20
                source: "qrc:/menubar/VantrelMenuTemplate.svg"
                color: theme.accent
            }
        }

        ColumnLayout {
            spacing: 3
            Layout.fillWidth: true

            Label {
                text: "Vantrel"
                font.pixelSize: 17
                font.weight: Font.DemiBold
                color: theme.foreground
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                Layout.fillWidth: true
                text: panel.systemName
                font.pixelSize: theme.captionSize
                color: theme.secondary
                elide: Text.ElideMiddle
                maximumLineCount: 1
                Accessible.role: Accessible.StaticText
                Accessible.name: panel.systemNameAccessible
            }
        }

        Item {
            Layout.minimumWidth: 8
            Layout.fillWidth: true
        }

        RowLayout {
            spacing: 8

            Button {
                visible: panel.updateText !== ""
                flat: true
                text: panel.updateText
                font.pixelSize: theme.captionSize
                font.weight: Font.Medium
                palette.buttonText: theme.secondary
                Accessible.name: text
                onClicked: panel.checkForUpdates()
            }

            ToolButton {
                id: options
                icon.name: panel.symbol("ellipsis.circle")
                icon.width: 16
                icon.height: 16
                icon.color: theme.secondary
                Accessible.name: "Vantrel options"
                onClicked: menu.popup(options, 0, options.height)

                Menu {
                    id: menu

                    MenuItem {
                        text: "Check for Updates…"
                        Accessible.name: text
                        onTriggered: panel.checkForUpdates()
                    }
                    MenuItem {
                        text: "Start at Login"
                        checkable: true
                        checked: panel.startsAtLogin
                        Accessible.name: text
                        // The model reads the setting again and says so
                        // even when nothing changed, so the tick shows what
                        // is, also after a change that failed.
                        onToggled: panel.setStartsAtLogin(checked)
                    }
                    MenuSeparator {}
                    // Ctrl+Q itself is the root view's shortcut; the item
                    // only shows it.
                    MenuItem {
                        id: quitItem
                        text: "Quit Vantrel"
                        Accessible.name: text
                        onTriggered: panel.quit()

                        contentItem: RowLayout {
                            spacing: 24

                            Label {
                                Layout.fillWidth: true
                                text: quitItem.text
                                color: quitItem.highlighted ? quitItem.palette.highlightedText : quitItem.palette.windowText
                            }
                            Label {
                                text: "Ctrl+Q"
                                color: quitItem.highlighted ? quitItem.palette.highlightedText : theme.secondary
                            }
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: theme.separator
    }
}
