#pragma once
// The simulated privacy store's state: one small JSON file that every process
// of the user shares, so that a permission-check child process sees what its
// parent sees. It lives in $XDG_STATE_HOME/vantrel-sim/privacy-store.json:
//
//   { "audioCapture": "granted" | "denied" | "undetermined",
//     "answerToRequest": "grant" | "deny",
//     "preflightResult": <number, optional: overrides the preflight answer>,
//     "requests": <number, optional: how often the program asked> }
//
// A missing file is the state of a fresh system: undetermined, and a request
// is granted. A file that exists but cannot be read or does not say one of
// the above is not guessed at: the reading names what is wrong with it.
//
// This code is built into the store's library as well as into the program,
// so it holds no state of its own and reaches nothing of the program's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace sim::privacy {

struct State {
    std::string audioCapture = "undetermined";
    bool grantOnRequest = true;
    std::optional<int> preflightResult;
    /// Every request counts, also one the store answers without asking.
    int requests = 0;
};

/// Posted to the program's registrations when the state may have changed.
constexpr const char* kChangeNotification = "com.apple.tcc.access.changed";

/// What the state file says, or what is wrong with it (then `state` is the
/// fresh system's and must not be acted on).
struct Reading {
    State state;
    std::optional<std::string> problem;
};

std::filesystem::path statePath();
/// The bytes of the file at `path`: nothing for a missing file, and nothing
/// with `error` set for one that cannot be read.
std::optional<std::string> readText(const std::filesystem::path& path, std::error_code& error);
/// The state that the text of a state file describes.
Reading parse(std::string_view text);
/// Reads the state file; a missing file reads as a fresh system.
Reading read();
/// Replaces the state file atomically; false when it could not be written.
/// Announcing the change is the caller's business.
bool write(const State& state);

}  // namespace sim::privacy
