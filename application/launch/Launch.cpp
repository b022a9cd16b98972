#include "application/launch/Launch.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "VantrelAudio/CapturePermission.h"
#include "application/launch/AppDelegate.h"
#include "application/launch/AppInfo.h"
#include "application/launch/InstanceLock.h"
#include "application/menubar/MenuBarController.h"
#include "application/updates/UpdateManager.h"
#include "platform/Platform.h"
#include "platform/dispatch/BackgroundWork.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSourceSignal.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileContents.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"

namespace Launch {

namespace {

// Headless there is no status item: no button, no popover, no icon.
class NoStatusItem : public MenuBarController::StatusItem {
public:
    bool hasButton() const override { return false; }
    void updateIcon(AudioPlaybackState, bool, bool) override {}
    void stopIcon() override {}
    bool reduceMotion() const override { return false; }
    bool isPopoverShown() const override { return false; }
    void showPopover(const MenuBarController::PopoverContent&, bool) override {}
    void closePopover() override {}
    bool popoverIsWindow() const override { return false; }
    bool showsPlayback() const override { return false; }
};

}  // namespace

// Headless, the platform installs its audio hardware, the routing
// controller routes every app as its saved choices say, the updater checks
// for updates and logs what it finds, and the main run loop serves events
// until SIGTERM, SIGINT or SIGHUP asks it to end. The menu-bar controller
// runs without a status item, so that what is served beside (the control
// bus) acts as the panel would.
int runHeadless(const std::vector<std::string>& arguments, const Headless& headless) {
    RunLoop::setMain(RunLoop::makeRealTime());
    int status = 1;
    const auto platform = startPlatform(arguments, {}, &status);
    if (!platform) return status;
    // Before anything else touches audio: a crash may have left the system
    // output on a multi-output device of ours.
    AppDelegate::recoverAfterCrash(UserDefaults::standard());
    // Checks for updates now and daily; a found one is logged and left for
    // the person to install.
    UpdateManager::shared();

    const auto stop = headless.stop ? headless.stop : [] { RunLoop::main().stop(); };
    const auto sources = AppDelegate::quitOnSignals(stop);

    SystemLog::log(versionLine());
    SystemLog::log("[launch] Running on " + platform->description() + "; stop it with Ctrl-C or SIGTERM");
    const auto menuBar = MenuBarController::make(std::make_shared<NoStatusItem>(), stop);
    auto served = headless.serve ? headless.serve(menuBar) : nullptr;
    if (headless.run) {
        headless.run();
    } else {
        RunLoop::main().run();
    }
    served.reset();
    if (const auto updates = UpdateManager::sharedIfMade()) updates->cancel();
    platform->stopRealTime();
    menuBar->stopAll();
    AppDelegate::saveSettingsBeforeQuit(UserDefaults::standard());
    waitForWorkOffTheMainThread();
    SystemLog::log("[quit] Vantrel terminated");
    return 0;
}

void waitForWorkOffTheMainThread(std::chrono::milliseconds limit) {
    if (BackgroundWork::waitUntilIdle(limit)) return;
    const auto count = limit.count();
    const std::string within = count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
    SystemLog::log("[quit] Work off the main thread did not end within " + within +
                   "; Vantrel ends without waiting for it");
}

std::unique_ptr<PlatformSession> startPlatform(const std::vector<std::string>& arguments, const AskToRetry& askToRetry,
                                               int* status) {
    if (status) *status = 1;
    // What a second start reads to say that this one waits.
    const auto waiting = [](bool now) {
        if (now) {
            FileContents::replaceAtomically(waitingForPipeWirePath(), std::to_string(getpid()) + "\n");
        } else {
            unlink(waitingForPipeWirePath().c_str());
        }
    };
    for (;;) {
        try {
            return Platform::start(arguments, waiting);
        } catch (const PlatformStopped&) {
            SystemLog::log("[quit] Vantrel terminated");
            if (status) *status = 0;
            return nullptr;
        } catch (const PipeWireUnanswered& e) {
            SystemLog::log(std::string("[launch] ") + e.what());
            if (!askToRetry || !askToRetry(e.what())) return nullptr;
        } catch (const PlatformError& e) {
            SystemLog::log(std::string("[launch] ") + e.what());
            return nullptr;
        }
    }
}

std::string waitingForPipeWirePath() { return lockDirectory() + "/waiting-for-pipewire"; }

std::string lockDirectory() {
    return (Paths::applicationSupport() / "Vantrel").string();
}

std::string reopenSocketPath() { return lockDirectory() + "/reopen"; }

bool requestReopen(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool open = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        send(fd, "reopen\n", 7, MSG_NOSIGNAL) == 7) {
        // A program still starting answers once its event loop runs.
        pollfd answer{fd, POLLIN, 0};
        char text[16] = {};
        if (poll(&answer, 1, kReopenAnswerMilliseconds) == 1) {
            const auto size = recv(fd, text, sizeof text - 1, 0);
            open = size > 0 && std::string_view(text, static_cast<std::size_t>(size)) == kReopenedAnswer;
        }
    }
    close(fd);
    return open;
}

std::string versionText() {
    return "Vantrel " + AppInfo::string("CFBundleShortVersionString").value_or("dev") + " (" +
           AppInfo::string("CFBundleVersion").value_or("0") + ")";
}

std::string versionLine() { return "[launch] " + versionText(); }

std::string usage() {
    const auto name = AppInfo::string("CFBundleExecutable").value_or("vantrel");
    return "Usage: " + name + " [OPTION]...\n"
           "       " + name + " ctl COMMAND...   (drives the running program; " + name + " ctl --help)\n"
           "Sends each application's sound to the output devices saved for it, with a\n"
           "volume of its own, and keeps doing so as devices and applications come and\n"
           "go. Runs until Ctrl-C, SIGTERM or SIGHUP.\n"
           "\n"
           "Options:\n" +
           Platform::optionsHelp() +
           "  " + kPermissionProbeArgument + "\n"
           "                  given alone: print nothing, and exit with 20, 21 or 22\n"
           "                  when the System Audio Recording permission is\n"
           "                  authorized, denied or unknown\n"
           "  " + kHeadlessArgument + "      run without the tray and the panel (the default\n"
           "                  where there is no display)\n"
           "  " + kNoSimulatorWindowArgument + "\n"
           "                  with the interface, leave the simulated Mac's own window\n"
           "                  closed\n"
           "  -h, " + kHelpArgument + "      print this text and exit\n"
           "  " + kVersionArgument + "       print the version and exit\n"
           "Other arguments are ignored, after one line that names them.\n"
           "\n"
           "Environment:\n" +
           Platform::environmentHelp();
}

// The arguments that are no option of the program's or the platform's, nor
// the value of one. An option's value is taken as the platform takes it:
// the next argument, whatever it looks like.
std::vector<std::string> unknownArguments(const std::vector<std::string>& arguments) {
    const std::string_view flags[] = {kPermissionProbeArgument, kHelpArgument, "-h", kVersionArgument,
                                      kHeadlessArgument, kNoSimulatorWindowArgument};
    const auto options = Platform::options();
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (std::find(std::begin(flags), std::end(flags), argument) != std::end(flags)) continue;
        const auto option = std::find_if(options.begin(), options.end(), [&](const Platform::Option& o) {
            return argument == o.name || (o.takesValue && argument.starts_with(o.name + "="));
        });
        if (option == options.end()) {
            unknown.emplace_back(argument);
        } else if (option->takesValue && argument == option->name) {
            ++i;
        }
    }
    return unknown;
}

Request request(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == kHelpArgument || argument == "-h") return {Request::Action::help, false, {}};
        if (argument == kVersionArgument) return {Request::Action::version, false, {}};
    }
    if (arguments == std::vector<std::string>{kPermissionProbeArgument}) {
        return {Request::Action::permissionProbe, false, {}};
    }
    return {Request::Action::run,
            std::find(arguments.begin(), arguments.end(), kHeadlessArgument) != arguments.end(),
            unknownArguments(arguments)};
}

std::string unknownArgumentsLine(const std::vector<std::string>& unknown) {
    std::string listed;
    for (const auto& argument : unknown) {
        if (!listed.empty()) listed += ", ";
        listed += '"';
        for (const char c : argument) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7f) {
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                listed += escaped;
            } else {
                if (c == '"' || c == '\\') listed += '\\';
                listed += c;
            }
        }
        listed += '"';
    }
    return std::string("[launch] Unknown argument") + (unknown.size() == 1 ? " " : "s ") + listed +
           " ignored; " + kHelpArgument + " lists the options";
}

int main(const std::vector<std::string>& arguments, const InterfaceRunner& interface,
         const InterfaceRunner& headless) {
    const auto asked = request(arguments);
    if (asked.action == Request::Action::help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    if (asked.action == Request::Action::version) {
        std::printf("%s\n", versionText().c_str());
        return 0;
    }
    if (asked.action == Request::Action::permissionProbe) {
        // The answer is the exit status alone. What the store has to say (a
        // missing library, a state file it cannot use) the running program
        // logs itself, once, from its own look at the store; the probe runs
        // again and again and would repeat it into the program's log.
        const SystemLog::Silence silence;
        return 20 + CapturePermission::position(CapturePermission::status());
    }

    if (!asked.unknown.empty()) SystemLog::log(unknownArgumentsLine(asked.unknown));
    try {
        if (!InstanceLock::acquire(std::nullopt, lockDirectory())) {
            std::error_code ec;
            if (std::filesystem::exists(waitingForPipeWirePath(), ec)) {
                SystemLog::log("[launch] Vantrel is starting and waiting for PipeWire; its panel opens once "
                               "PipeWire answers");
                return 0;
            }
            SystemLog::log("[launch] Another Vantrel process owns the system output");
            // As opening a running application again does: its panel opens.
            if (requestReopen()) SystemLog::log("[launch] Its panel is open now");
            return 0;
        }
    } catch (const std::system_error& e) {
        SystemLog::log(std::string("[launch] Could not lock the system output: ") + e.what());
        return 1;
    }
    // Left by a program that ended as it waited; the lock is this one's now.
    unlink(waitingForPipeWirePath().c_str());
    if (asked.headless || !interface) return headless ? headless(arguments) : runHeadless(arguments);
    return interface(arguments);
}

}  // namespace Launch
