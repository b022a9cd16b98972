#pragma once
// Relaunch: starts the freshly installed program in place of this process.

#include <filesystem>

namespace Relaunch {

/// Replaces this process with `executable`, given the arguments this process
/// was started with (the instance lock closes with the old image, so the new
/// one takes it). Returns only when that fails, after one log line.
void replaceProcess(const std::filesystem::path& executable);

}  // namespace Relaunch
