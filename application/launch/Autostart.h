#pragma once
// Autostart: "Start at Login". The setting is one file, the desktop's
// autostart entry for the program, $XDG_CONFIG_HOME/autostart/
// app.qoval.vantrel.desktop (~/.config when XDG_CONFIG_HOME is unset), which
// the desktop session starts when the person logs in.
//
//  - It is on while that file is there, starts something (an Exec in its
//    [Desktop Entry] group) and does not switch itself off (Hidden=true,
//    or the X-GNOME-Autostart-enabled=false a desktop's own startup
//    settings write). An entry that cannot be read (a link to nowhere, a
//    file the person may not read), is empty or has no Exec is off:
//    nothing would start from it.
//  - Turning it on where an entry that is on is there changes nothing: one
//    the person wrote keeps its own command line. Their entry that
//    switches itself off loses only the line(s) that do so; anything else
//    gets ours, which starts the executable given (TryExec names it too,
//    so that a program removed since is not started). Either is written
//    in one step (a temporary file renamed into place): an entry that is a
//    link is replaced as a link, and the file it leads to is not written.
//  - Turning it off removes that file (a link: the link only): the person
//    unticked the setting the file is. Nothing else in the folder is
//    touched.
//
// A change that fails is said in one "[autostart] " line, and its reason is
// returned for the caller to show (the panel's note, a control request's
// answer); so is a change that is made. Main thread or any: a little file
// work, on the caller's thread.

#include <filesystem>
#include <optional>
#include <string>

namespace Autostart {

inline constexpr const char* kEntryName = "app.qoval.vantrel.desktop";

/// $XDG_CONFIG_HOME/autostart/app.qoval.vantrel.desktop.
std::filesystem::path entryPath();

/// Whether the program starts at login (see above).
bool isEnabled();

/// Turns "Start at Login" on (with an entry that starts `executable`) or
/// off. Nothing when it now is as asked; else the one line that says why
/// it is not ("Start at Login could not be turned on: cannot write …: …").
std::optional<std::string> setEnabled(bool enabled, const std::filesystem::path& executable);

/// The entry written for `executable`.
std::string entryText(const std::filesystem::path& executable);

/// `executable` as a desktop entry's Exec value: quoted where it holds a
/// character the Exec rules reserve, a % written twice, and escaped for a
/// string value.
std::string execValue(const std::filesystem::path& executable);

}  // namespace Autostart
