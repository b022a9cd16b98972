#pragma once
// The simulated Mac as a test fixture: a virtual-time main loop and a
// simulated audio hardware installed for the process, both removed again
// when the test ends.

#include <memory>

#include "platform/hal/AudioHardwareImplementation.h"
#include "platform/sim/World.h"
#include "tests/support/VirtualTime.h"

class SimulatedMac {
public:
    explicit SimulatedMac(const sim::World& world = {})
        : hardware_(world.build()), previous_(AudioHardwareImplementation::install(hardware_)) {
        world.populateSystem();
    }
    ~SimulatedMac() {
        AudioHardwareImplementation::install(previous_);
        sim::World{}.populateSystem();
    }
    SimulatedMac(const SimulatedMac&) = delete;
    SimulatedMac& operator=(const SimulatedMac&) = delete;

    sim::SimulatedAudioHardware& hardware() { return *hardware_; }
    VirtualTime& time() { return time_; }

private:
    VirtualTime time_;
    std::shared_ptr<sim::SimulatedAudioHardware> hardware_;
    std::shared_ptr<AudioHardwareImplementation> previous_;
};
