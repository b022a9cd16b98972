// The simulated Mac under the contract tests: changes made from outside
// are announced at once, so eventually() needs no waiting.
#include <memory>
#include <string>
#include <vector>

#include "tests/contract/AudioSystemUnderTest.h"
#include "tests/support/SimulatedMac.h"

namespace {

// Puts the simulated Mac behind the interface that the contract tests drive, and hands out a maker
// that builds a new one per call. It starts with two virtual devices, the speakers being both the
// default and the system output. Devices and players added later come back as handles whose
// destructors take them out of the hardware again. The handles hold a reference into the fixture's
// Mac, so they must be destroyed before it. Tests move time on through eventually() and letPlay(),
// and ask leftovers() at the end what was not cleaned up.
sim::World startingWorld() {
    sim::World world;
    for (const auto& [uid, name] : {std::pair{"testbed_speakers", "Test Speakers"},
                                    std::pair{"testbed_headphones", "Test Headphones"}}) {
        sim::DeviceSpec device;
        device.uid = uid;
        device.name = name;
        device.transport = kAudioDeviceTransportTypeVirtual;
        // As a sink's Props give them: a volume for all channels, and mute.
        device.volumes[kAudioObjectPropertyElementMain] = sim::VolumeControl{};
        device.mute = sim::MuteControl{};
        world.devices.push_back(device);
    }
    world.defaultOutput = "testbed_speakers";
    world.defaultSystemOutput = "testbed_speakers";
    return world;
}

class SimulatedMacUnderTest final : public AudioSystemUnderTest {
public:
    SimulatedMacUnderTest() : mac_(startingWorld()) {}

    // Sets no volumes and no mute, unlike the two starting devices, so a plugged device has
    // whatever DeviceSpec gives by default.
    std::unique_ptr<Thing> plugDevice(const std::string& uid, const std::string& name, UInt32 transport) override {
        sim::DeviceSpec spec;
        spec.uid = uid;
        spec.name = name;
        spec.transport = transport;
        return std::make_unique<Device>(mac_.hardware(), mac_.hardware().addDevice(spec));
    }

    std::unique_ptr<Player> startPlayer(const std::string& applicationID) override {
        sim::ProcessSpec spec;
        // Counts up from 4100, so the first player gets 4100 and the second 4101, and no two
        // players of one fixture share a process ID.
        spec.pid = nextPID_++;
        spec.bundleID = applicationID;
        spec.playing = true;
        const auto pid = spec.pid;
        return std::make_unique<Process>(mac_.hardware(), mac_.hardware().addProcess(spec), pid);
    }

    bool eventually(const std::function<bool()>& condition) override {
        // Enough cycles for any IO to have run a few times.
        constexpr int kCycles = 50;
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            mac_.time().runUntilIdle();
            if (condition()) return true;
            mac_.hardware().runCycles(1);
        }
        // The last of the 50 cycles may have queued work that the loop did not get to, so it is
        // drained here and the condition gets a 51st and final look.
        mac_.time().runUntilIdle();
        return condition();
    }

    void letPlay() override {
        mac_.hardware().runCycles(10);
        mac_.time().runUntilIdle();
    }

    std::vector<std::string> leftovers() override {
        std::vector<std::string> left;
        for (const auto tap : mac_.hardware().tapIDs()) left.push_back("tap " + std::to_string(tap));
        for (const auto device : mac_.hardware().aggregateIDs()) left.push_back("aggregate " + std::to_string(device));
        // Taps and aggregates are listed one by one, IO blocks as a single count. With none
        // running no entry is added, so an empty list means a clean end.
        if (const int procs = mac_.hardware().ioProcCount(); procs > 0) {
            left.push_back(std::to_string(procs) + " IO blocks");
        }
        return left;
    }

private:
    class Device final : public Thing {
    public:
        Device(sim::SimulatedAudioHardware& hardware, AudioObjectID id) : hardware_(hardware), id_(id) {}
        ~Device() override { hardware_.removeDevice(id_); }

    private:
        sim::SimulatedAudioHardware& hardware_;
        AudioObjectID id_;
    };
    class Process final : public Player {
    public:
        Process(sim::SimulatedAudioHardware& hardware, AudioObjectID id, pid_t pid)
            : hardware_(hardware), id_(id), pid_(pid) {}
        ~Process() override { hardware_.removeProcess(id_); }
        pid_t pid() const override { return pid_; }
        void toggleStream() override {
            playing_ = !playing_;
            hardware_.setProcessPlaying(id_, playing_);
        }

    private:
        sim::SimulatedAudioHardware& hardware_;
        AudioObjectID id_;
        pid_t pid_;
        // Has to agree with spec.playing in startPlayer(), or the first toggleStream() would ask
        // for the state the process is already in.
        bool playing_ = true;
    };

    SimulatedMac mac_;
    pid_t nextPID_ = 4100;
};

}  // namespace

AudioSystemMaker simulatedMac() {
    return {"SimulatedMac", [] { return std::make_unique<SimulatedMacUnderTest>(); }};
}
