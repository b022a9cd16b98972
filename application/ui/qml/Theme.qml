// The popover's palette: each colour's light and dark value.
import QtQuick

QtObject {
    property bool dark: false

    readonly property color foreground: dark ? "#ECF5FC" : "#193149"
    readonly property color background: dark ? "#111D2C" : "#F0F5FA"
    readonly property color accent: dark ? "#7BCBED" : "#1A6291"
    readonly property color separator: dark ? "#32485D" : "#D7E3ED"
    readonly property color secondary: dark ? "#B1C4D6" : "#4D637A"
    readonly property color chip: dark ? "#213A51" : "#E4F0FA"
    readonly property color row: dark ? "#152333" : "#F2F6FA"
    readonly property color card: dark ? "#19293A" : "#FCFEFF"

    // The font the program carries, loaded before any view.
    readonly property string fontFamily: "Inter"

    // Text sizes of the desktop's caption and callout styles.
    readonly property int captionSize: 10
    readonly property int calloutSize: 12
}
