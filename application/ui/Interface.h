#pragma once
// The program with its interface: a Qt application whose event loop serves
// the main run loop, with the tray status item and the panel. Called by
// Launch once the instance lock is held.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace Interface {

/// Opens the platform's own window beside the interface (the simulated
/// Mac's), or gives nothing when the platform has none. Called on the main
/// thread once the platform runs.
using PlatformWindow = std::function<std::unique_ptr<QWidget>()>;

/// Runs the interface; `platformWindow` is shown too unless the arguments
/// hold "--no-simulator-window".
int run(const std::vector<std::string>& arguments, const PlatformWindow& platformWindow = {});

}  // namespace Interface
