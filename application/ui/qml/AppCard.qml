// One application's card: its header row, and when expanded its volume and
// the outputs to choose from.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: card

    property QtObject app
    readonly property bool expanded: panel.expandedApp === app.appId

    implicitHeight: column.implicitHeight
    radius: 13
    color: theme.card

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 0

        AbstractButton {
            Layout.fillWidth: true
            padding: 9
            Accessible.role: Accessible.Button
            Accessible.name: card.app.name
            Accessible.description: card.expanded ? "Expanded" : "Collapsed"
            onClicked: panel.toggleApp(card.app.appId)

            contentItem: RowLayout {
                id: headerRow
                spacing: 9

                Rectangle {
                    Layout.preferredWidth: 28
                    Layout.preferredHeight: 28
                    radius: 8
                    color: theme.chip
                    Accessible.ignored: true

                    Image {
                        anchors.fill: parent
                        anchors.margins: 3
                        visible: card.app.iconSource !== ""
                        source: card.app.iconSource
                        sourceSize.width: 44
                        sourceSize.height: 44
                        fillMode: Image.PreserveAspectFit
                    }
                    Symbol {
                        anchors.centerIn: parent
                        visible: card.app.iconSource === ""
                        name: panel.symbol("app")
                        color: theme.accent
                    }
                }

                Label {
                    text: card.app.name
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: theme.foreground
                    maximumLineCount: 1
                    elide: Text.ElideRight
                    // The destination keeps its width first (up to 174); the
                    // name gets what the row has left.
                    Layout.maximumWidth: Math.max(0, headerRow.width - 28 - 6 - 4 * headerRow.spacing
                                                  - (playingMark.visible ? playingMark.width + headerRow.spacing : 0)
                                                  - Math.min(destination.implicitWidth, 174) - chevron.width)
                }

                Symbol {
                    id: playingMark
                    visible: card.app.playing
                    size: 12
                    name: panel.symbol("waveform")
                    color: theme.accent
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "Playing"
                }

                Item {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 6
                }

                Label {
                    id: destination
                    Layout.maximumWidth: 174
                    text: card.app.destination
                    font.pixelSize: theme.captionSize
                    color: theme.secondary
                    maximumLineCount: 1
                    elide: Text.ElideMiddle
                    horizontalAlignment: Text.AlignRight
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                Symbol {
                    id: chevron
                    size: 9
                    name: panel.symbol(card.expanded ? "chevron.up" : "chevron.down")
                    color: theme.secondary
                    Accessible.ignored: true
                }
            }
            background: Item {}
        }

        Reveal {
            id: details
            open: card.expanded
            openHeight: detailsColumn.implicitHeight + 9

            ColumnLayout {
                id: detailsColumn
                x: 9
                width: parent.width - 18
                spacing: 8

                AppVolume {
                    Layout.fillWidth: true
                    app: card.app
                }

                SectionTitle {
                    Layout.leftMargin: 7
                    Layout.rightMargin: 7
                    text: "Output devices"
                }

                OutputList {
                    Layout.fillWidth: true
                    app: card.app
                }
            }
        }
    }

    // The border over the card's edge; it takes no clicks.
    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: "transparent"
        border.width: 1
        border.color: card.expanded ? Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.35) : theme.separator
    }
}
