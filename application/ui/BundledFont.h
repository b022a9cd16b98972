#pragma once
// BundledFont: the typeface the program carries in its resources, so that
// the panel's text looks the same on every desktop and renders the same
// pixels in the screenshot tests. install() adds its faces to Qt's font
// database once; the panel's QML names the family.
//
// Main thread only, after the Qt application object exists.

#include <QString>

namespace BundledFont {

inline constexpr const char* kFamily = "Inter";

/// Loads the faces on the first call. Returns whether the family is
/// available; a face that cannot be loaded is said in one log line, and the
/// text falls back to the desktop's font.
bool install();

}  // namespace BundledFont
