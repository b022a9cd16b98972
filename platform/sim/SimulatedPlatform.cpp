// The simulated Mac as the program's platform: a world (--world FILE, else
// VANTREL_WORLD, else the standard one) built into simulated hardware that
// plays in real time, and the system's running applications and process
// table filled from it; its privacy store is watched for changes made by
// other processes, and its audio system keeps its lasting state in the
// world's state file (by default the user's).

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/sim/SimulatedPlatform.h"
#include "platform/hal/AudioHardwareImplementation.h"
#include "platform/sim/World.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "platform/sim/privacy/StateWatcher.h"

namespace {

class SimulatedSession final : public PlatformSession {
public:
    SimulatedSession(std::shared_ptr<sim::SimulatedAudioHardware> hardware, std::string description)
        : hardware_(std::move(hardware)),
          privacyWatch_(sim::privacy::StateWatcher::make()),
          description_(std::move(description)) {
        // Another process may change the permission while the program runs.
        if (privacyWatch_) privacyWatch_->start();
    }
    void stopRealTime() override { hardware_->stopRealTimeClock(); }
    std::string description() const override { return description_; }
    std::string permissionSettings() const override {
        return "The simulated Mac's System Settings are in its window \"Simulated Mac\", under \"System Settings: "
               "Privacy\". Its privacy store keeps the answer in " + sim::privacy::statePath().string() + ".";
    }

private:
    std::shared_ptr<sim::SimulatedAudioHardware> hardware_;
    std::unique_ptr<sim::privacy::StateWatcher> privacyWatch_;
    const std::string description_;
};

// Paths as the user can find them again from anywhere.
std::string shown(const std::filesystem::path& path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    return (error ? path : absolute.lexically_normal()).string();
}

}  // namespace

std::string sim::worldPath(const std::vector<std::string>& arguments, std::string fallback) {
    std::string worldPath = std::move(fallback);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument.starts_with("--world=")) {
            worldPath = argument.substr(std::string_view("--world=").size());
        } else if (argument == "--world") {
            if (i + 1 == arguments.size()) throw PlatformError("--world needs the path of a world file");
            worldPath = arguments[++i];
        } else {
            continue;
        }
        if (worldPath.empty()) throw PlatformError("--world needs the path of a world file");
    }
    return worldPath;
}

std::unique_ptr<PlatformSession> sim::startPlatform(const std::vector<std::string>& arguments) {
    const char* fromEnvironment = std::getenv("VANTREL_WORLD");
    const auto worldPath = sim::worldPath(arguments, fromEnvironment ? fromEnvironment : "");
    sim::World world;
    try {
        world = worldPath.empty() ? sim::World::standard() : sim::World::load(worldPath);
    } catch (const sim::WorldError& e) {
        throw PlatformError(std::string("Could not load the simulated audio world: ") + e.what());
    }
    // The audio system outlives the program, as the real one does.
    if (!world.audioState) world.audioState.emplace();
    if (const char* folder = std::getenv("VANTREL_RECORD_TO"); folder && folder[0] != '\0') {
        world.recordTo = folder;
    }
    auto hardware = world.build();
    // A recording target that could not be used has said so already.
    const auto description =
        (worldPath.empty() ? std::string("the simulated Mac's standard world")
                           : "the simulated Mac's world " + shown(worldPath)) +
        (world.recordTo && hardware->isRecording() ? ", recordings in " + shown(*world.recordTo)
                                                    : std::string(", no recordings"));
    hardware->setRecordLimit(0);  // what devices played is looked at by tests only
    AudioHardwareImplementation::install(hardware);
    world.populateSystem();
    hardware->startRealTimeClock();
    return std::make_unique<SimulatedSession>(std::move(hardware), description);
}

std::vector<Platform::Option> sim::options() { return {{"--world", true}}; }

std::string sim::optionsHelp() {
    return "  --world FILE, --world=FILE\n"
           "                  run the simulated Mac on the world FILE describes instead\n"
           "                  of the standard world\n";
}

std::string sim::environmentHelp() {
    return "  VANTREL_WORLD=FILE\n"
           "                  the world to run on when --world is not given\n"
           "  VANTREL_RECORD_TO=FOLDER\n"
           "                  write what each simulated device plays into FOLDER\n"
           "  VANTREL_PRIVACY_STORE=LIBRARY\n"
           "                  the privacy store's library, instead of the one beside\n"
           "                  the program\n";
}
