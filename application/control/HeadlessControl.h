#pragma once
// HeadlessControl: the program without its interface, with the control bus
// served beside it. Qt's core event loop serves the main run loop (as it
// does with the interface), so that the bus's calls reach the main thread.

#include <string>
#include <vector>

namespace HeadlessControl {

/// Launch::runHeadless() with a Qt core application, its event loop and
/// the control bus; returns the exit status.
int run(const std::vector<std::string>& arguments);

}  // namespace HeadlessControl
