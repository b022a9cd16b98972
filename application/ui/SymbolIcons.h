#pragma once
// SymbolIcons: the symbols the popover names ("speaker.wave.2",
// "checkmark.circle.fill", ...) and the application icons the workspace
// names ("music", "browser", ...), mapped onto the program's own icon theme
// in the Qt resources. The symbols are monochrome and drawn through a
// control's icon.name, tinted with the palette; the application icons keep
// their colours. Main thread.

#include <QString>
#include <string_view>
#include <utility>
#include <vector>

namespace SymbolIcons {

/// The theme that holds the icons.
inline constexpr const char* kThemeName = "vantrel";

/// Makes the program's theme the one icon names are looked up in.
void install();

/// Every symbol the popover draws and its icon's name in the theme (the
/// file symbols/<name>.svg).
const std::vector<std::pair<std::string_view, std::string_view>>& table();

/// The theme icon for `symbol`; a symbol the table lacks is drawn as a
/// speaker, the generic output.
QString iconName(const QString& symbol);

/// The image of the application icon the workspace calls `icon`: one of the
/// program's own by that name, else the desktop's (AppIconProvider), which
/// falls back on the generic application; no name at all is the generic
/// application.
QString appIconSource(const QString& icon);
/// The resource path of the generic application's icon.
QString genericAppIconPath();
/// The application icons drawn, by the workspace's names.
const std::vector<std::string_view>& appIcons();

}  // namespace SymbolIcons
