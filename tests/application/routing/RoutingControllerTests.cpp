/*
 * Runs the whole RoutingController against the simulated audio system on virtual time, and checks
 * when it makes passes, what it logs and which devices, taps and aggregates result. A saved choice
 * takes effect with refresh, while a hardware change reaches the controller through its listeners
 * and leads to a pass a quarter of a second later, which is why tests advance the clock by 0.25
 * before they look. Where something is waited for or cannot be observed, a retry 3 s after the
 * last pass takes over. Listener faults have to be injected before start, as the controller
 * registers its listeners there.
 */
#include <gtest/gtest.h>

#include <random>

#include "VantrelAudio/AppRoute.h"
#include "VantrelAudio/HAL.h"
#include "application/routing/RoutingController.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/OSLogStore.h"
#include "platform/foundation/SystemLog.h"
#include "platform/hal/AudioHardware.h"
#include "platform/hal/CFType.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RouteFixture.h"

namespace {

using Target = SavedRoutes::Target;

// Sets up a Mac with capture granted, the speakers as system output and an AirPlay receiver
// already known from the log. The controller is made in start and not here, so a test can first
// add faults or devices.
class Controller : public RouteFixture {
protected:
    Controller() {
        // The permission monitor runs the program's own probe.
        previous = Bundle::setMain(std::make_shared<Bundle>(PropertyList::Dictionary{}, vantrelExecutable()));
        sim::privacy::State state;
        state.audioCapture = "granted";
        sim::privacy::write(state);
        // The user once picked the AirPlay receiver in Control Center, so the
        // log tells which receiver is behind its session device.
        OSLogStore::local().clear();
        hw().setDefaultOutput(airPlay().id());
        // Ends on the speakers, which the volume-only tests count on as the system output.
        hw().setDefaultOutput(speakers().id());
        // The log lookup only reads a switch once it is half a second old, so a full second makes
        // this one ready before start.
        mac.time().advance(1);
    }
    AudioDevice airPlay() { return device("5B1B6A0E-2C44-4D7A-9E55-31F0C2A8D6B7-1234-Audio"); }
    ~Controller() override {
        // Null when a test never called start. Stopping comes before the queued work is run, so
        // that this work finds a stopped controller, and the old bundle returns last because the
        // work may still need the main bundle.
        if (controller) controller->stop();
        mac.time().runUntilIdle();
        Bundle::setMain(previous);
    }
    void start() {
        controller = RoutingController::make(defaults);
        // The first pass's AirPlay lookup answers and asks for one more pass.
        mac.time().advance(0.25);
    }
    int countLines(const std::string& prefix) const {
        int n = 0;
        // A matching line adds true, which counts as 1. Only the beginning is compared, so a short
        // prefix gathers several kinds of line.
        for (const auto& line : log.lines()) n += line.starts_with(prefix);
        return n;
    }
    /// Makes the next registration of a listener for `selector` on the
    /// system object fail with `status`.
    void refuseSystemListener(AudioObjectPropertySelector selector, OSStatus status) {
        // The last value is how often the fault strikes: 1 refuses a single registration, while
        // -1, used further down, refuses without end.
        hw().inject(sim::Fault{sim::HALCall::addListener, kAudioObjectSystemObject, selector, status, 1});
    }
    // Casts to the real route type, because the saved entry only knows the PlayingRoute interface
    // and tests need the outputs and object IDs. Null if the app has no route.
    std::shared_ptr<AppRoute> route(const std::string& app) {
        const auto& active = controller->saved().active();
        const auto it = active.find(app);
        return it == active.end() ? nullptr : std::dynamic_pointer_cast<AppRoute>(it->second.route);
    }
    /// The UIDs of the devices the app's route plays on, none without a route.
    std::vector<std::string> outputsOf(const std::string& app) {
        std::vector<std::string> uids;
        if (const auto appRoute = route(app)) {
            for (const auto& output : appRoute->outputs()) uids.push_back(output.uid());
        }
        return uids;
    }
    using Strings = std::vector<std::string>;
    /// A multi-output device of the user's own (stacked and public) that
    /// lists the devices with these UIDs, present or not.
    AudioDevice makeMultiOutput(const Strings& uids) {
        // The first UID also becomes the master, so the list must not be empty.
        PropertyList::Array members;
        for (const auto& uid : uids) members.push_back(PropertyList::Dictionary{{"uid", uid}});
        const CFDictionaryRef description = CFCreate(PropertyList(PropertyList::Dictionary{
            {"uid", "com.example.multi-output"}, {"name", "Multi-Output"}, {"master", uids.front()},
            {"subdevices", members}, {"stacked", 1}, {"private", 0}}));
        AudioObjectID id = 0;
        // A failure is reported without ending the test, and the returned device then has the ID
        // 0.
        EXPECT_EQ(AudioHardwareCreateAggregateDevice(description, &id), 0);
        // The description was created here and is owned here, so it is released once the call has
        // used it.
        CFRelease(description);
        return AudioDevice(id);
    }

    std::shared_ptr<const Bundle> previous;
    // The home directory belongs to the base class and therefore exists before this member is
    // built.
    UserDefaults defaults{home.config() / "defaults.plist"};
    // Captures from construction on, so lines logged during start are included.
    SystemLog::Capture log;
    std::shared_ptr<RoutingController> controller;
};

}  // namespace

TEST_F(Controller, ABurstOfNotificationsMakesOnePass) {
    start();
    const int before = controller->passesForTesting();
    // The tenth device arrives 0.18 s after the first, so the whole burst fits into the quarter
    // second before the pass.
    for (int i = 0; i < 10; ++i) {
        sim::DeviceSpec spec;
        spec.uid = "burst-" + std::to_string(i);
        hw().addDevice(spec);
        mac.time().advance(0.02);
    }
    mac.time().advance(0.25);
    EXPECT_EQ(controller->passesForTesting(), before + 1);
}

TEST_F(Controller, RoutesASavedAppAndLogsIt) {
    start();
    controller->saved().toggle(Target{"usb-dac-0001", "USB Audio DAC", {}}, "com.example.music");
    controller->saved().toggle(Target{"bt-headphones-0002", "Bluetooth Headphones", {}}, "com.example.music");
    // A toggle only changes the saved rule; the refresh makes the pass that starts the route.
    controller->refresh();
    EXPECT_TRUE(log.contains("[routing] com.example.music \u2192 USB Audio DAC + Bluetooth Headphones"));
    EXPECT_EQ(countLines("[routing] System Audio Recording: authorized"), 1);
    hw().runCycles(2);
    EXPECT_TRUE(playedSine(dac(), 0, 1024));
    controller->refresh();
    EXPECT_EQ(countLines("[routing] System Audio Recording: "), 1) << "logged again only on a change";
}

TEST_F(Controller, RetriesEveryThreeSecondsWhileSomethingWaits) {
    start();
    EXPECT_FALSE(controller->isRetryScheduledForTesting()) << "nothing to route, nothing to wait for";
    controller->saved().toggle(Target{"kitchen", "Kitchen", {}}, "com.example.music");
    controller->refresh();
    EXPECT_EQ(controller->saved().status().at("com.example.music"), "Waiting for device");
    const int before = controller->passesForTesting();
    // Retries fall at 3, 6 and 9 s, and the one due exactly at the end of the advance is included.
    mac.time().advance(9);
    EXPECT_EQ(controller->passesForTesting(), before + 3);

    sim::DeviceSpec kitchen;
    kitchen.uid = "kitchen";
    kitchen.name = "Kitchen";
    hw().addDevice(kitchen);
    // Far less than the 3 s of a retry, so the route can only come from the device list
    // notification.
    mac.time().advance(0.25);
    EXPECT_TRUE(controller->saved().status().empty());
    EXPECT_TRUE(log.contains("[routing] com.example.music \u2192 Kitchen"));
    EXPECT_FALSE(controller->isRetryScheduledForTesting());
}

TEST_F(Controller, EachAppsStatusIsLoggedWhenItChangesAndOnlyThen) {
    start();
    // Every status in this test is a wait (a route that fails has a line of
    // its own in the same form).
    const auto statusLines = [&] {
        std::vector<std::string> lines;
        for (const auto& line : log.lines()) {
            // Route lines have an arrow and no wait text, so they are filtered out here.
            if (line.starts_with("[routing] com.example.") && line.find(": Waiting for ") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    controller->saved().toggle(Target{"kitchen", "Kitchen", {}}, "com.example.music");
    controller->saved().toggle(Target{"usb-dac-0001", "USB Audio DAC", {}}, "com.example.chat");
    controller->refresh();
    // The two apps wait for different things: music is running without its device, and chat has
    // its device but is not running. The lines come in order of bundle ID, although music was
    // chosen first.
    EXPECT_EQ(statusLines(), (std::vector<std::string>{"[routing] com.example.chat: Waiting for app",
                                                       "[routing] com.example.music: Waiting for device"}));

    mac.time().advance(9);  // three retries, nothing changed
    EXPECT_EQ(statusLines().size(), 2u);

    // The DAC serves the music while the kitchen is still missing.
    controller->saved().toggle(Target{"usb-dac-0001", "USB Audio DAC", {}}, "com.example.music");
    controller->refresh();
    ASSERT_EQ(statusLines().size(), 3u);
    EXPECT_EQ(statusLines()[2], "[routing] com.example.music: Waiting for Kitchen");

    sim::DeviceSpec kitchen;
    kitchen.uid = "kitchen";
    kitchen.name = "Kitchen";
    const auto kitchenID = hw().addDevice(kitchen);
    mac.time().advance(0.25);
    EXPECT_EQ(statusLines().size(), 3u) << "served: nothing to say but the route";
    EXPECT_TRUE(log.contains("[routing] com.example.music \u2192 Kitchen + USB Audio DAC") ||
                log.contains("[routing] com.example.music \u2192 USB Audio DAC + Kitchen"));

    // The DAC keeps playing, so the same wait as before returns. It is logged again because the
    // status in between was empty: the comparison is with the last status, not with earlier lines.
    hw().removeDevice(kitchenID);
    mac.time().advance(0.25);
    ASSERT_EQ(statusLines().size(), 4u) << "waiting again is said again";
    EXPECT_EQ(statusLines()[3], "[routing] com.example.music: Waiting for Kitchen");
}

TEST_F(Controller, PermissionIsLoggedAgainAfterAPassWithoutCapture) {
    start();
    controller->saved().toggle(Target{"usb-dac-0001", "DAC", {}}, "com.example.music");
    controller->refresh();
    // Toggling with no target clears the app's rule. The next pass has nothing to capture and
    // forgets that the permission was logged, so the third refresh logs it a second time.
    controller->saved().toggle(std::nullopt, "com.example.music");
    controller->refresh();
    controller->saved().toggle(Target{"usb-dac-0001", "DAC", {}}, "com.example.music");
    controller->refresh();
    EXPECT_EQ(countLines("[routing] System Audio Recording: authorized"), 2);
}

TEST_F(Controller, VolumeChangesPassOnlyWhenCrossingFullVolumeWithoutAPinnedRoute) {
    start();
    controller->saved().toggle(Target{"usb-dac-0001", "DAC", {}}, "com.example.music");
    controller->refresh();
    int passes = controller->passesForTesting();
    controller->setAppVolume(0.5F, "com.example.music");
    EXPECT_EQ(controller->passesForTesting(), passes) << "the pinned route takes the gain itself";

    passes = controller->passesForTesting();
    // This app has no rule, so leaving full volume needs a new route and with it a pass. From 0.5
    // to 0.4 the existing route just takes the gain, and returning to 1.0 crosses the line again:
    // one pass, none, then one more.
    controller->setAppVolume(0.5F, "com.example.meet");
    EXPECT_EQ(controller->passesForTesting(), passes + 1);
    controller->setAppVolume(0.4F, "com.example.meet");
    EXPECT_EQ(controller->passesForTesting(), passes + 1);
    controller->setAppVolume(1.0F, "com.example.meet");
    EXPECT_EQ(controller->passesForTesting(), passes + 2);
}

TEST_F(Controller, OutputNameIsTheReceiversOnceKnown) {
    start();
    // A device that is not AirPlay keeps its hardware name.
    EXPECT_EQ(controller->outputName(dac()), "USB Audio DAC");
    EXPECT_EQ(controller->outputName(airPlay()), "Living Room") << "not the device's own name, " << airPlay().name();
    EXPECT_FALSE(controller->isRetryScheduledForTesting()) << "the lookup is finished";
}

TEST_F(Controller, SavedAirPlayChoiceLearnsItsReceiver) {
    start();
    controller->saved().toggle(Target{airPlay().uid(), "AirPlay", {}}, "com.example.music");
    controller->refresh();
    // The pass has rewritten the saved target: the device UID is unchanged, while the receiver ID
    // is filled in and the name AirPlay gives way to the receiver's.
    EXPECT_EQ(controller->saved().rules().at("com.example.music")[0],
              (Target{airPlay().uid(), "Living Room", "0E6C3F52-7A1D-4C8B-9F20-5D4E3B2A1C0F"}));
}

TEST_F(Controller, NothingHappensAfterStop) {
    start();
    controller->saved().toggle(Target{"kitchen", "Kitchen", {}}, "com.example.music");
    controller->refresh();
    bool answered = false;
    // Asked just before the stop, so its answer is still outstanding when the controller ends.
    controller->requestCapturePermission([&](std::optional<bool>) { answered = true; });
    controller->stop();
    const int passes = controller->passesForTesting();
    hw().addDevice(sim::DeviceSpec{});
    // Long enough for a gathered notification and three retries, had any survived the stop.
    mac.time().advance(10);
    controller->refresh();
    EXPECT_EQ(controller->passesForTesting(), passes);
    EXPECT_FALSE(answered) << "a late answer is not passed on";
    // The stop also gives back what the controller held in the audio system, both taps and
    // listeners.
    EXPECT_TRUE(hw().tapIDs().empty());
    EXPECT_EQ(hw().listenerCount(), 0);
}

TEST_F(Controller, SavedAirPlayChoiceFollowsItsReceiverAcrossAReconnection) {
    start();
    controller->saved().toggle(Target{airPlay().uid(), "AirPlay", {}}, "com.example.music");
    controller->refresh();
    ASSERT_TRUE(controller->saved().active().contains("com.example.music"));
    const std::string receiver = "0E6C3F52-7A1D-4C8B-9F20-5D4E3B2A1C0F";

    // The receiver drops off and connects again under a new session UID; the
    // user picks it in Control Center, and later goes back to the speakers.
    const AudioDevice again(hw().reconnectAirPlay(airPlay().id()));
    mac.time().advance(0.25);
    EXPECT_EQ(controller->saved().status().at("com.example.music"), "Waiting for device");
    hw().setDefaultOutput(again.id());
    hw().setDefaultOutput(speakers().id());
    mac.time().advance(3.5);  // the lookup reads once the switch is half a second old
    // The receiver ID ties the two sessions together: the rule now names the new UID, and receiver
    // and name are kept.
    EXPECT_EQ(controller->saved().rules().at("com.example.music"),
              std::vector<Target>{(Target{again.uid(), "Living Room", receiver})});
    EXPECT_TRUE(controller->saved().status().empty());
    EXPECT_TRUE(log.contains("[routing] com.example.music \u2192 AirPlay"));
    // Drops what was recorded so far, so the check below covers only the two cycles that follow.
    hw().clearRecordings();
    hw().runCycles(2);
    EXPECT_TRUE(playedSine(again, 0, 1024));
}

TEST_F(Controller, AnUnobservedDeviceListIsLoggedAndMadeUpForByRetrying) {
    // Has to come before start, where the listener is registered; the fault would otherwise find
    // nothing to refuse.
    refuseSystemListener(kAudioHardwarePropertyDevices, kAudioHardwareUnspecifiedError);
    start();
    // The status is shown as a number and as four characters: 2003329396 is 0x77686174, whose
    // bytes spell 'what'.
    EXPECT_TRUE(log.contains("[routing] Could not observe audio changes: listen for a property change failed: "
                             "2003329396 'what'"));
    EXPECT_EQ(countLines("[routing] Could not observe"), 1) << "the system output is observed";
    EXPECT_EQ(hw().callCount(sim::HALCall::addListener, kAudioHardwarePropertyProcessObjectList), 0)
        << "the process list is not tried once the device list failed";
    EXPECT_FALSE(controller->isRetryScheduledForTesting()) << "nothing to route, nothing to wait for";

    // Routed and nothing waiting for a device or an app, yet the lists
    // cannot be followed, so the passes come from the timer.
    controller->saved().toggle(Target{"usb-dac-0001", "DAC", {}}, "com.example.music");
    controller->refresh();
    ASSERT_TRUE(route("com.example.music"));
    EXPECT_TRUE(controller->saved().status().empty());
    const int before = controller->passesForTesting();
    mac.time().advance(9);
    // No status is left to wait for, so these three passes in 9 s come from the failed listener
    // alone.
    EXPECT_EQ(controller->passesForTesting(), before + 3);
}

TEST_F(Controller, AnUnobservedSystemOutputIsLoggedAndMadeUpForByRetrying) {
    refuseSystemListener(kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwareIllegalOperationError);
    start();
    EXPECT_TRUE(log.contains("[routing] Could not observe system output: listen for a property change failed: "
                             "1852797029 'nope'"));
    EXPECT_EQ(countLines("[routing] Could not observe"), 1) << "both lists are observed";
    // Unlike a refused device list, a refused system output does not keep the process list from
    // being observed.
    EXPECT_EQ(hw().callCount(sim::HALCall::addListener, kAudioHardwarePropertyProcessObjectList), 1);

    controller->saved().toggle(Target{"usb-dac-0001", "DAC", {}}, "com.example.music");
    controller->refresh();
    EXPECT_FALSE(controller->isRetryScheduledForTesting()) << "a pinned route does not follow the system output";

    // A volume-only route plays on the system output, which only the timer
    // can notice moving.
    controller->setAppVolume(0.5F, "com.example.meet");
    EXPECT_EQ(outputsOf("com.example.meet"), Strings{"BuiltInSpeakerDevice"});
    hw().setDefaultOutput(headphones().id());
    mac.time().advance(2.9);
    EXPECT_EQ(outputsOf("com.example.meet"), Strings{"BuiltInSpeakerDevice"});
    mac.time().advance(0.1);
    EXPECT_EQ(outputsOf("com.example.meet"), Strings{"bt-headphones-0002"});
}

TEST_F(Controller, ARouteThatFailsLaterIsLoggedAndBringsOnePass) {
    // With the device list unobserved, only the route's own failure can ask
    // for a pass before the next retry, 3 s after the last pass.
    refuseSystemListener(kAudioHardwarePropertyDevices, kAudioHardwareUnspecifiedError);
    start();
    controller->saved().toggle(Target{"usb-dac-0001", "DAC", {}}, "com.example.music");
    controller->refresh();
    ASSERT_TRUE(route("com.example.music"));
    const int passes = controller->passesForTesting();

    // Read before the removal, because dac() looks up a device that is gone afterwards.
    const std::string dacID = std::to_string(dac().id());
    hw().removeDevice(dac().id());
    // Delivers the failure without moving the clock on to the pass it has asked for.
    mac.time().runUntilIdle();
    // Counted before the pass, which would add the wait for the device under the same prefix.
    EXPECT_EQ(countLines("[routing] com.example.music: "), 1);
    EXPECT_TRUE(log.contains("[routing] com.example.music: no output device matches disconnected device " + dacID));
    EXPECT_EQ(controller->passesForTesting(), passes);
    mac.time().advance(0.2);
    EXPECT_EQ(controller->passesForTesting(), passes);
    // Brings the time since the failure to 0.25 s, the same delay that hardware notifications get.
    mac.time().advance(0.05);
    EXPECT_EQ(controller->passesForTesting(), passes + 1);
    EXPECT_FALSE(route("com.example.music"));
    EXPECT_EQ(controller->saved().status(),
              (std::map<std::string, std::string>{{"com.example.music", "Waiting for device"}}));
    EXPECT_TRUE(hw().tapIDs().empty());
    // Stays just below the 3 s after which a retry would make a pass of its own.
    mac.time().advance(2.9);
    EXPECT_EQ(controller->passesForTesting(), passes + 1) << "the failure asks for one pass only";
}

TEST_F(Controller, AnAggregateSystemOutputHasItsMembersWatched) {
    // One member is not plugged in yet.
    const AudioDevice aggregate = makeMultiOutput({"BuiltInSpeakerDevice", "usb-dac-0001", "kitchen"});
    // With the device list unobserved, only the member watch can tell of a
    // new member before the next retry, 3 s after the last pass.
    refuseSystemListener(kAudioHardwarePropertyDevices, kAudioHardwareUnspecifiedError);
    start();

    controller->setAppVolume(0.5F, "com.example.meet");
    EXPECT_EQ(hw().listenerCount(aggregate.id()), 0) << "the system output is not the aggregate yet";
    hw().setDefaultOutput(aggregate.id());
    mac.time().advance(0.25);
    EXPECT_EQ(hw().listenerCount(aggregate.id()), 3) << "active and full member lists and composition";
    // The member that is not plugged in is left out instead of failing the route.
    EXPECT_EQ(outputsOf("com.example.meet"), (Strings{"BuiltInSpeakerDevice", "usb-dac-0001"}));

    const int passes = controller->passesForTesting();
    sim::DeviceSpec kitchen;
    kitchen.uid = "kitchen";
    kitchen.name = "Kitchen";
    hw().addDevice(kitchen);
    mac.time().advance(0.25);
    EXPECT_EQ(controller->passesForTesting(), passes + 1);
    // The new member is placed by UID and not by its position in the aggregate, where kitchen came
    // last. Capitals sort before small letters, so the speakers stay first.
    EXPECT_EQ(outputsOf("com.example.meet"), (Strings{"BuiltInSpeakerDevice", "kitchen", "usb-dac-0001"}));
    EXPECT_EQ(hw().callCount(sim::HALCall::addListener, kAudioAggregateDevicePropertyActiveSubDeviceList), 1)
        << "the aggregate stays watched through later passes";

    hw().setDefaultOutput(speakers().id());
    mac.time().advance(0.25);
    // Listeners on the old aggregate are removed once it is no longer the system output; otherwise
    // its member changes would go on causing passes.
    EXPECT_EQ(hw().listenerCount(aggregate.id()), 0);
    EXPECT_EQ(outputsOf("com.example.meet"), Strings{"BuiltInSpeakerDevice"});
}

TEST_F(Controller, AnAggregateSystemOutputWhoseMembersCannotBeWatchedIsRetried) {
    const AudioDevice aggregate = makeMultiOutput({"BuiltInSpeakerDevice", "usb-dac-0001"});
    // Without a selector the fault covers any listener on this aggregate, and -1 keeps it on for
    // later attempts too. Listeners on other objects still work.
    hw().inject(sim::Fault{sim::HALCall::addListener, aggregate.id(), std::nullopt, kAudioHardwareUnspecifiedError, -1});
    start();
    controller->setAppVolume(0.5F, "com.example.meet");
    EXPECT_FALSE(controller->isRetryScheduledForTesting()) << "the speakers' changes are heard";

    hw().setDefaultOutput(aggregate.id());
    mac.time().advance(0.25);
    // Being unable to watch the members does not keep the route from starting on them.
    EXPECT_EQ(outputsOf("com.example.meet"), (Strings{"BuiltInSpeakerDevice", "usb-dac-0001"}));
    EXPECT_EQ(hw().listenerCount(aggregate.id()), 0);
    const int passes = controller->passesForTesting();
    mac.time().advance(9);
    // Changes to the members would go unheard, so the retry stays on although nothing is waiting.
    EXPECT_EQ(controller->passesForTesting(), passes + 3);
}

TEST_F(Controller, AppFollowsItsDeviceAwayAndBack) {
    start();
    controller->saved().toggle(Target{"usb-dac-0001", "USB Audio DAC", {}}, "com.example.music");
    controller->refresh();
    ASSERT_TRUE(route("com.example.music"));
    hw().runCycles(2);
    EXPECT_TRUE(playedSine(dac(), 0, 1024));
    EXPECT_TRUE(silent(speakers(), 0));

    // The same UID and name make this the same device to the saved rule, although the audio system
    // will give it a new object ID.
    sim::DeviceSpec spec;
    spec.uid = "usb-dac-0001";
    spec.name = "USB Audio DAC";
    hw().removeDevice(dac().id());
    mac.time().advance(0.25);
    EXPECT_FALSE(route("com.example.music"));
    EXPECT_EQ(controller->saved().status(),
              (std::map<std::string, std::string>{{"com.example.music", "Waiting for device"}}));
    EXPECT_TRUE(hw().tapIDs().empty());

    const AudioDevice back(hw().addDevice(spec));
    mac.time().advance(0.25);
    ASSERT_TRUE(route("com.example.music"));
    // The route must be built on the new object, since the old ID refers to nothing any more.
    EXPECT_EQ(route("com.example.music")->outputs(), std::vector<AudioDevice>{back}) << "the new device, not the old";
    EXPECT_TRUE(controller->saved().status().empty());
    hw().clearRecordings();
    hw().runCycles(2);
    EXPECT_FALSE(silent(back, 0)) << "the music plays on where the sine has got to";
    EXPECT_TRUE(silent(speakers(), 0));
}

TEST_F(Controller, VolumeOnlyRouteFadesBackAndIsReleased) {
    start();
    controller->setAppVolume(0.5F, "com.example.music");
    const auto volumeRoute = route("com.example.music");
    ASSERT_TRUE(volumeRoute);
    EXPECT_EQ(outputsOf("com.example.music"), Strings{"BuiltInSpeakerDevice"});
    // Lets the route render at half volume first, so that the change to 1.0 has a fade to
    // complete.
    hw().runCycles(2);
    controller->setAppVolume(1.0F, "com.example.music");
    EXPECT_EQ(route("com.example.music"), volumeRoute) << "the pass at 100 % lets the fade finish";
    EXPECT_TRUE(volumeRoute->isRunning());
    hw().runCycles(2);  // the fade to 1.0 completes within these cycles
    // The release hangs on a short check that sees unity gain reached. This is too soon for a
    // gathered pass or a retry to have ended the route.
    mac.time().advance(0.05);
    EXPECT_FALSE(route("com.example.music"));
    EXPECT_FALSE(volumeRoute->isRunning());
    EXPECT_TRUE(hw().tapIDs().empty());
}

// However devices, apps, rules and volumes change, no process is ever in two
// live taps, and nothing of a stopped route stays behind. Choices go through
// the controller as the menu makes them; everything else is left to its
// listeners and passes.
TEST_F(Controller, AnAppIsNeverCapturedByTwoRoutes) {
    start();
    // A fixed seed draws the same numbers in every run, which helps to reach a failing step again.
    std::mt19937 random(20261216);
    const std::vector<std::string> apps{"com.example.music", "com.example.browser", "com.example.meet"};
    const std::vector<std::string> uids{"usb-dac-0001", "bt-headphones-0002", "hdmi-display-0003", "BuiltInSpeakerDevice"};
    // Holds the description of a removed device so that a later step can plug it back in.
    std::map<std::string, sim::DeviceSpec> unplugged;
    // The ranges lie 1000 apart and 300 steps add at most 300 processes, so the apps cannot run
    // into each other's numbers.
    std::map<std::string, int> nextPID{{"com.example.music", 1000}, {"com.example.browser", 2000}, {"com.example.meet", 3000}};
    // The list must not be empty, because the remainder by zero is undefined; the process step
    // checks for that first.
    const auto pick = [&](const auto& list) { return list[random() % list.size()]; };
    int stepsWithTaps = 0;
    // Returns the first process that appears in two tap descriptions, or nothing. Inserting into
    // the set fails exactly when an earlier tap already listed the process.
    const auto doublyCaptured = [this]() -> std::optional<AudioObjectID> {
        std::set<AudioObjectID> captured;
        for (const auto tap : hw().tapIDs()) {
            const auto description = hw().tapDescription(tap);
            if (!description) continue;
            for (const auto process : description->processes) {
                if (!captured.insert(process).second) return process;
            }
        }
        return std::nullopt;
    };
    // Also checked as each tap is made: a replacement started before the
    // route it replaces is stopped would be gone again by the end of a pass.
    const auto capturedTwiceWhileMaking = std::make_shared<std::optional<AudioObjectID>>();
    hw().afterCall(
        sim::HALCall::createProcessTap, 0,
        [doublyCaptured, capturedTwiceWhileMaking] {
            // Keeps the first finding, so a later clean check cannot wipe it out before the step
            // looks.
            if (!*capturedTwiceWhileMaking) *capturedTwiceWhileMaking = doublyCaptured();
        },
        -1);

    for (int step = 0; step < 300; ++step) {
        switch (random() % 6) {
            case 0: {  // unplug or plug a device
                const auto uid = pick(uids);
                // Presence in the hardware decides the direction: a device that is there is
                // removed, and one removed earlier comes back. The map entry can stay after a
                // return, since this branch is taken first.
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
                    // Asks for the owning app, so helper processes are counted with the app they
                    // belong to.
                    if (AudioProcess(id).owningAppBundleID() == app) own.push_back(id);
                }
                // With no process left the app always gets a new one; otherwise the two outcomes
                // are about equally likely.
                if (!own.empty() && random() % 2) {
                    hw().removeProcess(pick(own));
                } else {
                    // Half of the new processes carry a helper's bundle ID, so a route has to
                    // gather processes by owner and not by exact ID.
                    hw().addProcess({nextPID[app]++, random() % 2 ? app : app + ".helper", true, sim::Signal::silence()});
                }
                break;
            }
            case 2: {
                const auto uid = pick(uids);
                // Choosing a device a second time takes it out of the rule, so this step both adds
                // and removes pinned devices.
                controller->saved().toggle(Target{uid, "device", {}}, pick(apps));
                controller->refresh();
                break;
            }
            case 3:
                // Gives 0, 0.25, 0.5, 0.75 or 1. The last one is full volume and starts the
                // release of a volume-only route.
                controller->setAppVolume(static_cast<float>(random() % 5) / 4.0F, pick(apps));
                break;
            case 4:
                // Does nothing when the chosen device is currently unplugged.
                if (const auto id = hw().deviceWithUID(pick(uids))) hw().setDefaultOutput(*id);
                break;
            default:
                hw().runCycles(1);
                break;
        }
        // Lets the gathered notifications lead to their pass, so the checks below see a settled
        // state.
        mac.time().advance(0.25);

        ASSERT_EQ(*capturedTwiceWhileMaking, std::nullopt) << "a process in two taps during step " << step;
        ASSERT_EQ(doublyCaptured(), std::nullopt) << "a process in two taps after step " << step;
        std::set<AudioObjectID> liveTaps;
        std::set<AudioObjectID> liveAggregates;
        for (const auto& [app, entry] : controller->saved().active()) {
            const auto appRoute = std::dynamic_pointer_cast<AppRoute>(entry.route);
            // An ID of 0 means the route has no such object at the moment and must not enter the
            // comparison.
            if (appRoute->tapIDForTesting()) liveTaps.insert(appRoute->tapIDForTesting());
            if (appRoute->aggregateIDForTesting()) liveAggregates.insert(appRoute->aggregateIDForTesting());
        }
        const auto taps = hw().tapIDs();
        const auto aggregates = hw().aggregateIDs();
        // Equality checks both directions: a tap left over from a stopped route fails, and so does
        // a route whose tap has disappeared.
        ASSERT_EQ(std::set<AudioObjectID>(taps.begin(), taps.end()), liveTaps) << "step " << step;
        if (!taps.empty()) ++stepsWithTaps;
        ASSERT_EQ(std::set<AudioObjectID>(aggregates.begin(), aggregates.end()), liveAggregates) << "step " << step;
    }
    EXPECT_GT(stepsWithTaps, 100) << "the walk must keep routes busy to mean anything";
    controller->stop();
    EXPECT_TRUE(hw().tapIDs().empty());
    EXPECT_EQ(hw().ioProcCount(), 0);
}

// What the audio system refuses to remove when a route ends is not forgotten:
// each pass tries again before it makes new taps, and so does a retry every
// 3 s, for a minute.
TEST_F(Controller, ARoutesObjectsTheAudioSystemRefusesToRemoveAreRemovedLater) {
    start();
    const Target dacTarget{"usb-dac-0001", "USB Audio DAC", {}};
    // Starts a route, makes the audio system refuse to remove its tap and aggregate the given
    // number of times, then ends the route. Ending it uses up the first refusal, so both objects
    // are still there on return.
    const auto routeAndEnd = [&](int refusals) {
        controller->saved().toggle(dacTarget, "com.example.music");
        controller->refresh();
        const auto route = this->route("com.example.music");
        EXPECT_TRUE(route);
        if (!route) return std::pair<AudioObjectID, AudioObjectID>{};
        // Both IDs are read while the route is alive, because the faults are aimed at exactly
        // these objects.
        const auto tap = route->tapIDForTesting();
        const auto aggregate = route->aggregateIDForTesting();
        hw().inject(sim::Fault{sim::HALCall::destroyProcessTap, tap, {}, kAudioHardwareIllegalOperationError, refusals});
        hw().inject(
            sim::Fault{sim::HALCall::destroyAggregateDevice, aggregate, {}, kAudioHardwareIllegalOperationError, refusals});
        // The second toggle of the same target clears the rule, and the refresh then ends the
        // route.
        controller->saved().toggle(dacTarget, "com.example.music");
        controller->refresh();
        EXPECT_FALSE(this->route("com.example.music"));
        EXPECT_EQ(hw().tapIDs(), std::vector<AudioObjectID>{tap});
        EXPECT_EQ(hw().aggregateIDs(), std::vector<AudioObjectID>{aggregate});
        return std::pair{tap, aggregate};
    };

    // Two refusals: one is spent as the route ends and one on the retry at 3 s, so the retry at 6
    // s succeeds.
    const auto [tap, aggregate] = routeAndEnd(2);
    mac.time().advance(3);  // refused once more
    EXPECT_EQ(hw().tapIDs(), std::vector<AudioObjectID>{tap});
    mac.time().advance(3);
    EXPECT_TRUE(hw().tapIDs().empty());
    EXPECT_TRUE(hw().aggregateIDs().empty());

    // A pass tries before the retry is due.
    routeAndEnd(1);
    // The only refusal was spent when the route ended, so this pass succeeds without the clock
    // moving at all.
    controller->refresh();
    EXPECT_TRUE(hw().tapIDs().empty());
    EXPECT_TRUE(hw().aggregateIDs().empty());

    // Refused for good: after a minute of tries they are left to the audio
    // system, with one line.
    routeAndEnd(-1);
    mac.time().advance(60);
    EXPECT_EQ(hw().tapIDs().size(), 1U);
    // The tap still exists, but it is no longer on the list of removals to try again.
    EXPECT_TRUE(HAL::refusedRemovalsForTesting().empty());
    // The two objects are the tap and the aggregate, reported together in one line.
    EXPECT_EQ(countLines("[audio] The audio system keeps refusing to remove 2 objects of ours; they are left to it"), 1);
    // This fault never runs out by itself, so it is lifted before the fixture is taken down.
    hw().clearFaults();
}
