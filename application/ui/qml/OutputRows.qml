// The devices, one `rowDelegate` each; the virtual ones behind their own
// group.
import QtQuick
import QtQuick.Layouts

ColumnLayout {
    property QtObject rows
    property QtObject virtualRows
    property Component rowDelegate

    spacing: 5

    Repeater {
        model: rows
        delegate: rowDelegate
    }

    Disclosure {
        Layout.fillWidth: true
        visible: virtualRows.count > 0
        title: "Virtual outputs"

        ColumnLayout {
            width: parent.width
            spacing: 5

            Repeater {
                model: virtualRows
                delegate: rowDelegate
            }
        }
    }
}
