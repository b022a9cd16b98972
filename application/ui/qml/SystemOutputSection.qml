// The system output section: every device's volume, and playing the system
// output on several devices together.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: sectionView

    property QtObject section

    spacing: 8

    Label {
        text: "Device volume"
        font.pixelSize: theme.captionSize
        font.weight: Font.DemiBold
        color: theme.secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Label {
        visible: sectionView.section.empty
        text: "No connected output devices"
        font.pixelSize: theme.captionSize
        color: theme.secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    OutputRows {
        Layout.fillWidth: true
        rows: sectionView.section.rows
        virtualRows: sectionView.section.virtualRows
        rowDelegate: VolumeRow {
            required property QtObject item
            Layout.fillWidth: true
            row: item
            section: sectionView.section
        }
    }

    Disclosure {
        Layout.fillWidth: true
        title: "System playback on multiple devices"
        titleColor: theme.foreground
        trailing: sectionView.section.multiStatus
        contentTopPadding: 6

        ColumnLayout {
            width: parent.width
            spacing: 8

            Label {
                Layout.fillWidth: true
                text: "Apps set to Follow System play on the selected devices."
                font.pixelSize: theme.captionSize
                color: theme.secondary
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            OutputRows {
                Layout.fillWidth: true
                rows: sectionView.section.rows
                virtualRows: sectionView.section.virtualRows
                rowDelegate: PlaybackChoice {
                    required property QtObject item
                    Layout.fillWidth: true
                    row: item
                    section: sectionView.section
                }
            }

            RowLayout {
                spacing: 8

                Button {
                    visible: sectionView.section.stopButton !== ""
                    text: sectionView.section.stopButton
                    font.pixelSize: 11
                    // Small, as the prominent one beside it.
                    Layout.preferredHeight: primaryButton.implicitHeight
                    leftPadding: 10
                    rightPadding: 10
                    Accessible.name: text
                    onClicked: sectionView.section.stopPlayback()
                }
                // The prominent one: filled with the accent, faded while
                // it would change nothing.
                Button {
                    id: primaryButton
                    text: sectionView.section.primaryButton
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    enabled: sectionView.section.primaryEnabled
                    opacity: enabled ? 1 : 0.45
                    topPadding: 3
                    bottomPadding: 3
                    leftPadding: 10
                    rightPadding: 10
                    Accessible.name: text
                    onClicked: sectionView.section.apply()

                    contentItem: Text {
                        text: primaryButton.text
                        font: primaryButton.font
                        color: theme.background
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        Accessible.ignored: true
                    }
                    background: Rectangle {
                        implicitHeight: 22
                        radius: 5
                        color: primaryButton.down ? Qt.darker(theme.accent, 1.2) : theme.accent
                    }
                }
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        visible: sectionView.section.message !== ""
        spacing: 6

        Symbol {
            Layout.alignment: Qt.AlignTop
            size: 12
            name: panel.symbol("exclamationmark.circle")
            color: theme.secondary
        }
        Label {
            Layout.fillWidth: true
            text: sectionView.section.message
            font.pixelSize: theme.captionSize
            color: theme.secondary
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
