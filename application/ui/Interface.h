#pragma once
// The program with its interface: a Qt application whose event loop serves
// the main run loop, with the tray status item and the panel. Called by
// Launch once the instance lock is held.

#include <string>
#include <vector>

namespace Interface {

int run(const std::vector<std::string>& arguments);

}  // namespace Interface
