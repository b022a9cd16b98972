#pragma once
// The user's PipeWire as the program's platform.

#include <memory>

#include "platform/Platform.h"

namespace pipewire {

/// Connects to PipeWire and installs its audio hardware. Throws
/// PlatformError, in one line, when PipeWire is not reachable.
std::unique_ptr<PlatformSession> startPlatform();
std::string environmentHelp();

}  // namespace pipewire
