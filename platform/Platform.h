#pragma once
// The one seam between the program and what its platform contracts run on:
// the simulated Mac or the user's PipeWire, chosen once at start. The launch
// code starts a platform session and never learns which implementation it
// got; the implementation chosen installs its audio hardware and system
// services and starts them.
//
// Main thread. One session per process; it ends with the program.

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

namespace Platform {

/// How many times, a second apart, an installed program that was not told
/// what to run on tries to reach the person's PipeWire before it gives up.
inline constexpr int kPipeWireAttempts = 30;

/// Installs and starts the platform for a run of the program with
/// `arguments` (the command line without the executable). Throws
/// PlatformError when it cannot start.
std::unique_ptr<PlatformSession> start(const std::vector<std::string>& arguments);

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
