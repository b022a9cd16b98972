// Which platform the program runs on: "--audio simulated|pipewire" on the
// command line, else the AudioSystem setting, else the person's PipeWire
// for an installed program and the simulated Mac (the demo) for one run
// from a folder of its own. A world (--world) is the simulated Mac's, so it
// chooses that too unless --audio says otherwise, which is a contradiction
// and refused.

#include <optional>
#include <string_view>

#include "platform/Platform.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "platform/foundation/Installation.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/pipewire/PipeWirePlatform.h"
#include "platform/sim/SimulatedPlatform.h"

namespace {

constexpr const char* kSetting = "AudioSystem";
constexpr std::string_view kSimulated = "simulated";
constexpr std::string_view kPipeWire = "pipewire";

bool known(std::string_view choice) { return choice == kSimulated || choice == kPipeWire; }

// An installed program started at login may come before the person's
// PipeWire does. Rather than end at once, with no panel to come back to, it
// waits for PipeWire a while, trying again each second, and says so once.
std::unique_ptr<PlatformSession> startAwaitingPipeWire() {
    for (int attempt = 1;; ++attempt) {
        try {
            return pipewire::startPlatform();
        } catch (const PlatformError& e) {
            if (attempt == Platform::kPipeWireAttempts) {
                throw PlatformError(std::string(e.what()) + "; no PipeWire answered within " +
                                    std::to_string(Platform::kPipeWireAttempts) +
                                    " s. Start Vantrel again once PipeWire runs (or try the simulated Mac "
                                    "with --audio simulated)");
            }
            if (attempt == 1) {
                SystemLog::log(std::string("[launch] ") + e.what() + "; Vantrel waits up to " +
                               std::to_string(Platform::kPipeWireAttempts) + " s for PipeWire to start");
            }
        }
        DispatchSemaphore pause;
        pause.wait(std::chrono::seconds(1));
    }
}

}  // namespace

Platform::Arguments Platform::arguments(const std::vector<std::string>& arguments) {
    std::optional<std::string> chosen;
    bool world = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--world" || argument.starts_with("--world=")) world = true;
        if (argument.starts_with("--audio=")) {
            chosen = std::string(argument.substr(std::string_view("--audio=").size()));
        } else if (argument == "--audio") {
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

std::unique_ptr<PlatformSession> Platform::start(const std::vector<std::string>& arguments) {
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
        return pipewire::startPlatform();
    }
    if (!chosen && !world && Installation::running().installed()) return startAwaitingPipeWire();
    return sim::startPlatform(arguments);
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
           "                  installed program runs on PipeWire (waiting for it up\n"
           "                  to " + std::to_string(kPipeWireAttempts) + " s) and one in its build folder on the\n"
           "                  simulated Mac\n" +
           sim::optionsHelp();
}

std::string Platform::environmentHelp() { return sim::environmentHelp() + pipewire::environmentHelp(); }
