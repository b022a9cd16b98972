#pragma once
// The simulated Mac as the program's platform.

#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace sim {

/// Builds the world `arguments` name (--world FILE, else VANTREL_WORLD, else
/// the standard one), installs its hardware and starts it in real time.
/// Throws PlatformError when the world cannot be used.
std::unique_ptr<PlatformSession> startPlatform(const std::vector<std::string>& arguments);
/// The world file `arguments` name ("--world FILE" or "--world=FILE", the
/// last one given), else `fallback`. Throws PlatformError for a "--world"
/// without a path.
std::string worldPath(const std::vector<std::string>& arguments, std::string fallback);
/// The options startPlatform() reads ("--world").
std::vector<Platform::Option> options();
std::string optionsHelp();
std::string environmentHelp();

}  // namespace sim
