#pragma once
// The simulated privacy store's state: one small JSON file that every process
// of the user shares, so that a permission-check child process sees what its
// parent sees. It lives in $XDG_STATE_HOME/vantrel-sim/privacy-store.json:
//
//   { "audioCapture": "granted" | "denied" | "undetermined",
//     "answerToRequest": "grant" | "deny",
//     "preflightResult": <number, optional: overrides the preflight answer> }
//
// A missing or unreadable file is the state of a fresh system: undetermined,
// and a request is granted.

#include <filesystem>
#include <optional>
#include <string>

namespace sim::privacy {

struct State {
    std::string audioCapture = "undetermined";
    bool grantOnRequest = true;
    std::optional<int> preflightResult;
};

/// Posted whenever the state is written.
constexpr const char* kChangeNotification = "com.apple.tcc.access.changed";

std::filesystem::path statePath();
State read();
/// Replaces the state file atomically and posts kChangeNotification (to the
/// registrations of this process); false when it could not be written.
bool write(const State& state);

}  // namespace sim::privacy
