// The popover's root view. The application cards, output rows and system
// output section are drawn over the controller's models; until then the
// panel offers the program's own actions.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Pane {
    id: root
    width: panel.width
    padding: 12

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 8

        Label {
            text: "Vantrel"
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Button {
            text: "Check for Updates…"
            Accessible.name: text
            onClicked: panel.checkForUpdates()
        }
        Button {
            text: "Quit Vantrel"
            Accessible.name: text
            onClicked: panel.quit()
        }
    }
}
