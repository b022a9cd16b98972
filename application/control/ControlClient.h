#pragma once
// ControlClient: `vantrel ctl`, which drives the running program over its
// control bus (ControlBus) and prints what it answers: as lines for a
// person, or as JSON with --json. It starts nothing of the program's own —
// no window, no audio — and ends with 0 done, 1 refused, 2 usage (an
// ambiguous name included) or 3 when no Vantrel runs in this session.
//
// Runs on the thread that calls main(), with a Qt core application of its
// own for the bus.

#include <string>
#include <vector>

namespace ControlClient {

constexpr const char* kCommand = "ctl";

constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;
constexpr int kNotRunning = 3;

/// How long a call may take before `vantrel ctl` stops waiting.
constexpr int kCallTimeoutMilliseconds = 25000;

/// What a D-Bus error answer means for the person: the exit status and the
/// one line that says why. `stillRunning`: whether the program still owns
/// its name after the answer.
struct Failure {
    int status = kRefused;
    std::string line;
    bool operator==(const Failure&) const = default;
};
Failure failureOf(const std::string& errorName, const std::string& message, bool stillRunning);

/// Runs `vantrel ctl` with `arguments` (those after "ctl"); returns the
/// exit status.
int main(const std::vector<std::string>& arguments);

}  // namespace ControlClient
