#pragma once
// What the simulated privacy store's library finds in the program at run
// time, by name, the way a system library reaches the system's services: two
// C functions, exported by every executable that links the simulated Mac.
// Only C strings cross, so the library needs none of the program's types and
// keeps no copy of its notification centre or log. A process without them
// still gets answers; it just hears no announcement, and the library's
// complaints go to standard error.

extern "C" {

/// The store has replaced its state file: announce
/// "com.apple.tcc.access.changed" to this process's registrations (once,
/// even when the process's own watch of the file sees the same change).
using VantrelPrivacyStoreChangedFunction = void (*)();
/// One complete line for the system log.
using VantrelPrivacyStoreLogFunction = void (*)(const char* line);

void vantrel_privacy_store_changed();
void vantrel_privacy_store_log(const char* line);

}

namespace sim::privacy {

constexpr const char* kChangedSymbol = "vantrel_privacy_store_changed";
constexpr const char* kLogSymbol = "vantrel_privacy_store_log";

}  // namespace sim::privacy
