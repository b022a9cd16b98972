// What list rebuilding costs: the device list and a device's channel count
// read through the HAL helpers from the simulated hardware.
#include <benchmark/benchmark.h>

#include "VantrelAudio/HAL.h"
#include "platform/hal/AudioHardwareImplementation.h"
#include "platform/sim/World.h"

namespace {

// Installs the simulated hardware for one benchmark and puts the previous implementation back at
// scope end. It must be declared before the first HAL call, or that call reaches whatever was
// installed earlier.
struct StandardWorld {
    StandardWorld() : previous(AudioHardwareImplementation::install(sim::World::standard().build())) {}
    ~StandardWorld() { AudioHardwareImplementation::install(previous); }
    std::shared_ptr<AudioHardwareImplementation> previous;
};

void DeviceList(benchmark::State& state) {
    StandardWorld world;
    // Built outside the loop, so only reading the list is timed.
    const auto address = HAL::address(kAudioHardwarePropertyDevices);
    for (auto _ : state) {
        benchmark::DoNotOptimize(HAL::array<AudioObjectID>(kAudioObjectSystemObject, address, 0));
    }
}
BENCHMARK(DeviceList);

void OutputChannelCount(benchmark::State& state) {
    StandardWorld world;
    // Read once up front; the loop then times the channel counts alone.
    const auto devices = HAL::array<AudioObjectID>(kAudioObjectSystemObject,
                                                   HAL::address(kAudioHardwarePropertyDevices), 0);
    for (auto _ : state) {
        for (auto id : devices) {
            benchmark::DoNotOptimize(HAL::channelCount(id, kAudioObjectPropertyScopeOutput));
        }
    }
    // One iteration visits every device, so the item rate is per device: 1000 iterations over 4
    // devices count as 4000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(devices.size()));
}
BENCHMARK(OutputChannelCount);

}  // namespace

BENCHMARK_MAIN();
