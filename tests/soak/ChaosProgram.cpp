// The chaos soak as a program of its own, for a driver that kills it with
// SIGKILL and starts it again.
//
//   vantrel_chaos_program SEED HALT_EVENT HALT_CALL
//
// It starts as Vantrel does — the simulated Mac's standard world on the
// user's audio system state file, the user's settings, crash recovery, then
// the menu-bar controller — but on a virtual-time main loop that the chaos
// engine (ChaosEngine.h) drives with the events of SEED. Its standard error
// carries what the program logs and, from the engine, one line before each
// event and before each choice of rules or volumes reaches the program. It
// prints "started" once its start is over and the engine's checks hold, and
// stops itself (SIGSTOP) until the driver lets it go on (SIGCONT).
//
// With HALT_CALL > 0 it stops itself (SIGSTOP) right before the HALT_CALL-th
// audio hardware call the main thread makes from event HALT_EVENT on, after
// the line "halted at event <i>, call <n>", for the driver to kill it there:
// the same arguments stop it at the same call. With HALT_CALL 0 it runs until
// killed. A broken invariant, or an event that throws, is one line beginning
// "problem: " and exit status 1.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application/launch/AppActivation.h"
#include "application/launch/AppDelegate.h"
#include "application/menubar/MenuBarController.h"
#include "application/updates/UpdateManager.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/World.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "tests/soak/ChaosEngine.h"
#include "tests/support/ChildProcess.h"

namespace {

void say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// Every call goes on to the simulated hardware; the main thread's calls are
// counted from the chosen event on, and the chosen one never starts.
class HaltingHardware final : public AudioHardwareImplementation {
public:
    HaltingHardware(std::shared_ptr<AudioHardwareImplementation> hardware, std::uint64_t haltEvent,
                    long haltCall)
        : hardware_(std::move(hardware)), haltEvent_(haltEvent), haltCall_(haltCall) {}

    /// Main thread, before each event.
    void eventBegins(std::uint64_t index) {
        event_ = index;
        if (index == haltEvent_) armed_ = true;
    }

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32* outSize) override {
        count();
        return hardware_->getPropertyDataSize(object, address, outSize);
    }
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32* ioSize,
                             void* outData) override {
        count();
        return hardware_->getPropertyData(object, address, ioSize, outData);
    }
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size,
                             const void* data) override {
        count();
        return hardware_->setPropertyData(object, address, size, data);
    }
    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
        count();
        return hardware_->hasProperty(object, address);
    }
    OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                bool* outSettable) override {
        count();
        return hardware_->isPropertySettable(object, address, outSettable);
    }
    OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         std::shared_ptr<DispatchQueue> queue, AudioObjectPropertyListenerBlock listener) override {
        count();
        return hardware_->addListener(object, address, std::move(queue), std::move(listener));
    }
    OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                            const std::shared_ptr<DispatchQueue>& queue,
                            const AudioObjectPropertyListenerBlock& listener) override {
        count();
        return hardware_->removeListener(object, address, queue, listener);
    }
    OSStatus createProcessTap(const CATapDescription& description, AudioObjectID* outTap) override {
        count();
        return hardware_->createProcessTap(description, outTap);
    }
    OSStatus destroyProcessTap(AudioObjectID tap) override {
        count();
        return hardware_->destroyProcessTap(tap);
    }
    OSStatus createAggregateDevice(const PropertyList& description, AudioObjectID* outDevice) override {
        count();
        return hardware_->createAggregateDevice(description, outDevice);
    }
    OSStatus destroyAggregateDevice(AudioObjectID device) override {
        count();
        return hardware_->destroyAggregateDevice(device);
    }
    OSStatus createIOProc(AudioObjectID device, std::shared_ptr<DispatchQueue> queue, AudioDeviceIOBlock block,
                          AudioDeviceIOProcID* outProc) override {
        count();
        return hardware_->createIOProc(device, std::move(queue), std::move(block), outProc);
    }
    OSStatus startDevice(AudioObjectID device, AudioDeviceIOProcID proc) override {
        count();
        return hardware_->startDevice(device, proc);
    }
    OSStatus stopDevice(AudioObjectID device, AudioDeviceIOProcID proc) override {
        count();
        return hardware_->stopDevice(device, proc);
    }
    OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) override {
        count();
        return hardware_->destroyIOProc(device, proc);
    }

private:
    void count() {
        // Other threads' calls depend on the scheduler; counting them would
        // move the stop from one run to the next.
        if (!armed_ || haltCall_ <= 0 || std::this_thread::get_id() != main_) return;
        if (++calls_ < haltCall_) return;
        say("halted at event " + std::to_string(event_) + ", call " + std::to_string(calls_));
        std::raise(SIGSTOP);
    }

    const std::shared_ptr<AudioHardwareImplementation> hardware_;
    const std::thread::id main_ = std::this_thread::get_id();
    const std::uint64_t haltEvent_;
    const long haltCall_;
    std::uint64_t event_ = 0;
    bool armed_ = false;
    long calls_ = 0;
};

[[noreturn]] void fail(const std::vector<std::string>& problems) {
    for (const auto& problem : problems) say("problem: " + problem);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SEED HALT_EVENT HALT_CALL\n", argv[0]);
        return 2;
    }
    const std::uint64_t seed = std::strtoull(argv[1], nullptr, 10);
    const std::uint64_t haltEvent = std::strtoull(argv[2], nullptr, 10);
    const long haltCall = std::strtol(argv[3], nullptr, 10);

    const auto loop = RunLoop::makeVirtualTime();
    RunLoop::setMain(loop);
    // The permission monitor asks the program's own probe, as Vantrel does.
    Bundle::setMain(std::make_shared<Bundle>(PropertyList::Dictionary{}, vantrelExecutable()));
    UpdateManager::setShared(UpdateManager::make({UpdaterConfiguration{}, nullptr}));
    AppActivation::setAction([] {});

    auto world = sim::World::standard();
    world.audioState.emplace();
    std::shared_ptr<sim::SimulatedAudioHardware> hardware;
    try {
        hardware = world.build();
    } catch (const std::exception& e) {
        fail({std::string("the world does not start: ") + e.what()});
    }
    const auto halting = std::make_shared<HaltingHardware>(hardware, haltEvent, haltCall);
    AudioHardwareImplementation::install(halting);
    world.populateSystem();
    AppDelegate::recoverAfterCrash(UserDefaults::standard());

    const auto item = std::make_shared<StandInStatusItem>();
    std::shared_ptr<MenuBarController> controller;
    const auto setPermission = [](const std::string& decision) {
        sim::privacy::State state;
        state.audioCapture = decision;
        sim::privacy::write(state);
    };
    ChaosEngine engine({*hardware, *loop, controller, *item, UserDefaults::standardPath(), setPermission, seed,
                        false, say});
    engine.adoptSaved();
    engine.pickReceiverOnce();
    controller = MenuBarController::make(item, [] {});
    loop->advance(0.25);
    controller->showAppPanel();
    engine.run(3.5);
    if (auto problems = engine.checkCalm(); !problems.empty()) {
        for (auto& problem : problems) problem = "seed " + std::to_string(seed) + ", at start: " + problem;
        fail(problems);
    }
    say("started");
    // The driver looks at what the start left before the events change it.
    std::raise(SIGSTOP);

    for (std::uint64_t i = 0;; ++i) {
        halting->eventBegins(i);
        try {
            const auto failures = engine.step(i);
            if (!failures.empty()) fail(failures);
        } catch (const std::exception& error) {
            fail({engine.describe(i) + " threw: " + error.what()});
        }
    }
}
