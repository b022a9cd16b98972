// Reconciliation driving real app routes on the simulated Mac.
#include <gtest/gtest.h>

#include <random>

#include "VantrelAudio/AppRoute.h"
#include "application/SavedRoutes.h"
#include "tests/support/RouteFixture.h"

namespace {

using Target = SavedRoutes::Target;

// Nothing here listens for changes: a new device, app or system output reaches reconciliation only
// when a test calls pass(). The routes themselves are real AppRoute objects on the simulated
// hardware.
class ReconcileRoutes : public RouteFixture {
protected:
    ReconcileRoutes() { saved->updatePermission(CapturePermission::Status::authorized); }

    // Rules name devices by UID, so a device without one could not be matched and is left out, as
    // is a dead one. If two devices shared a UID, emplace would keep the first.
    std::map<std::string, AudioDevice> presentOutputs() {
        std::map<std::string, AudioDevice> outputs;
        for (const auto& device : AudioDevice::outputs()) {
            if (device.isAlive() && !device.uid().empty()) outputs.emplace(device.uid(), device);
        }
        return outputs;
    }
    // The set folds several processes of one app into one entry, and a process with no owning app
    // adds nothing.
    std::set<std::string> playingApps() {
        std::set<std::string> apps;
        for (const auto& process : AudioProcess::all()) {
            if (auto owner = process.owningAppBundleID()) apps.insert(*owner);
        }
        return apps;
    }
    // Runs one reconciliation on a fresh snapshot, then drains virtual time so that work queued by
    // starting or stopping routes has run before the test looks.
    void pass() {
        std::optional<SavedRoutes::SystemResult> system;
        // The system output matters only to apps with a volume override, so without one it stays
        // unset. A lookup failure is handed over as a value instead of being thrown, which lets
        // reconcile() treat it as a result.
        if (!saved->volumes().overrides().empty()) {
            try {
                system = SystemPlayback::resolve(SystemOutput::current());
            } catch (const VantrelAudioError& e) {
                system = e;
            }
        }
        saved->reconcile(presentOutputs(), playingApps(), system,
                         [](const std::string& app, const std::vector<AudioDevice>& devices, float gain) {
                             return std::static_pointer_cast<PlayingRoute>(
                                 AppRoute::start(app, devices, CapturePermission::Status::authorized, gain));
                         });
        mac.time().runUntilIdle();
    }
    // Null when the app has no active route, and also when the active route is not an AppRoute.
    std::shared_ptr<AppRoute> route(const std::string& app) {
        const auto it = saved->active().find(app);
        return it == saved->active().end() ? nullptr : std::dynamic_pointer_cast<AppRoute>(it->second.route);
    }

    // Must stay above saved, whose initializer uses it: members are initialized in the order of
    // their declaration.
    UserDefaults defaults{home.config() / "defaults.plist"};
    std::shared_ptr<SavedRoutes> saved = SavedRoutes::make(defaults);
};

}  // namespace

TEST_F(ReconcileRoutes, AppFollowsItsDeviceAwayAndBack) {
    saved->toggle(Target{"usb-dac-0001", "USB Audio DAC", {}}, "com.example.music");
    pass();
    ASSERT_TRUE(route("com.example.music"));
    hw().runCycles(2);
    EXPECT_TRUE(playedSine(dac(), 0, 1024));
    EXPECT_TRUE(silent(speakers(), 0));

    sim::DeviceSpec spec;
    spec.uid = "usb-dac-0001";
    spec.name = "USB Audio DAC";
    hw().removeDevice(dac().id());
    // Lets the running route react to the loss of its device before the pass looks at it.
    mac.time().runUntilIdle();
    pass();
    EXPECT_FALSE(route("com.example.music"));
    EXPECT_EQ(saved->status().at("com.example.music"), "Waiting for device");
    EXPECT_TRUE(hw().tapIDs().empty());

    // The UID is the same but the device object is a new one, so the route has to be started on
    // this object and not on the one it played on before.
    const AudioDevice back(hw().addDevice(spec));
    pass();
    ASSERT_TRUE(route("com.example.music"));
    EXPECT_EQ(route("com.example.music")->outputs(), std::vector<AudioDevice>{back});
}

TEST_F(ReconcileRoutes, VolumeOnlyRouteFadesBackAndIsReleased) {
    saved->setAppVolume(0.5F, "com.example.music");
    pass();
    const auto volumeRoute = route("com.example.music");
    ASSERT_TRUE(volumeRoute);
    EXPECT_EQ(volumeRoute->outputs(), std::vector<AudioDevice>{speakers()});
    hw().runCycles(2);
    saved->setAppVolume(1.0F, "com.example.music");
    hw().runCycles(2);  // the fade to 1.0 completes within these cycles
    // No pass() follows the change to full volume. The release comes from a check that the saved
    // routes schedule on virtual time, and 0.05 s is enough for it to run.
    mac.time().advance(0.05);
    EXPECT_FALSE(route("com.example.music"));
    EXPECT_FALSE(volumeRoute->isRunning());
    EXPECT_TRUE(hw().tapIDs().empty());
}

// However devices, apps, rules and volumes change, no process is ever in two
// live taps, and nothing of a stopped route stays behind.
TEST_F(ReconcileRoutes, AnAppIsNeverCapturedByTwoRoutes) {
    // A fixed seed repeats the same number sequence on each run, so the step named in a failure
    // can be reached again.
    std::mt19937 random(20261216);
    const std::vector<std::string> apps{"com.example.music", "com.example.browser", "com.example.meet"};
    const std::vector<std::string> uids{"usb-dac-0001", "bt-headphones-0002", "hdmi-display-0003", "BuiltInSpeakerDevice"};
    std::map<std::string, sim::DeviceSpec> unplugged;
    // Each app counts up from its own base. At most 300 processes are added in 300 steps, so the
    // ranges, 1000 apart, cannot meet and no PID is given out twice.
    std::map<std::string, int> nextPID{{"com.example.music", 1000}, {"com.example.browser", 2000}, {"com.example.meet", 3000}};
    const auto pick = [&](const auto& list) { return list[random() % list.size()]; };
    int stepsWithTaps = 0;

    for (int step = 0; step < 300; ++step) {
        switch (random() % 6) {
            case 0: {  // unplug or plug a device
                const auto uid = pick(uids);
                // A present device is removed and a bare spec with its UID is kept for later. A
                // UID that is absent and was not removed by this walk is left alone.
                if (const auto id = hw().deviceWithUID(uid)) {
                    sim::DeviceSpec spec;
                    spec.uid = uid;
                    spec.name = uid;
                    unplugged[uid] = spec;
                    hw().removeDevice(*id);
                } else if (unplugged.contains(uid)) {
                    hw().addDevice(unplugged.at(uid));
                }
                break;
            }
            case 1: {  // an app starts another process, or one of its processes ends
                const auto app = pick(apps);
                std::vector<AudioObjectID> own;
                for (const auto id : hw().processIDs()) {
                    if (AudioProcess(id).owningAppBundleID() == app) own.push_back(id);
                }
                // An app without processes gets a new one for certain. Otherwise the odds are even
                // between ending one and adding one, and an added process is as likely to be a
                // helper as the app itself.
                if (!own.empty() && random() % 2) {
                    hw().removeProcess(pick(own));
                } else {
                    hw().addProcess({nextPID[app]++, random() % 2 ? app : app + ".helper", true, sim::Signal::silence()});
                }
                break;
            }
            case 2:
                saved->toggle(Target{pick(uids), "device", {}}, pick(apps));
                break;
            case 3:
                // The remainder 0 to 4 gives 0, 0.25, 0.5, 0.75 or 1.0, so full volume, which ends
                // a volume-only route, comes up regularly.
                saved->setAppVolume(static_cast<float>(random() % 5) / 4.0F, pick(apps));
                break;
            case 4:
                if (const auto id = hw().deviceWithUID(pick(uids))) hw().setDefaultOutput(*id);
                break;
            default:
                hw().runCycles(1);
                break;
        }
        mac.time().runUntilIdle();
        pass();

        std::map<AudioObjectID, int> captured;
        for (const auto tap : hw().tapIDs()) {
            const auto description = *hw().tapDescription(tap);
            for (const auto process : description.processes) {
                // The count is 1 at the first sighting of a process. A second tap holding it would
                // make it 2 and end the test.
                ASSERT_EQ(++captured[process], 1) << "process " << process << " in two taps at step " << step;
            }
        }
        // The IDs held by active routes must equal those the hardware has. An extra one on the
        // hardware was left behind by a stopped route, and a missing one means a route counts on
        // an object that is gone. Zero stands for no object and is not collected.
        std::set<AudioObjectID> liveTaps;
        std::set<AudioObjectID> liveAggregates;
        for (const auto& [app, entry] : saved->active()) {
            const auto appRoute = std::dynamic_pointer_cast<AppRoute>(entry.route);
            if (appRoute->tapIDForTesting()) liveTaps.insert(appRoute->tapIDForTesting());
            if (appRoute->aggregateIDForTesting()) liveAggregates.insert(appRoute->aggregateIDForTesting());
        }
        const auto taps = hw().tapIDs();
        const auto aggregates = hw().aggregateIDs();
        ASSERT_EQ(std::set<AudioObjectID>(taps.begin(), taps.end()), liveTaps) << "step " << step;
        if (!taps.empty()) ++stepsWithTaps;
        ASSERT_EQ(std::set<AudioObjectID>(aggregates.begin(), aggregates.end()), liveAggregates) << "step " << step;
    }
    EXPECT_GT(stepsWithTaps, 100) << "the walk must keep routes busy to mean anything";
    // Stopping must also take down routes that were still playing when the walk ended, including
    // their IO procs.
    saved->stop();
    EXPECT_TRUE(hw().tapIDs().empty());
    EXPECT_EQ(hw().ioProcCount(), 0);
}
