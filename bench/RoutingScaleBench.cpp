// What a routing pass costs as the world grows: generated worlds of D output
// devices and P audio processes (P/4 applications, each with three helper
// processes it is responsible for; every other application saved to one or
// two devices), on the simulated Mac in virtual time. Three measures per
// world, each with the HAL calls it makes:
//  - SteadyPass: a pass when nothing changed;
//  - FirstPass: the pass that starts every route (the routing controller's
//    start, listeners included);
//  - ProcessChange: one process joining an application, with every route
//    running, up to the end of the pass it causes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "application/routing/RoutingController.h"
#include "application/routing/SavedRoutes.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Bundle.h"
#include "platform/hal/AudioHardwareImplementation.h"
#include "platform/sim/World.h"
#include "platform/sim/privacy/PrivacyStoreState.h"

namespace {

using sim::HALCall;

// A private home for the settings and the privacy store's state.
struct Home {
    Home() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        sim::privacy::State state;
        state.audioCapture = "granted";
        sim::privacy::write(state);
    }
    ~Home() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
};

struct GeneratedWorld {
    GeneratedWorld(int devices, int processes)
        : loop(RunLoop::makeVirtualTime()),
          previousLoop(RunLoop::setMain(loop)),
          // No permission probe child: the bench is no program to ask.
          previousBundle(Bundle::setMain(std::make_shared<Bundle>(PropertyList::Dictionary{}, ""))) {
        sim::World world;
        for (int d = 0; d < devices; ++d) {
            sim::DeviceSpec device;
            device.uid = "device-" + std::to_string(d);
            device.name = "Device " + std::to_string(d);
            world.devices.push_back(device);
        }
        world.defaultOutput = world.devices.front().uid;
        SavedRoutes::Rules rules;
        const int apps = processes / 4;
        for (int a = 0; a < apps; ++a) {
            const pid_t pid = 1000 + 4 * a;
            const std::string app = "com.example.app" + std::to_string(a);
            world.applications.push_back({pid, app, "App " + std::to_string(a), {}, std::nullopt, std::nullopt});
            world.processes.push_back({{pid, app, true, sim::Signal::silence()}, std::nullopt});
            for (int h = 1; h <= 3; ++h) {
                world.processes.push_back({{pid + h, app + ".helper" + std::to_string(h), h == 1, {}}, pid});
            }
            if (a % 2 == 0) {
                std::vector<SavedRoutes::Target> targets{{world.devices[static_cast<std::size_t>(a % devices)].uid, "", {}}};
                if (a % 4 == 0 && devices > 1) {
                    targets.push_back({world.devices[static_cast<std::size_t>((a + 1) % devices)].uid, "", {}});
                }
                rules[app] = targets;
            }
        }
        hardware = world.build();
        previousHardware = AudioHardwareImplementation::install(hardware);
        world.populateSystem();
        defaults = std::make_unique<UserDefaults>(home.root / "defaults.plist");
        defaults->set(SavedRoutes::kRulesKey, SavedRoutes::encodeRules(rules));
    }
    ~GeneratedWorld() {
        loop->runUntilIdle();
        AudioHardwareImplementation::install(previousHardware);
        sim::World{}.populateSystem();
        Bundle::setMain(previousBundle);
        RunLoop::setMain(previousLoop);
    }

    long halCalls() const {
        long total = 0;
        for (int call = 0; call <= static_cast<int>(HALCall::destroyIOProc); ++call) {
            total += hardware->callCount(static_cast<HALCall>(call));
        }
        return total;
    }

    Home home;
    std::shared_ptr<RunLoop> loop;
    std::shared_ptr<RunLoop> previousLoop;
    std::shared_ptr<const Bundle> previousBundle;
    std::shared_ptr<sim::SimulatedAudioHardware> hardware;
    std::shared_ptr<AudioHardwareImplementation> previousHardware;
    std::unique_ptr<UserDefaults> defaults;
};

void report(benchmark::State& state, long calls) {
    state.counters["HALcalls"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
}

void SteadyPass(benchmark::State& state) {
    GeneratedWorld world(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto controller = RoutingController::make(*world.defaults);
    world.loop->advance(1);
    const long before = world.halCalls();
    for (auto _ : state) controller->refresh();
    report(state, world.halCalls() - before);
    controller->stop();
}

void FirstPass(benchmark::State& state) {
    GeneratedWorld world(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    long calls = 0;
    for (auto _ : state) {
        const long before = world.halCalls();
        auto controller = RoutingController::make(*world.defaults);
        calls += world.halCalls() - before;
        state.PauseTiming();
        controller->stop();
        controller.reset();
        world.loop->runUntilIdle();
        state.ResumeTiming();
    }
    report(state, calls);
}

void ProcessChange(benchmark::State& state) {
    GeneratedWorld world(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto controller = RoutingController::make(*world.defaults);
    world.loop->advance(1);
    long calls = 0;
    for (auto _ : state) {
        // A new helper of the first (saved) application; it goes again
        // outside the measurement.
        const long before = world.halCalls();
        const auto helper = world.hardware->addProcess({90000, "com.example.app0.helper9", true, {}});
        world.loop->advance(0.25);
        calls += world.halCalls() - before;
        state.PauseTiming();
        world.hardware->removeProcess(helper);
        world.loop->advance(0.25);
        state.ResumeTiming();
    }
    report(state, calls);
    controller->stop();
}

void grid(benchmark::internal::Benchmark* b) {
    b->Args({6, 16})->Args({16, 64})->Args({64, 256})->ArgNames({"D", "P"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(SteadyPass)->Apply(grid);
BENCHMARK(FirstPass)->Apply(grid);
BENCHMARK(ProcessChange)->Apply(grid);

}  // namespace

BENCHMARK_MAIN();
