#pragma once
// Private to the simulated hardware's audio files (the IO cycle, the clocks,
// taps and aggregates): an IO block as the hardware holds it, with what its
// cycles read and play.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/sim/SimulatedAudioHardware.h"

struct VantrelIOProc {
    using Hardware = sim::SimulatedAudioHardware;
    // What one tap of the aggregate hears, at the aggregate's rate.
    struct TapInput {
        std::optional<Hardware::ProcessReader> processes;  // a process tap
        std::optional<sim::SoundFeed> device;              // a device tap, fed by its device
        std::optional<Hardware::ProcessReader> system;     // what the system sends that device
    };

    AudioObjectID device = 0;
    std::shared_ptr<DispatchQueue> queue;
    AudioDeviceIOBlock block;
    bool running = false;
    Float64 sampleTime = 0;
    Hardware::Clock clock;  // the aggregate's clock device's
    std::map<std::string, TapInput> taps;            // by tap UUID
    std::map<AudioObjectID, sim::SoundFeed> members;  // what it plays to each sub-device

    void restart() {
        clock = {};
        taps.clear();
        members.clear();
    }
};
