#pragma once
// The user's folders, following the XDG base directory rules. The program's
// "Application Support" folder is the XDG data folder.

#include <filesystem>

namespace Paths {

/// $HOME, or the home folder of the user's account entry.
std::filesystem::path home();
/// $XDG_DATA_HOME or ~/.local/share.
std::filesystem::path applicationSupport();
/// $XDG_CONFIG_HOME or ~/.config.
std::filesystem::path configuration();
/// $XDG_STATE_HOME or ~/.local/state.
std::filesystem::path state();

}  // namespace Paths
