#pragma once
// AppActivation: bringing the application to the front, "ignoring other
// applications". Without a user interface there is nothing to bring
// forward; the interface installs what activation means for it. Main thread
// only.

#include <functional>

namespace AppActivation {

void activateIgnoringOtherApps();
/// Installs what activation does and returns what it replaces (empty: nothing).
std::function<void()> setAction(std::function<void()> action);

}  // namespace AppActivation
