#pragma once
// DisplayProbe: which of Qt's platforms can show the interface here, found
// before the QApplication exists.
//
// Qt left to itself meets a DISPLAY that names no reachable X server (a
// stale one in a remote shell, say) with warnings of its own and then
// aborts the process, or falls back to drawing offscreen while the program
// says it shows its interface. So the program connects first: to the X
// server (libxcb, as Qt's xcb platform does) and to the Wayland compositor's
// socket, and hands Qt only platforms that answered. When none did, the
// reason is one line and the program runs headless.
//
// Main thread, before QApplication; reads the environment.

#include <optional>
#include <string>

namespace DisplayProbe {

struct Choice {
    /// What QT_QPA_PLATFORM is to hold ("wayland;xcb", "xcb", or what the
    /// person set, less the display servers that did not answer); empty
    /// when nothing can show the interface.
    std::string platforms;
    /// Why nothing can, when nothing can: "DISPLAY and WAYLAND_DISPLAY are
    /// unset", "no X server can be reached at DISPLAY=:3", … joined by "; ".
    std::string problem;
};

/// A QT_QPA_PLATFORM set by the person is kept, without its entries that
/// cannot show anything: an xcb or Wayland one whose server does not
/// answer, a platform Qt does not have (a mistyped name), a framebuffer
/// that cannot be opened. Otherwise Wayland (where Qt's Wayland platform is
/// installed) and X, as far as they answer.
Choice choose();
/// As choose(), with Qt's platform plugins looked for in `platformsFolder`.
Choice choose(const std::string& platformsFolder);

/// Where Qt's platform plugins are installed.
std::string platformsFolder();

/// Nothing when an X server takes a connection at `display`, else why not.
std::optional<std::string> xProblem(const std::string& display);
/// Nothing when a Wayland compositor listens at `display` (a socket path,
/// relative to XDG_RUNTIME_DIR unless absolute), else why not.
std::optional<std::string> waylandProblem(const std::string& display);

}  // namespace DisplayProbe
