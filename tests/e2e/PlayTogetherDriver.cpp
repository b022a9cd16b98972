// A program that plays the system output together on the simulated Mac and
// can be stopped dead at a chosen point, so that a test can kill it there
// and watch the next start of Vantrel repair what it left behind.
//
//   vantrel_play_together_driver WORLD STATE POINT
//
// It starts on the world's devices with the audio system's state file STATE
// started afresh, plays together on the built-in speakers and the USB DAC
// (whatever the system output was),
// adds the Bluetooth headphones, and stops. At POINT it writes
// "at POINT" to standard error and waits to be killed:
//
//   created    the multi-output device exists, nothing else happened
//   saved      the previous output is saved, the output not yet switched
//   switched   the system output is the multi-output device
//   updating   a new composition was written and not yet confirmed
//   rebuilding the device that replaces one whose composition was refused
//              exists
//   stopping   the output is back, the device not yet removed
//   never      it loops: start, update, stop, until killed
//
//   vantrel_play_together_driver --pipewire UID UID...
//
// plays together on the sinks of the PipeWire it finds (as the program
// does with --audio pipewire) with those UIDs, writes "playing together on
// <the device's UID>" to standard error and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "VantrelAudio/MultiOutput.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/pipewire/PipeWireAudioHardware.h"
#include "platform/sim/World.h"

namespace {

// Writes `point` and waits to be killed.
[[noreturn]] void haltAt(const std::string& point) {
    std::fprintf(stderr, "%s\n", point.c_str());
    std::fflush(stderr);
    for (;;) pause();
}

AudioDevice device(sim::SimulatedAudioHardware& hardware, const char* uid) {
    const auto id = hardware.deviceWithUID(uid);
    if (!id) {
        std::fprintf(stderr, "the world has no device %s\n", uid);
        std::exit(2);
    }
    return AudioDevice(*id);
}

int playTogetherOnPipeWire(const std::vector<std::string>& uids) {
    RunLoop::setMain(RunLoop::makeRealTime());
    try {
        AudioHardwareImplementation::install(pipewire::PipeWireAudioHardware::connect());
        std::vector<AudioDevice> members;
        for (const auto& uid : uids) {
            const auto member = AudioDevice::find(uid);
            if (!member) {
                std::fprintf(stderr, "PipeWire has no sink %s\n", uid.c_str());
                return 2;
            }
            members.push_back(*member);
        }
        const auto session = MultiOutput::start(members, UserDefaults::standard());
        haltAt("playing together on " + session->device().uid());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--pipewire") return playTogetherOnPipeWire({argv + 2, argv + argc});
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s WORLD STATE POINT\n", argv[0]);
        return 2;
    }
    const std::string point = argv[3];
    RunLoop::setMain(RunLoop::makeRealTime());
    std::shared_ptr<sim::SimulatedAudioHardware> hardware;
    try {
        const auto world = sim::World::load(argv[1]);
        hardware = world.build();
        hardware->keepStateIn(argv[2], true);
        AudioHardwareImplementation::install(hardware);
        world.populateSystem();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    using sim::HALCall;
    const auto at = [&](const char* name) { return point == name; };
    if (at("created")) hardware->afterCall(HALCall::createAggregateDevice, 0, [] { haltAt("at created"); });
    if (at("saved")) {
        hardware->beforeCall(HALCall::setPropertyData, kAudioHardwarePropertyDefaultOutputDevice,
                             [] { haltAt("at saved"); });
    }
    if (at("switched")) {
        hardware->afterCall(HALCall::setPropertyData, kAudioHardwarePropertyDefaultOutputDevice,
                            [] { haltAt("at switched"); });
    }
    if (at("updating")) {
        // The composition is accepted but never shows.
        hardware->reportLate({kAudioAggregateDevicePropertyComposition, {}, std::nullopt, -1});
        hardware->afterCall(HALCall::setPropertyData, kAudioAggregateDevicePropertyComposition,
                            [] { haltAt("at updating"); });
    }
    if (at("rebuilding")) {
        hardware->inject({HALCall::setPropertyData, {}, kAudioAggregateDevicePropertyComposition, -1, -1});
        // The first creation is the session's own device, the second its
        // replacement.
        hardware->afterCall(
            HALCall::createAggregateDevice, 0,
            [created = std::make_shared<int>(0)] {
                if (++*created == 2) haltAt("at rebuilding");
            },
            2);
    }

    UserDefaults& defaults = UserDefaults::standard();
    const auto speakers = device(*hardware, "BuiltInSpeakerDevice");
    const auto dac = device(*hardware, "usb-dac-0001");
    const auto headphones = device(*hardware, "bt-headphones-0002");
    const auto report = [](const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); };
    std::fprintf(stderr, "playing\n");
    std::fflush(stderr);
    do {
        try {
            auto session = MultiOutput::start({speakers, dac}, defaults);
            session->update({speakers, dac, headphones});
            if (at("stopping")) {
                hardware->afterCall(HALCall::setPropertyData, kAudioHardwarePropertyDefaultOutputDevice,
                                    [] { haltAt("at stopping"); });
            }
            session->stop(report);
        } catch (const std::exception& e) {
            report(e.what());
            return 1;
        }
    } while (at("never"));
    std::fprintf(stderr, "not stopped at %s\n", point.c_str());
    return 1;
}
