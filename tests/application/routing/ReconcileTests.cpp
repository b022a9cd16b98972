/*
 * Drives SavedRoutes::reconcile with hand-made device maps, app sets and system output results,
 * and checks which routes exist afterwards and what status text an app gets. A test records
 * choices with toggle or setAppVolume, then calls pass, whose factory hands out fake routes that
 * note their gains and stops. The delayed unity checks land in a queue that the test empties
 * itself, so the end of a fade is decided by a flag and not by a timer. Permission is set to
 * authorized beforehand, since volume-only apps get no route without it.
 */
#include <gtest/gtest.h>

#include "application/routing/SavedRoutes.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/VirtualTime.h"

namespace {

using Target = SavedRoutes::Target;
using Status = CapturePermission::Status;

// Records what is done to it, while the test sets running and unity by hand to act out a route
// that died or a fade that finished.
struct FakeRoute final : PlayingRoute {
    // One stop is enough to end the route even though running stays true; clearing running instead
    // models a route that ended without being stopped.
    bool isRunning() const override { return running && stops == 0; }
    bool hasRenderedUnityGain() const override { return unity; }
    void setGain(float gain) override { gains.push_back(gain); }
    // Counted instead of flagged, so that a second stop of the same route would show up.
    void stop() override { ++stops; }

    std::string app;
    std::vector<AudioObjectID> devices;
    float initialGain = 1;
    bool running = true;
    bool unity = false;
    std::vector<float> gains;
    int stops = 0;
};

const AudioDevice A(11), B(12), C(13), Speakers(20);

class Reconcile : public ::testing::Test {
protected:
    Reconcile() {
        // The queue replaces the real scheduler: an item waits here until a test performs it,
        // whatever delay was meant.
        saved = SavedRoutes::make(defaults, [this](std::shared_ptr<DispatchWorkItem> item) { checks.push_back(item); });
        saved->updatePermission(Status::authorized);
    }

    // Makes one reconcile pass. Leaving out system means that no system output result is known,
    // which differs from a result that holds an error.
    void pass(std::map<std::string, AudioDevice> outputs, std::set<std::string> apps,
              std::optional<SavedRoutes::SystemResult> system = std::nullopt) {
        saved->reconcile(outputs, apps, system, [this](const std::string& app, const std::vector<AudioDevice>& devices,
                                                       float gain) -> std::shared_ptr<PlayingRoute> {
            // Thrown before the fake is created, so a failed start leaves nothing behind for the
            // pass to store.
            if (failing.contains(app)) throw VantrelAudioError::coreAudio("create process tap", -50);
            auto route = std::make_shared<FakeRoute>();
            route->app = app;
            for (const auto& d : devices) route->devices.push_back(d.id());
            route->initialGain = gain;
            started.push_back(route);
            return route;
        });
    }

    std::shared_ptr<FakeRoute> route(const std::string& app) {
        const auto it = saved->active().find(app);
        // The static cast holds because the factory in pass makes nothing but FakeRoutes. An app
        // without a route gives null.
        return it == saved->active().end() ? nullptr : std::static_pointer_cast<FakeRoute>(it->second.route);
    }
    std::optional<std::string> status(const std::string& app) {
        const auto it = saved->status().find(app);
        if (it == saved->status().end()) return std::nullopt;
        return it->second;
    }
    /// Runs the unity checks scheduled so far (and those they schedule).
    int runChecks() {
        int ran = 0;
        while (!checks.empty()) {
            // Copied and taken off the queue before it runs, because a check may append its
            // follow-up to the same vector and invalidate references into it.
            auto item = checks.front();
            checks.erase(checks.begin());
            item->perform();
            // Cancelled items count too, since they stay queued and perform is still called on
            // them.
            ++ran;
        }
        return ran;
    }
    // Describes a plain device as system output: it is its own single member, so the member map
    // holds just that device under the same UID.
    static SystemPlayback playback(const AudioDevice& device, std::string uid) {
        return {device, uid, {{uid, device}}};
    }

    TemporaryHome home;
    VirtualTime time;
    // Built from a path inside home, so home has to be declared above it.
    UserDefaults defaults{home.config() / "defaults.plist"};
    std::vector<std::shared_ptr<DispatchWorkItem>> checks;
    // Declared after checks, so it is destroyed first, while the vector its scheduler callback
    // writes to still exists.
    std::shared_ptr<SavedRoutes> saved;
    std::vector<std::shared_ptr<FakeRoute>> started;
    std::set<std::string> failing;
};

}  // namespace

TEST_F(Reconcile, PresentDevicesAreUsedWhileOthersAreWaitedFor) {
    saved->toggle(Target{"uid-a", "Kitchen", {}}, "app");
    saved->toggle(Target{"uid-c", "Desk", {}}, "app");
    saved->toggle(Target{"uid-b", "Bedroom", {}}, "app");
    // Only the third choice is present. It plays alone, and the missing ones are named in the
    // order they were chosen.
    pass({{"uid-b", B}}, {"app"});
    ASSERT_TRUE(route("app"));
    EXPECT_EQ(route("app")->devices, std::vector<AudioObjectID>{B.id()});
    EXPECT_EQ(status("app"), "Waiting for Kitchen, Desk");

    const auto first = route("app");
    pass({{"uid-a", A}, {"uid-b", B}, {"uid-c", C}}, {"app"});
    // A changed device list replaces the route instead of extending it, so the old one must have
    // been stopped exactly once.
    EXPECT_EQ(first->stops, 1);
    EXPECT_EQ(route("app")->devices, (std::vector<AudioObjectID>{A.id(), C.id(), B.id()})) << "the rule's order";
    EXPECT_FALSE(status("app"));

    pass({}, {"app"});
    EXPECT_FALSE(route("app"));
    // With none of the chosen devices present the text turns general and lists no names.
    EXPECT_EQ(status("app"), "Waiting for device");
}

TEST_F(Reconcile, PinnedDevicesKeepTheRulesOrderAndSystemOnesTheirUIDOrder) {
    saved->toggle(Target{"uid-b", "B", {}}, "pinned");
    saved->toggle(Target{"uid-a", "A", {}}, "pinned");
    saved->setAppVolume(0.5F, "volume");
    // The members are given with uid-b first, yet the volume-only route below gets uid-a first;
    // the pinned rule keeps b before a.
    const SystemPlayback both{Speakers, "multi", {{"uid-b", B}, {"uid-a", A}}};
    pass({{"uid-a", A}, {"uid-b", B}}, {"pinned", "volume"}, both);
    EXPECT_EQ(route("pinned")->devices, (std::vector<AudioObjectID>{B.id(), A.id()}));
    EXPECT_EQ(route("volume")->devices, (std::vector<AudioObjectID>{A.id(), B.id()}));
    EXPECT_EQ(route("volume")->initialGain, 0.5F);
    EXPECT_EQ(route("pinned")->initialGain, 1.0F);
}

TEST_F(Reconcile, VolumeOnlyAppsFollowTheSystemOutputOrSayWhyNot) {
    saved->toggle(Target{"uid-a", "Kitchen", {}}, "ruled");
    saved->setAppVolume(0.5F, "ruled");
    saved->setAppVolume(0.5F, "idle");
    // The pinned device is missing but a volume is saved, so the app falls back to the system
    // output. Its status still reports the wait, which shows that a route and a status can exist
    // together.
    pass({}, {"ruled"}, playback(Speakers, "speakers"));
    ASSERT_TRUE(route("ruled"));
    EXPECT_EQ(route("ruled")->devices, std::vector<AudioObjectID>{Speakers.id()});
    EXPECT_EQ(status("ruled"), "Waiting for device");
    EXPECT_FALSE(route("idle"));
    EXPECT_EQ(status("idle"), "Waiting for app");

    // The idle app is running now, so what it lacks moves on from the app to the system output.
    pass({}, {"ruled", "idle"}, std::nullopt);
    EXPECT_EQ(status("idle"), "Waiting for system output");
    EXPECT_FALSE(route("ruled")) << "no system output result: the volume route stops";
    // An error in place of a device becomes the status text word for word.
    pass({}, {"ruled", "idle"}, VantrelAudioError::noSuchDevice("system output"));
    EXPECT_EQ(status("idle"), "no output device matches system output");
}

TEST_F(Reconcile, UnknownPermissionRoutesPinnedAppsButNotVolumeOnlyOnes) {
    // A new object that has not been told any permission replaces the authorized one from the
    // fixture. Its scheduler drops the items, as no fade is tested here.
    auto fresh = SavedRoutes::make(defaults, [](std::shared_ptr<DispatchWorkItem>) {});
    saved = fresh;
    saved->toggle(Target{"uid-a", "A", {}}, "pinned");
    saved->setAppVolume(0.4F, "volume");
    pass({{"uid-a", A}}, {"pinned", "volume"}, playback(Speakers, "speakers"));
    EXPECT_TRUE(route("pinned"));
    EXPECT_FALSE(route("volume"));
    EXPECT_EQ(status("volume"), "System Audio Recording permission required");
}

TEST_F(Reconcile, DeniedPermissionStopsEverythingAndPassesDoNothing) {
    saved->toggle(Target{"uid-a", "A", {}}, "pinned");
    saved->setAppVolume(0.4F, "volume");
    pass({{"uid-a", A}}, {"pinned", "volume"}, playback(Speakers, "speakers"));
    const auto pinned = route("pinned");
    // The update itself stops the routes and writes the statuses; no pass is needed in between.
    saved->updatePermission(Status::denied);
    EXPECT_EQ(pinned->stops, 1);
    EXPECT_TRUE(saved->active().empty());
    const std::string denial = VantrelAudioError::captureDenied().errorDescription();
    EXPECT_EQ(saved->status(), (std::map<std::string, std::string>{{"pinned", denial}, {"volume", denial}}));
    pass({{"uid-a", A}}, {"pinned", "volume"}, playback(Speakers, "speakers"));
    EXPECT_TRUE(saved->active().empty());
    // An unknown answer does not overwrite a verified one, so the denial and both statuses stay.
    saved->updatePermission(Status::unknown);
    EXPECT_EQ(saved->verifiedPermission(), Status::denied);
    EXPECT_EQ(saved->status().size(), 2u);
}

TEST_F(Reconcile, RouteThatStoppedByItselfIsReplacedInTheSamePass) {
    saved->toggle(Target{"uid-a", "A", {}}, "app");
    pass({{"uid-a", A}}, {"app"});
    const auto first = route("app");
    first->running = false;
    pass({{"uid-a", A}}, {"app"});
    // Even a route that ended by itself gets its stop call before the replacement takes over.
    EXPECT_EQ(first->stops, 1);
    EXPECT_NE(route("app"), first);
    EXPECT_TRUE(route("app")->isRunning());
}

TEST_F(Reconcile, RunningRouteOutlivesItsAppButANewOneWaitsForIt) {
    saved->toggle(Target{"uid-a", "A", {}}, "app");
    pass({{"uid-a", A}}, {"app"});
    pass({{"uid-a", A}}, {});
    EXPECT_TRUE(route("app")) << "the route waits for the app itself";
    EXPECT_FALSE(status("app"));
    saved->toggle(Target{"uid-b", "B", {}}, "late");
    // Both devices are present and only the apps are missing: that keeps a new route from starting
    // but does not end a running one.
    pass({{"uid-a", A}, {"uid-b", B}}, {});
    EXPECT_FALSE(route("late"));
    EXPECT_EQ(status("late"), "Waiting for app");
}

TEST_F(Reconcile, FailedStartShowsTheErrorAndIsTriedAgain) {
    saved->toggle(Target{"uid-a", "A", {}}, "app");
    saved->toggle(Target{"uid-b", "B", {}}, "app");
    failing.insert("app");
    pass({{"uid-a", A}}, {"app"});
    EXPECT_FALSE(route("app"));
    // While the start fails, the error hides the wait for B; once a retry succeeds, the wait shows
    // again.
    EXPECT_EQ(status("app"), "create process tap failed: -50");
    failing.clear();
    pass({{"uid-a", A}}, {"app"});
    EXPECT_TRUE(route("app"));
    EXPECT_EQ(status("app"), "Waiting for B");
}

TEST_F(Reconcile, VolumeOnlyRouteIsReleasedOnceTheFadeIsDone) {
    saved->setAppVolume(0.5F, "app");
    const auto system = playback(Speakers, "speakers");
    pass({}, {"app"}, system);
    const auto volumeRoute = route("app");
    ASSERT_TRUE(volumeRoute);

    saved->setAppVolume(1.0F, "app");
    // The new gain goes to the live route at once, and stopping is left to the queued check so
    // that the fade can be heard out.
    EXPECT_EQ(volumeRoute->gains, std::vector<float>{1.0F});
    EXPECT_TRUE(saved->needsCapture()) << "a pending release still needs the tap";
    pass({}, {"app"}, system);
    EXPECT_EQ(route("app"), volumeRoute) << "kept while the release is pending";
    ASSERT_EQ(checks.size(), 1u);
    checks.front()->perform();  // not yet at unity: checks again
    // Performing the check has queued its follow-up behind it, so dropping the finished one leaves
    // a single item for runChecks.
    checks.erase(checks.begin());
    EXPECT_EQ(volumeRoute->stops, 0);
    volumeRoute->unity = true;
    EXPECT_EQ(runChecks(), 1);
    EXPECT_EQ(volumeRoute->stops, 1);
    EXPECT_FALSE(route("app"));
    EXPECT_FALSE(saved->needsCapture());
}

TEST_F(Reconcile, ReleaseGivesUpAfterTwelveChecks) {
    saved->setAppVolume(0.5F, "app");
    pass({}, {"app"}, playback(Speakers, "speakers"));
    const auto volumeRoute = route("app");
    saved->setAppVolume(1.0F, "app");
    // Unity is never reported here: eleven checks queue another one, and the twelfth stops the
    // route regardless. Without that limit runChecks would not return.
    EXPECT_EQ(runChecks(), 12);
    EXPECT_EQ(volumeRoute->stops, 1);
}

TEST_F(Reconcile, SystemOutputChangeStopsAReleasingRouteAtOnce) {
    saved->setAppVolume(0.5F, "app");
    pass({}, {"app"}, playback(Speakers, "speakers"));
    const auto volumeRoute = route("app");
    saved->setAppVolume(1.0F, "app");
    // At full volume there is nothing to move to the new output, so the route ends without a
    // replacement.
    pass({}, {"app"}, playback(A, "uid-a"));
    EXPECT_EQ(volumeRoute->stops, 1);
    EXPECT_FALSE(route("app"));
    EXPECT_EQ(runChecks(), 1) << "the cancelled check does nothing";
    EXPECT_EQ(volumeRoute->stops, 1);
}

TEST_F(Reconcile, PinnedRouteStaysAtFullVolume) {
    saved->toggle(Target{"uid-a", "A", {}}, "app");
    saved->setAppVolume(0.5F, "app");
    pass({{"uid-a", A}}, {"app"});
    saved->setAppVolume(1.0F, "app");
    EXPECT_EQ(route("app")->gains, std::vector<float>{1.0F});
    // The rule still needs the route at full volume, so no release check is queued.
    EXPECT_TRUE(checks.empty());
    EXPECT_TRUE(saved->isAppVolumeApplied("app"));
}

TEST_F(Reconcile, ActiveOutputsAreTheChosenOnesOfARunningPinnedRoute) {
    saved->toggle(Target{"uid-a", "A", {}}, "app");
    saved->toggle(Target{"uid-b", "B", {}}, "app");
    pass({{"uid-a", A}, {"uid-b", B}}, {"app"});
    // Toggling the same UID again takes it out of the rule. No pass follows, so the route still
    // plays on both devices and only the one still chosen is reported.
    saved->toggle(Target{"uid-b", "B", {}}, "app");
    EXPECT_EQ(saved->activeOutputs("app"), (std::map<std::string, AudioDevice>{{"uid-a", A}}));
    route("app")->running = false;
    EXPECT_TRUE(saved->activeOutputs("app").empty());
    EXPECT_FALSE(saved->isAppVolumeApplied("app"));
}

TEST_F(Reconcile, AirPlayChoicesFollowTheirReceiver) {
    const std::string r = "6F1E5B2A-3C4D-4E5F-8A9B-0C1D2E3F4A5B";
    saved->toggle(Target{"U1", "AirPlay", {}}, "app");
    saved->toggle(Target{"usb", "DAC", {}}, "app");
    // No name is known for the receiver yet, so the target learns its ID but keeps the name
    // AirPlay. The DAC has no receiver and stays as it is.
    saved->resolveAirPlay({"U1"}, {{"U1", r}}, {});
    EXPECT_EQ(saved->rules().at("app"), (std::vector<Target>{{"U1", "AirPlay", r}, {"usb", "DAC", {}}}))
        << "the receiver is learned";
    // U1 is gone and U2 is the only listed UID with the same receiver, so the choice moves to U2
    // and takes the receiver's name.
    saved->resolveAirPlay({"U2"}, {{"U2", r}}, {{r, "Kitchen"}});
    EXPECT_EQ(saved->rules().at("app")[0], (Target{"U2", "Kitchen", r}));
    EXPECT_EQ(SavedRoutes::decodeRules(*defaults.data(SavedRoutes::kRulesKey))->at("app")[0], (Target{"U2", "Kitchen", r}))
        << "persisted";
    saved->resolveAirPlay({"U3", "U4"}, {{"U3", r}, {"U4", r}}, {{r, "Kitchen"}});
    EXPECT_EQ(saved->rules().at("app")[0].uid, "U2") << "two candidates: it stays";

    saved->toggle(Target{"U5", "Old", {}}, "two");
    saved->toggle(Target{"U6", "Older", {}}, "two");
    // U5 and U6 both turn out to be the receiver now reached as U7. Moving both would list U7
    // twice, so one target remains.
    saved->resolveAirPlay({"U7"}, {{"U5", r}, {"U6", r}, {"U7", r}}, {{r, "Kitchen"}});
    EXPECT_EQ(saved->rules().at("two"), std::vector<Target>{(Target{"U7", "Kitchen", r})}) << "collapsed into the first";
}
