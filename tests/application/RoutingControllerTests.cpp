/*
 * Drives a RoutingController over simulated audio hardware and a simulated clock, and checks when
 * it makes a pass, what it saves and logs, and that it goes quiet once stopped. A test changes
 * saved routes, volumes or hardware, then calls refresh() or advances the clock, and reads the
 * pass counter, the captured log or the recorded sound. The fixture's constructor sets up the
 * permission, the probe and the AirPlay traces, and start() then makes the controller, whose first
 * pass relies on them.
 */
#include <gtest/gtest.h>

#include "VantrelAudio/AppRoute.h"
#include "application/RoutingController.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/OSLogStore.h"
#include "platform/foundation/SystemLog.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RouteFixture.h"

namespace {

using Target = SavedRoutes::Target;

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
        hw().setDefaultOutput(speakers().id());
        // The lookup reads a switch once it is half a second old. One second of clock time puts
        // the switch above past that age before the controller starts.
        mac.time().advance(1);
    }
    // Finds the device by the UID of its first session. A reconnection gives it a new UID, so a
    // test that reconnects keeps the new device itself.
    AudioDevice airPlay() { return device("5B1B6A0E-2C44-4D7A-9E55-31F0C2A8D6B7-1234-Audio"); }
    // stop() comes before runUntilIdle because a waiting route schedules a retry every three
    // seconds, which would keep giving the clock new work.
    ~Controller() override {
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
        for (const auto& line : log.lines()) n += line.starts_with(prefix);
        return n;
    }

    std::shared_ptr<const Bundle> previous;
    UserDefaults defaults{home.config() / "defaults.plist"};
    // Declared before the controller, so it captures from before start() and is destroyed after
    // the controller.
    SystemLog::Capture log;
    std::shared_ptr<RoutingController> controller;
};

}  // namespace

TEST_F(Controller, ABurstOfNotificationsMakesOnePass) {
    start();
    const int before = controller->passesForTesting();
    for (int i = 0; i < 10; ++i) {
        sim::DeviceSpec spec;
        spec.uid = "burst-" + std::to_string(i);
        hw().addDevice(spec);
        mac.time().advance(0.02);
    }
    // Ten additions 0.02 s apart take 0.2 s, and this wait gives the pass they share time to run.
    // One pass for each notification would have raised the counter by ten.
    mac.time().advance(0.25);
    EXPECT_EQ(controller->passesForTesting(), before + 1);
}

TEST_F(Controller, RoutesASavedAppAndLogsIt) {
    start();
    controller->saved().toggle(Target{"usb-dac-0001", "USB Audio DAC", {}}, "com.example.music");
    controller->saved().toggle(Target{"bt-headphones-0002", "Bluetooth Headphones", {}}, "com.example.music");
    // The two toggles add up to one rule with two outputs. refresh() makes the pass at once,
    // without waiting for the clock.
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
    // Nine seconds hold three retries, at 3, 6 and 9 s, hence before + 3.
    mac.time().advance(9);
    EXPECT_EQ(controller->passesForTesting(), before + 3);

    sim::DeviceSpec kitchen;
    kitchen.uid = "kitchen";
    kitchen.name = "Kitchen";
    hw().addDevice(kitchen);
    // The arrival itself brings a pass, well before the next retry would be due at 3 s. With
    // nothing left waiting, the retry is dropped.
    mac.time().advance(0.25);
    EXPECT_TRUE(controller->saved().status().empty());
    EXPECT_TRUE(log.contains("[routing] com.example.music \u2192 Kitchen"));
    EXPECT_FALSE(controller->isRetryScheduledForTesting());
}

TEST_F(Controller, PermissionIsLoggedAgainAfterAPassWithoutCapture) {
    start();
    controller->saved().toggle(Target{"usb-dac-0001", "DAC", {}}, "com.example.music");
    controller->refresh();
    // Toggling with no target clears the app's rule, so the next pass captures nothing and the
    // logged permission is forgotten. The third pass captures again and logs it a second time.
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

    // This app has no pinned route, so it has to be captured just while its volume is below full.
    // From 1.0 to 0.5 crosses that line and makes a pass, 0.5 to 0.4 stays below it and makes
    // none, and 0.4 to 1.0 crosses back, which gives passes + 2.
    passes = controller->passesForTesting();
    controller->setAppVolume(0.5F, "com.example.meet");
    EXPECT_EQ(controller->passesForTesting(), passes + 1);
    controller->setAppVolume(0.4F, "com.example.meet");
    EXPECT_EQ(controller->passesForTesting(), passes + 1);
    controller->setAppVolume(1.0F, "com.example.meet");
    EXPECT_EQ(controller->passesForTesting(), passes + 2);
}

TEST_F(Controller, OutputNameIsTheReceiversOnceKnown) {
    start();
    EXPECT_EQ(controller->outputName(dac()), "USB Audio DAC");
    EXPECT_EQ(controller->outputName(airPlay()), "Living Room") << "not the device's own name, " << airPlay().name();
    EXPECT_FALSE(controller->isRetryScheduledForTesting()) << "the lookup is finished";
}

TEST_F(Controller, SavedAirPlayChoiceLearnsItsReceiver) {
    start();
    controller->saved().toggle(Target{airPlay().uid(), "AirPlay", {}}, "com.example.music");
    controller->refresh();
    // The choice was saved without a receiver. The pass keeps its UID and fills in the receiver's
    // name and identifier, by which the rule can be followed to a later session.
    EXPECT_EQ(controller->saved().rules().at("com.example.music")[0],
              (Target{airPlay().uid(), "Living Room", "0E6C3F52-7A1D-4C8B-9F20-5D4E3B2A1C0F"}));
}

TEST_F(Controller, NothingHappensAfterStop) {
    start();
    controller->saved().toggle(Target{"kitchen", "Kitchen", {}}, "com.example.music");
    controller->refresh();
    bool answered = false;
    controller->requestCapturePermission([&](std::optional<bool>) { answered = true; });
    // At this point a retry is scheduled for the missing Kitchen and a permission answer is
    // outstanding, so stop() has both to deal with.
    controller->stop();
    const int passes = controller->passesForTesting();
    // A new device, ten seconds of clock time and a direct refresh() are three separate ways to a
    // pass, and none of them may work now.
    hw().addDevice(sim::DeviceSpec{});
    mac.time().advance(10);
    controller->refresh();
    EXPECT_EQ(controller->passesForTesting(), passes);
    EXPECT_FALSE(answered) << "a late answer is not passed on";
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
    // Picking the new session device and leaving it again writes the log traces that tie it to the
    // same receiver.
    hw().setDefaultOutput(again.id());
    hw().setDefaultOutput(speakers().id());
    mac.time().advance(3.5);  // the lookup reads once the switch is half a second old
    // The target is rewritten in place: a new UID with the same receiver, and still one entry, not
    // the old one beside the new.
    EXPECT_EQ(controller->saved().rules().at("com.example.music"),
              std::vector<Target>{(Target{again.uid(), "Living Room", receiver})});
    EXPECT_TRUE(controller->saved().status().empty());
    EXPECT_TRUE(log.contains("[routing] com.example.music \u2192 AirPlay"));
    // Earlier recordings are dropped, so the sine found below was played after the route moved.
    hw().clearRecordings();
    hw().runCycles(2);
    EXPECT_TRUE(playedSine(again, 0, 1024));
}
