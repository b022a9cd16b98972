// The applications: the playing ones, then the others behind "Other apps".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    spacing: 8

    SectionTitle {
        visible: panel.playingApps.count > 0
        text: "Playing apps"
    }

    Repeater {
        model: panel.playingApps
        delegate: AppCard {
            required property QtObject item
            Layout.fillWidth: true
            app: item
        }
    }

    Label {
        visible: panel.playingApps.count === 0
        topPadding: 6
        bottomPadding: 6
        text: "No apps are playing"
        font.pixelSize: theme.calloutSize
        color: theme.secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    AbstractButton {
        id: otherButton
        visible: panel.otherApps.count > 0
        Layout.fillWidth: true
        topPadding: 6
        bottomPadding: 6
        Accessible.role: Accessible.Button
        Accessible.name: "Other apps"
        Accessible.description: panel.otherExpanded ? "Expanded" : "Collapsed"
        onClicked: panel.toggleOther()

        contentItem: RowLayout {
            spacing: 6

            Symbol {
                Layout.preferredWidth: 11
                size: 9
                name: panel.symbol(panel.otherExpanded ? "chevron.down" : "chevron.right")
                color: theme.secondary
            }
            SectionTitle {
                text: "Other apps"
            }
            Item {
                Layout.fillWidth: true
            }
            Label {
                text: panel.otherCount
                font.pixelSize: theme.captionSize
                color: theme.secondary
            }
        }
        background: Item {}
    }

    // The other apps' cards open and close like a card.
    Reveal {
        objectName: "otherAppCards"
        open: panel.otherExpanded
        openHeight: otherCards.implicitHeight

        ColumnLayout {
            id: otherCards
            width: parent.width
            spacing: 8

            Repeater {
                model: panel.otherApps
                delegate: AppCard {
                    required property QtObject item
                    Layout.fillWidth: true
                    app: item
                }
            }
        }
    }
}
