// A device ticked, or not, for playing together.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

CheckBox {
    id: choice

    property QtObject row
    property QtObject section

    checked: row.checked
    text: row.name
    font.pixelSize: 12
    Accessible.name: row.name
    Accessible.description: row.accessibleValue
    onToggled: section.setChecked(row.rowId, checked)

    contentItem: RowLayout {
        spacing: 6

        Item {
            Layout.preferredWidth: choice.indicator ? choice.indicator.width + 2 : 0
        }
        Symbol {
            size: 12
            name: choice.row.icon
            color: theme.secondary
        }
        Label {
            Layout.fillWidth: true
            text: choice.text
            font: choice.font
            color: theme.foreground
            elide: Text.ElideRight
        }
    }
}
