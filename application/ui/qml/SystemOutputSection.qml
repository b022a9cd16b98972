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
        trailing: sectionView.section.multiStatus
        contentTopPadding: 6

        ColumnLayout {
            width: parent.width
            spacing: 8

            Label {
                Layout.fillWidth: true
                text: "Apps set to Follow System play on the selected devices."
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
                    Accessible.name: text
                    onClicked: sectionView.section.stopPlayback()
                }
                Button {
                    text: sectionView.section.primaryButton
                    highlighted: true
                    font.pixelSize: 11
                    enabled: sectionView.section.primaryEnabled
                    Accessible.name: text
                    onClicked: sectionView.section.apply()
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
