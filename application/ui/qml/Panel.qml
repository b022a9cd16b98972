// The popover's root view: the header, the application list and the system
// output section, each list in its own scroll area. Everything shown comes
// from `panel` (the C++ model); this file only lays it out.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Control {
    id: root

    // Measured heights of the padded lists; the scroll areas share the
    // height limit between them by these.
    property real contentHeight: 150
    property real deviceContentHeight: 130

    width: panel.width
    height: implicitHeight
    padding: 0
    font.family: theme.fontFamily
    font.pixelSize: 13

    Theme {
        id: theme
        dark: panel.dark
    }

    palette.window: theme.background
    palette.windowText: theme.foreground
    palette.text: theme.foreground
    palette.buttonText: theme.foreground
    palette.button: theme.chip
    palette.base: theme.card
    palette.highlight: theme.accent
    palette.highlightedText: theme.background
    palette.mid: theme.separator
    palette.dark: theme.secondary
    palette.light: theme.card
    palette.toolTipBase: theme.card
    palette.toolTipText: theme.foreground

    background: Rectangle {
        color: theme.background
    }

    contentItem: ColumnLayout {
        spacing: 0

        PanelHeader {
            Layout.fillWidth: true
        }

        // While a choice is kept in memory only: the settings file could
        // not be written; and when "Start at Login" could not be changed.
        RowLayout {
            id: unsaved
            // The height it takes in the column, margins included, which
            // comes out of the lists' height limit.
            readonly property real room: visible ? implicitHeight + Layout.topMargin + Layout.bottomMargin : 0
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            visible: notice.text !== ""
            spacing: 6

            Symbol {
                Layout.alignment: Qt.AlignTop
                size: 12
                name: panel.symbol("exclamationmark.circle")
                color: theme.foreground
            }
            Label {
                id: notice
                Layout.fillWidth: true
                text: [panel.unsavedNotice, panel.startAtLoginNote].filter(function(line) { return line !== "" }).join("\n")
                font.pixelSize: theme.captionSize
                color: theme.foreground
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        ScrollView {
            id: appScroll
            Layout.fillWidth: true
            Layout.preferredHeight: panel.appListHeight(root.contentHeight, root.deviceContentHeight, unsaved.room)
            contentWidth: availableWidth
            clip: true
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            // Never needed, as the content takes the width; on, its unseen
            // bar would take the clicks along the lower edge.
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            Item {
                width: appScroll.availableWidth
                implicitHeight: appList.implicitHeight + 24

                AppList {
                    id: appList
                    x: 14
                    y: 12
                    width: parent.width - 28
                }
            }
        }

        Binding {
            target: root
            property: "contentHeight"
            value: appList.implicitHeight + 24
            when: appList.implicitHeight > 0
            restoreMode: Binding.RestoreNone
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: theme.separator
        }

        ScrollView {
            id: systemScroll
            Layout.fillWidth: true
            Layout.preferredHeight: panel.systemListHeight(root.deviceContentHeight)
            contentWidth: availableWidth
            clip: true
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            visible: panel.system !== null

            Item {
                width: systemScroll.availableWidth
                implicitHeight: systemSection.implicitHeight + 20

                SystemOutputSection {
                    id: systemSection
                    x: 14
                    y: 10
                    width: parent.width - 28
                    section: panel.system
                }
            }
        }

        Binding {
            target: root
            property: "deviceContentHeight"
            value: systemSection.implicitHeight + 20
            when: systemSection.implicitHeight > 0
            restoreMode: Binding.RestoreNone
        }
    }

    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.WindowShortcut
        onActivated: panel.quit()
    }
}
