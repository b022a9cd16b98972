#pragma once
// What activating the program does on the desktop: its windows that are
// shown come forward and take the focus, minimized ones come back first
// (a minimized window stays visible to Qt, but not to the person).
//
// Main thread only.

class QWindow;

namespace WindowActivation {

/// Brings every shown top-level window but `except` forward.
void bringForward(const QWindow* except = nullptr);
/// Brings `window` back from being minimized, raises it and asks for the focus.
void bringForward(QWindow& window);

}  // namespace WindowActivation
