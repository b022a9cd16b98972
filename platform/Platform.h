#pragma once
// The one seam between the program and what its platform contracts run on:
// the simulated Mac or the user's PipeWire, chosen once at start. The launch
// code starts a platform session and never learns which implementation it
// got; the implementation chosen installs its audio hardware and system
// services and starts them.
//
// Main thread. One session per process; it ends with the program.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class PlatformSession {
public:
    virtual ~PlatformSession() = default;
    /// Stops the platform's real-time work (IO cycles), so that nothing
    /// renders while the program takes its routes down.
    virtual void stopRealTime() = 0;
    /// What the program runs on and what the platform writes meanwhile, in
    /// words that follow "Running on " in the start line.
    virtual std::string description() const = 0;
    /// Where the person gives the System Audio Recording permission (or
    /// takes it back) on this platform, in a few sentences for the
    /// interface to show when no window of the platform's shows System
    /// Settings.
    virtual std::string permissionSettings() const = 0;
};

/// Why a platform could not start: one line, for the launch log.
class PlatformError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A start that waited for PipeWire was ended by SIGTERM, SIGINT or SIGHUP.
class PlatformStopped : public PlatformError {
public:
    using PlatformError::PlatformError;
};

/// No PipeWire answered while the start waited for it; what() says how to
/// go on.
class PipeWireUnanswered : public PlatformError {
public:
    using PlatformError::PlatformError;
};

namespace Platform {

/// How many times, a second apart, a program that is to run on PipeWire
/// tries to reach it while it does not answer before it gives up.
inline constexpr int kPipeWireAttempts = 30;

/// Told true as a start begins to wait for PipeWire, false as the wait ends.
using WaitObserver = std::function<void(bool waiting)>;

/// Installs and starts the platform for a run of the program with
/// `arguments` (the command line without the executable). Throws
/// PlatformError when it cannot start: PipeWireUnanswered when PipeWire
/// did not answer while it waited, PlatformStopped when a signal ended the
/// wait.
///
/// A start on PipeWire (however it was chosen) that finds no PipeWire
/// answering (its socket is not there, or no one listens on it: a start at
/// login may come before PipeWire's) waits for it, trying again each
/// second, and says so once. Any other failure ends the start at once.
std::unique_ptr<PlatformSession> start(const std::vector<std::string>& arguments,
                                       const WaitObserver& observer = {});

/// Whether the PipeWire of this session does not answer yet: no socket at
/// PIPEWIRE_REMOTE (else pipewire-0 in PIPEWIRE_RUNTIME_DIR, else in
/// XDG_RUNTIME_DIR), or no one listening on it. False where it answers, or
/// where no runtime folder is known (waiting does not change that).
bool pipeWireSilent();

/// What the command line says about the platform: the value of "--audio"
/// ("--audio X" or "--audio=X", the last one given) and whether a world is
/// named ("--world"). Throws PlatformError for an "--audio" value that names
/// no platform.
struct Arguments {
    std::optional<std::string> audio;
    bool world = false;
};
Arguments arguments(const std::vector<std::string>& arguments);

/// An option start() reads: its name, and whether a value goes with it
/// ("--audio X", or "--audio=X"; an option without a value has neither form).
struct Option {
    std::string name;
    bool takesValue = false;
};
/// Every option start() reads, whichever platform runs: the launch tells
/// them from arguments the program does not know.
std::vector<Option> options();

/// The command-line options start() reads, then the environment variables
/// the platform reads, as lines for the program's --help:
/// "  --option\n                  what it does\n"…
std::string optionsHelp();
std::string environmentHelp();

}  // namespace Platform
