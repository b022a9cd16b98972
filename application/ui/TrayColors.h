#pragma once
// TrayColors: the colours an XEmbed tray tells its icons to draw in. A tray
// manager may set _NET_SYSTEM_TRAY_COLORS on the window that owns its
// selection (_NET_SYSTEM_TRAY_S<screen>): twelve cardinals, red, green and
// blue from 0 to 65535 of its foreground, error, warning and success
// colours. Only the foreground is read. A tray that sets nothing, or a
// desktop that is not X, says nothing.
//
// Main thread; opens a connection of its own to the X server.

#include <QColor>
#include <optional>
#include <string>

namespace TrayColors {

/// The foreground of the tray on the X display `display`, when its tray
/// manager says.
std::optional<QColor> foreground(const std::string& display);
/// The same for the display the program shows on, when it shows on X.
std::optional<QColor> foregroundHere();

}  // namespace TrayColors
