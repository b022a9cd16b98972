#pragma once
// AppDelegate: what the program does as it starts and ends. For now the
// program runs headless (Launch), and this holds the start-up step that must
// come before anything else touches audio: repairing what a crash left in
// the audio system.

#include "platform/foundation/UserDefaults.h"

class AppDelegate {
public:
    /// Removes multi-output devices an earlier run left behind, returning
    /// the system output to where it was; logs what it removed and every
    /// problem, and never stops the start.
    static void recoverAfterCrash(UserDefaults& defaults);
};
