#include "platform/pipewire/PipeWirePlatform.h"

#include "platform/hal/AudioHardwareImplementation.h"
#include "platform/pipewire/AudioApplications.h"
#include "platform/pipewire/PipeWireAudioHardware.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "platform/sim/privacy/StateWatcher.h"

namespace pipewire {

namespace {

class PipeWireSession final : public PlatformSession {
public:
    explicit PipeWireSession(std::shared_ptr<PipeWireAudioHardware> hardware)
        : hardware_(std::move(hardware)),
          applications_(AudioApplications::start()),
          privacyWatch_(sim::privacy::StateWatcher::make()) {
        // The privacy store is the same stand-in as on the simulated Mac, and
        // its changes (a request granted, another process's change) are
        // announced here as well.
        if (privacyWatch_) privacyWatch_->start();
    }
    ~PipeWireSession() override {
        applications_->stop();
        // Listeners may still be called on their queues; the hardware stays
        // installed until nothing reads it any more, and leaves with this.
        if (AudioHardwareImplementation::installed() == hardware_) AudioHardwareImplementation::install(nullptr);
    }
    // The cycles PipeWire runs for the program are its routes' IO blocks,
    // each stopped as its route comes down; there is no clock of our own.
    void stopRealTime() override {}
    std::string description() const override { return hardware_->serverDescription(); }
    // PipeWire lets any program of the user's session record what the others
    // play; the permission is the program's own stand-in store.
    std::string permissionSettings() const override {
        return "On PipeWire there are no System Settings for it: any program you run may record what the others "
               "play. Vantrel asks its own privacy store, the file " + sim::privacy::statePath().string() +
               ". To allow it, set \"audioCapture\" to \"granted\" there (to take it back, \"denied\"); "
               "Vantrel follows the change at once.";
    }

private:
    std::shared_ptr<PipeWireAudioHardware> hardware_;
    std::shared_ptr<AudioApplications> applications_;
    std::unique_ptr<sim::privacy::StateWatcher> privacyWatch_;
};

}  // namespace

std::unique_ptr<PlatformSession> startPlatform() {
    std::shared_ptr<PipeWireAudioHardware> hardware;
    try {
        hardware = PipeWireAudioHardware::connect();
    } catch (const PipeWireError& e) {
        throw PlatformError(e.what());
    }
    AudioHardwareImplementation::install(hardware);
    return std::make_unique<PipeWireSession>(std::move(hardware));
}

std::string environmentHelp() {
    return "  PIPEWIRE_REMOTE=NAME, PIPEWIRE_RUNTIME_DIR=FOLDER\n"
           "                  which PipeWire to use with --audio pipewire (by default\n"
           "                  pipewire-0 in XDG_RUNTIME_DIR)\n";
}

}  // namespace pipewire
