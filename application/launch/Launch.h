#pragma once
// The program's entry point, shared by the executable's main() and the tests
// that exercise it in-process.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"

class MenuBarController;

namespace Launch {

constexpr const char* kPermissionProbeArgument = "--check-audio-capture-permission";
constexpr const char* kHelpArgument = "--help";
constexpr const char* kVersionArgument = "--version";
constexpr const char* kHeadlessArgument = "--headless";
constexpr const char* kNoSimulatorWindowArgument = "--no-simulator-window";

/// Runs the program with its interface once the lock is held; returns the
/// exit status.
using InterfaceRunner = std::function<int(const std::vector<std::string>& arguments)>;

/// What a command line asks the program to do: print usage() or
/// versionText() ("--help", "-h" or "--version" anywhere; the first one
/// given counts), answer the permission probe (the probe argument alone) or
/// run, headless when "--headless" is among the arguments. `unknown` holds
/// the arguments that are neither the program's options nor the platform's
/// (Platform::options()) or the value of one, in their order.
struct Request {
    enum class Action { help, version, permissionProbe, run };
    Action action = Action::run;
    bool headless = false;
    std::vector<std::string> unknown;
};
Request request(const std::vector<std::string>& arguments);

/// The one line that says which arguments a run ignores and where the
/// options are listed; control characters in them are written as \xNN.
std::string unknownArgumentsLine(const std::vector<std::string>& unknown);

/// Runs the program with `arguments` (without the executable path) and
/// returns the exit status. "--help" (or "-h") and "--version" anywhere
/// print usage() or versionText() to standard output and end at once, before
/// the lock or the platform; arguments the program does not know are
/// ignored, after one line that names them. The program runs with
/// `interface` unless "--headless" is given or there is no interface to run
/// (an interface with no display to show it on says so and runs headless);
/// headless with `headless`, or runHeadless() when that is empty.
int main(const std::vector<std::string>& arguments, const InterfaceRunner& interface = {},
         const InterfaceRunner& headless = {});

/// How a headless run serves its main run loop and what it serves beside
/// it. Left empty, the run loop serves itself and nothing else runs.
struct Headless {
    /// Serves RunLoop::main() until `stop` is called.
    std::function<void()> run;
    std::function<void()> stop;
    /// Given the menu-bar controller (which has no status item headless)
    /// once it is made; what it returns is released before the controller
    /// stops. The control bus is served so.
    std::function<std::shared_ptr<void>(const std::shared_ptr<MenuBarController>&)> serve;
};

/// Runs the program without an interface, once the lock is held, until
/// SIGTERM, SIGINT or SIGHUP (or the menu-bar controller's quit); returns
/// the exit status.
int runHeadless(const std::vector<std::string>& arguments, const Headless& headless = {});

/// Lets work still under way off the main thread (a log read, a permission
/// check) end, for at most `limit`, before the process takes its statics
/// down; when it does not end in time, says so in one "[quit] " line. Both
/// ways of running end with it.
void waitForWorkOffTheMainThread(std::chrono::milliseconds limit = std::chrono::seconds(5));

/// Asked, with the line that says so, when no PipeWire answered while the
/// start waited for it: true to wait again.
using AskToRetry = std::function<bool(const std::string& why)>;

/// Starts the platform for `arguments`; on failure logs why in one
/// "[launch] " line and returns nothing, with the status the program ends
/// with in `status` (when given): 0 when SIGTERM, SIGINT or SIGHUP ended a
/// wait for PipeWire (after "[quit] Vantrel terminated"), else 1. While it
/// waits for PipeWire, a second start is told so (waitingForPipeWirePath()).
std::unique_ptr<PlatformSession> startPlatform(const std::vector<std::string>& arguments,
                                               const AskToRetry& askToRetry = {}, int* status = nullptr);

/// There while the program that holds the lock waits for PipeWire.
std::string waitingForPipeWirePath();

/// What --help prints: how to call the program, its options (the platform's
/// included) and how it ends.
std::string usage();

/// The folder that holds the instance lock: "Vantrel" in Application Support.
std::string lockDirectory();

/// Where the running program listens for a second start: asked to open
/// again, it opens its panel and answers whether it is open.
std::string reopenSocketPath();
constexpr const char* kReopenedAnswer = "open\n";
constexpr const char* kNotReopenedAnswer = "closed\n";
/// How long a second start waits for the running program's answer.
constexpr int kReopenAnswerMilliseconds = 5000;
/// Asks the program listening at `path` to open its panel; true when it
/// answers that its panel is open. False when none listens, or it does not
/// answer in time.
bool requestReopen(const std::string& path = reopenSocketPath());

/// "Vantrel <short version> (<build>)", with "dev" and "0" for metadata
/// that is missing.
std::string versionText();
/// "[launch] " and versionText().
std::string versionLine();

}  // namespace Launch
