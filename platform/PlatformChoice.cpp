// Which platform the program runs on: "--audio simulated|pipewire" on the
// command line, else the AudioSystem setting, else the person's PipeWire
// for an installed program and the simulated Mac (the demo) for one run
// from a folder of its own. A world (--world) is the simulated Mac's, so it
// chooses that too unless --audio says otherwise, which is a contradiction
// and refused.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/Platform.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "platform/dispatch/DispatchSourceSignal.h"
#include "platform/foundation/Installation.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/pipewire/PipeWirePlatform.h"
#include "platform/sim/SimulatedPlatform.h"

namespace {

constexpr const char* kSetting = "AudioSystem";
constexpr std::string_view kSimulated = "simulated";
constexpr std::string_view kPipeWire = "pipewire";

// Matches exactly: "PipeWire" and the empty text are refused.
bool known(std::string_view choice) { return choice == kSimulated || choice == kPipeWire; }

// Each second of the wait is a pause that SIGTERM, SIGINT or SIGHUP ends
// at once: the program is to end in order, as it would once running.
class StoppableWait {
public:
    StoppableWait() {
        for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
            auto source = DispatchSourceSignal::make(signalNumber, DispatchQueue::global());
            source->setEventHandler([this] {
                stopped_.store(true);
                pause_.signal();
            });
            source->resume();
            sources_.push_back(std::move(source));
        }
    }
    ~StoppableWait() {
        for (const auto& source : sources_) source->cancel();
        // Until the program's own handlers come, a signal ends it as it did
        // before the wait.
        for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) std::signal(signalNumber, SIG_DFL);
    }
    StoppableWait(const StoppableWait&) = delete;
    StoppableWait& operator=(const StoppableWait&) = delete;

    /// False when a signal came (before or during the second).
    bool pauseOneSecond() {
        if (!stopped_.load()) pause_.wait(std::chrono::seconds(1));
        return !stopped_.load();
    }

private:
    std::atomic<bool> stopped_{false};
    DispatchSemaphore pause_;
    std::vector<std::shared_ptr<DispatchSourceSignal>> sources_;
};

// A start at login may come before the person's PipeWire does. Rather than
// end at once, with no panel to come back to, it waits for PipeWire a
// while, trying again each second, and says so once; a failure that
// waiting cannot clear ends it at once.
std::unique_ptr<PlatformSession> startAwaitingPipeWire(const Platform::WaitObserver& observer) {
    std::optional<StoppableWait> wait;
    struct Told {
        const Platform::WaitObserver& observer;
        bool waiting = false;
        ~Told() {
            if (waiting && observer) observer(false);
        }
    } told{observer};
    for (int attempt = 1;; ++attempt) {
        try {
            return pipewire::startPlatform();
        } catch (const PlatformError& e) {
            if (!Platform::pipeWireSilent()) throw;
            if (attempt == Platform::kPipeWireAttempts) {
                throw PipeWireUnanswered(std::string(e.what()) + "; no PipeWire answered within " +
                                         std::to_string(Platform::kPipeWireAttempts) +
                                         " s. Start Vantrel again once PipeWire runs (or try the simulated Mac "
                                         "with --audio simulated)");
            }
            if (!wait) {
                SystemLog::log(std::string("[launch] ") + e.what() + "; Vantrel waits up to " +
                               std::to_string(Platform::kPipeWireAttempts) + " s for PipeWire to start");
                wait.emplace();
                told.waiting = true;
                if (observer) observer(true);
            }
        }
        if (!wait->pauseOneSecond()) throw PlatformStopped("Stopped while waiting for PipeWire");
    }
}

}  // namespace

// Checks each --audio as it is met, so "--audio x --audio pipewire" throws although the last value
// is good.
Platform::Arguments Platform::arguments(const std::vector<std::string>& arguments) {
    std::optional<std::string> chosen;
    bool world = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--world" || argument.starts_with("--world=")) world = true;
        if (argument.starts_with("--audio=")) {
            chosen = std::string(argument.substr(std::string_view("--audio=").size()));
        } else if (argument == "--audio") {
            // Takes the next argument as the value whatever it looks like, so "--audio --world" is
            // refused for the value "--world". With nothing after it the value is empty, which
            // known() refuses.
            chosen = i + 1 < arguments.size() ? arguments[++i] : std::string();
        } else {
            continue;
        }
        if (!known(*chosen)) {
            throw PlatformError("--audio takes \"simulated\" or \"pipewire\", not \"" + *chosen + "\"");
        }
    }
    return {chosen, world};
}

std::unique_ptr<PlatformSession> Platform::start(const std::vector<std::string>& arguments, const WaitObserver& observer) {
    auto [chosen, world] = Platform::arguments(arguments);
    if (!chosen && !world) {
        auto& defaults = UserDefaults::standard();
        if (const auto value = defaults.object(kSetting)) {
            const auto* text = value->string();
            if (!text || !known(*text)) {
                throw PlatformError(std::string("The setting ") + kSetting + " in " + defaults.path().string() +
                                    " takes \"simulated\" or \"pipewire\", not " +
                                    (text ? "\"" + *text + "\"" : std::string("a value of another kind")));
            }
            chosen = *text;
        }
    }
    if (chosen == kPipeWire) {
        if (world) throw PlatformError("--world describes a simulated Mac and does not go with --audio pipewire");
        return startAwaitingPipeWire(observer);
    }
    if (!chosen && !world && Installation::running().installed()) return startAwaitingPipeWire(observer);
    return sim::startPlatform(arguments);
}

bool Platform::pipeWireSilent() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    std::filesystem::path socketPath = remote && *remote ? remote : "pipewire-0";
    if (!socketPath.is_absolute()) {
        std::filesystem::path folder;
        for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
            if (const char* value = std::getenv(variable); value && *value) {
                folder = value;
                break;
            }
        }
        if (folder.empty()) return false;
        socketPath = folder / socketPath;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answered = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    const int error = errno;
    close(fd);
    return !answered && (error == ENOENT || error == ECONNREFUSED);
}

std::vector<Platform::Option> Platform::options() {
    auto all = sim::options();
    all.insert(all.begin(), {"--audio", true});
    return all;
}

std::string Platform::optionsHelp() {
    return "  --audio simulated|pipewire, --audio=simulated|pipewire\n"
           "                  run on the simulated Mac or on the user's PipeWire;\n"
           "                  without it the setting AudioSystem decides, else an\n"
           "                  installed program runs on PipeWire and one in its\n"
           "                  build folder on the simulated Mac; on PipeWire it waits\n"
           "                  up to " + std::to_string(kPipeWireAttempts) + " s for PipeWire to answer\n" +
           sim::optionsHelp();
}

// Lists the variables of both platforms, whichever one would be chosen.
std::string Platform::environmentHelp() { return sim::environmentHelp() + pipewire::environmentHelp(); }
