#pragma once
// BundledFont: the typeface the program carries in its resources, so that
// the panel's text looks the same on every desktop and renders the same
// pixels in the screenshot tests. install() adds its faces to Qt's font
// database once and makes the family the application's font, so that the
// panel's popups (menus, tool tips) use it too; the panel's QML names it as
// well.
//
// Main thread only, after the Qt application object exists.

#include <QString>

namespace BundledFont {

inline constexpr const char* kFamily = "Inter";

/// Loads the faces on the first call. Returns whether the family is
/// available; a face that cannot be loaded is said in one log line, and the
/// text falls back to the desktop's font (the application's font is then
/// left as it was).
bool install();

}  // namespace BundledFont
