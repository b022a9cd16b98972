/*
 * Follows a property change from the simulated hardware to the code that reacts to it. A
 * HALListener registers a callback that is delivered on the main queue, so the tests drive
 * simulated time before they count calls. A RouteObservation builds on such a subscription: it
 * refreshes once when made and again on changes, and the first failure ends it. The listener count
 * of the hardware shows whether registrations were given back.
 */
#include <gtest/gtest.h>

#include "VantrelAudio/HALListener.h"
#include "VantrelAudio/RouteObservation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/SimulatedMac.h"

namespace {
using sim::Fault;
using sim::HALCall;

sim::DeviceSpec device(std::string uid) {
    sim::DeviceSpec spec;
    spec.uid = std::move(uid);
    return spec;
}
}  // namespace

TEST(HALListener, DeliversLaterOnTheMainQueueAndCancelsOnce) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    int calls = 0;
    auto listener = HALListener::systemOutput([&] { ++calls; });
    EXPECT_TRUE(listener->isRegistered());
    hw.setDefaultOutput(*hw.deviceWithUID("usb-dac-0001"));
    // Still 0, because changing the output just queues the callback.
    EXPECT_EQ(calls, 0);
    mac.time().runUntilIdle();
    EXPECT_EQ(calls, 1);

    listener->cancel();
    listener->cancel();
    listener.reset();
    EXPECT_EQ(hw.callCount(HALCall::removeListener), 1) << "one removal for cancel, none for destruction";
    // Chooses yet another device so that the default output really changes once more. The count
    // must stay at 1 now that the listener is cancelled.
    hw.setDefaultOutput(*hw.deviceWithUID("hdmi-display-0003"));
    mac.time().runUntilIdle();
    EXPECT_EQ(calls, 1);
}

TEST(HALListener, DestructionRemovesTheRegistration) {
    SimulatedMac mac(sim::World::standard());
    {
        // Nobody cancels this listener, so leaving the block has to remove the registration.
        auto listener = HALListener::devices([] {});
        EXPECT_EQ(mac.hardware().listenerCount(), 1);
    }
    EXPECT_EQ(mac.hardware().listenerCount(), 0);
}

TEST(HALListener, RefusedRegistrationThrowsAndKeepsNothing) {
    SimulatedMac mac(sim::World::standard());
    // The two empty fields leave the object and the property open, so the fault applies whichever
    // property the factory registers for.
    mac.hardware().inject(Fault{HALCall::addListener, {}, {}, kAudioHardwareBadObjectError});
    // Caught by hand instead of with EXPECT_THROW, so that the operation text and the status
    // inside the error can be compared.
    try {
        HALListener::processes([] {});
        FAIL() << "nothing thrown";
    } catch (const VantrelAudioError& e) {
        EXPECT_EQ(e, VantrelAudioError::coreAudio("listen for a property change", kAudioHardwareBadObjectError));
    }
    EXPECT_EQ(mac.hardware().listenerCount(), 0);
}

TEST(HALListener, EachFactoryWatchesItsChange) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    const AudioDevice dac(*hw.deviceWithUID("usb-dac-0001"));
    const AudioProcess meet(*hw.processWithPID(701));
    std::map<std::string, int> heard;
    const auto count = [&](const char* name) { return [&heard, name] { ++heard[name]; }; };
    // The handles must stay in variables: a listener that is destroyed gives up its registration,
    // and its change would go unheard.
    auto devices = HALListener::devices(count("devices"));
    auto processes = HALListener::processes(count("processes"));
    auto alive = HALListener::isAlive(dac, count("alive"));
    auto playing = HALListener::isPlaying(meet, count("playing"));
    auto output = HALListener::systemOutput(count("output"));

    hw.setProcessPlaying(meet.id(), true);
    mac.time().runUntilIdle();
    // Comparing the whole map also proves that the other four listeners stayed quiet.
    EXPECT_EQ(heard, (std::map<std::string, int>{{"playing", 1}}));

    hw.addProcess({801, "com.example.new", false, {}});
    mac.time().runUntilIdle();
    EXPECT_EQ(heard["processes"], 1);

    hw.removeDevice(dac.id());  // unplugged: liveness and the device list change
    mac.time().runUntilIdle();
    // There is no "output" entry, since unplugging this device does not change the system's
    // default output.
    EXPECT_EQ(heard, (std::map<std::string, int>{{"playing", 1}, {"processes", 1}, {"alive", 1}, {"devices", 1}}));
}

TEST(HALListener, VolumeWatchesOnlyTheControlsTheDeviceHas) {
    struct Case {
        const char* name;
        std::map<UInt32, sim::VolumeControl> volumes;
        bool mute;
        std::vector<std::pair<AudioObjectPropertySelector, UInt32>> watched;
    };
    // The order counts: mute comes first, then the volume elements in ascending order. Element 0
    // is the main control, 1 and 2 are channels. A volume that cannot be set from here is watched
    // all the same.
    const std::vector<Case> cases{
        {"main and mute", {{0, {0.5F, true}}}, true,
         {{kAudioDevicePropertyMute, 0}, {kAudioDevicePropertyVolumeScalar, 0}}},
        {"channels, read-only", {{1, {0.5F, false}}, {2, {0.5F, false}}}, false,
         {{kAudioDevicePropertyVolumeScalar, 1}, {kAudioDevicePropertyVolumeScalar, 2}}},
        {"nothing", {}, false, {}},
    };
    for (const auto& c : cases) {
        SimulatedMac mac;
        sim::DeviceSpec spec;
        spec.uid = c.name;
        spec.volumes = c.volumes;
        if (c.mute) spec.mute = sim::MuteControl{};
        const AudioDevice device(mac.hardware().addDevice(spec));
        const auto listeners = HALListener::volume(device, [] {});
        std::vector<std::pair<AudioObjectPropertySelector, UInt32>> watched;
        for (const auto& l : listeners) watched.emplace_back(l->address().mSelector, l->address().mElement);
        EXPECT_EQ(watched, c.watched) << c.name;
    }
}

TEST(HALListener, VolumeChangedFromOutsideIsHeard) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    const AudioDevice speakers(*hw.deviceWithUID("BuiltInSpeakerDevice"));
    int calls = 0;
    const auto listeners = HALListener::volume(speakers, [&] { ++calls; });
    EXPECT_EQ(listeners.size(), 3u);  // mute, elements 1 and 2
    // Two different properties change before the queue runs, and each brings its own call. They
    // are not merged into one.
    hw.setVolume(speakers.id(), 2, 0.9F);
    hw.setMuted(speakers.id(), true);
    mac.time().runUntilIdle();
    EXPECT_EQ(calls, 2);
}

TEST(HALListener, AggregateMembersNeverThrows) {
    SimulatedMac mac(sim::World::standard());
    const AudioDevice dac(*mac.hardware().deviceWithUID("usb-dac-0001"));
    EXPECT_EQ(HALListener::aggregateMembers(dac, [] {}).size(), 3u);
    // Refuses one of the three properties. Unlike the single factories, which throw, this one
    // drops the refused listener and returns the other two in their usual order.
    mac.hardware().inject(Fault{HALCall::addListener, {}, kAudioAggregateDevicePropertyFullSubDeviceList, -1});
    const auto accepted = HALListener::aggregateMembers(dac, [] {});
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[0]->address().mSelector, kAudioAggregateDevicePropertyActiveSubDeviceList);
    EXPECT_EQ(accepted[1]->address().mSelector, kAudioAggregateDevicePropertyComposition);
    mac.hardware().inject(Fault{HALCall::addListener, {}, {}, -1});
    EXPECT_TRUE(HALListener::aggregateMembers(AudioDevice(4242), [] {}).empty());
}

namespace {

// Subscribes to the device list, as a route watches its devices.
RouteObservation::Subscribe watchDevices() {
    return [](RouteObservation::Action changed) -> RouteObservation::Action {
        auto listener = HALListener::devices(std::move(changed));
        // The returned action holds its own copy of the handle. That keeps the registration alive
        // after this function returns, until the action is run or destroyed.
        return [listener] { listener->cancel(); };
    };
}

}  // namespace

TEST(RouteObservation, FailingFirstRefreshThrowsAndLeavesNothingRegistered) {
    SimulatedMac mac(sim::World::standard());
    std::vector<std::string> reported;
    // A failure in the first refresh goes to the caller as an exception. The report callback stays
    // silent, so the same failure is not told twice.
    EXPECT_THROW(RouteObservation::make(
                     watchDevices(), [] { throw VantrelAudioError::noSuchDevice("no output selected"); },
                     [&](const VantrelAudioError& e) { reported.push_back(e.errorDescription()); }),
                 VantrelAudioError);
    EXPECT_EQ(mac.hardware().listenerCount(), 0);
    EXPECT_TRUE(reported.empty());
}

TEST(RouteObservation, ReportsTheFirstFailedRefreshOnceAndStops) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    int refreshes = 0;
    std::vector<std::string> reported;
    auto observation = RouteObservation::make(
        watchDevices(),
        [&] {
            // The first refresh happens inside make(), so the three devices added next bring
            // refreshes two, three and four. The fourth throws, and the last device finds nobody
            // listening.
            if (++refreshes == 4) throw VantrelAudioError::noSuchDevice("disconnected device 7");
        },
        [&](const VantrelAudioError& e) { reported.push_back(e.errorDescription()); });
    EXPECT_EQ(refreshes, 1);
    for (int i = 0; i < 4; ++i) {
        hw.addDevice(device("d" + std::to_string(i)));
        mac.time().runUntilIdle();
    }
    EXPECT_EQ(refreshes, 4) << "the fourth notification found the observation ended";
    EXPECT_EQ(reported, std::vector<std::string>{"no output device matches disconnected device 7"});
    EXPECT_FALSE(observation->isSubscribed());
    EXPECT_EQ(hw.listenerCount(), 0);
}

// Changes that reach the observation through the main queue, so that a test
// can queue several before any is handled; the unsubscribe is counted.
struct QueuedChanges {
    RouteObservation::Action changed;
    int unsubscribed = 0;
    // Both lambdas keep a pointer to this object, so it has to outlive the observation. The test
    // declares it first for that reason.
    RouteObservation::Subscribe subscribe() {
        return [this](RouteObservation::Action action) -> RouteObservation::Action {
            changed = std::move(action);
            return [this] { ++unsubscribed; };
        };
    }
    // Call this after the observation is made, because `changed` is empty until the subscription
    // fills it.
    void queue(int count) {
        for (int i = 0; i < count; ++i) DispatchQueue::main()->async(changed);
    }
};

TEST(RouteObservation, AnyFailureEndsItOnceEvenWithChangesAlreadyQueued) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string reported;
    };
    // An engine error is reported unchanged. A standard exception adds its what() text to the
    // operation, and a thrown int leaves just the operation. Both of these carry the general
    // status, printed as a number and as its four characters: 2003329396 is 0x77686174, the bytes
    // of "what".
    const Case cases[] = {
        {"engine error", [] { throw VantrelAudioError::noSuchDevice("gone"); },
         "no output device matches gone"},
        {"allocation", [] { throw std::bad_alloc(); },
         "refresh the route: std::bad_alloc failed: 2003329396 'what'"},
        {"not an exception type", [] { throw 7; }, "refresh the route failed: 2003329396 'what'"},
    };
    for (const auto& c : cases) {
        SimulatedMac mac(sim::World::standard());
        QueuedChanges changes;
        int refreshes = 0;
        std::vector<std::string> reported;
        auto observation = RouteObservation::make(
            changes.subscribe(),
            [&] {
                // The refresh in make() has to succeed for an observation to exist, so the failure
                // is placed in the second, which the first queued change sets off.
                if (++refreshes == 2) c.fail();
            },
            [&](const VantrelAudioError& e) { reported.push_back(e.errorDescription()); });
        changes.queue(3);  // the second and third were queued before the failure
        mac.time().runUntilIdle();
        // The count stays at 2 although two more changes were handled, so an ended observation
        // must ignore actions that still arrive.
        EXPECT_EQ(refreshes, 2) << c.name;
        EXPECT_EQ(reported, std::vector<std::string>{c.reported}) << c.name;
        EXPECT_EQ(changes.unsubscribed, 1) << c.name;
        EXPECT_FALSE(observation->isSubscribed()) << c.name;
    }
}

TEST(RouteObservation, DroppingItUnsubscribesAndIgnoresQueuedNotifications) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    int refreshes = 0;
    // No report callback is given, as no refresh here fails.
    auto observation = RouteObservation::make(watchDevices(), [&] { ++refreshes; }, nullptr);
    hw.addDevice(device("queued"));  // notification queued, not yet delivered
    observation.reset();
    // Checked before time runs: dropping the observation unsubscribes at once, not through the
    // queue.
    EXPECT_EQ(hw.listenerCount(), 0);
    mac.time().runUntilIdle();
    // The one refresh is the one from make(). The queued notification still runs, but must not
    // reach the destroyed observation.
    EXPECT_EQ(refreshes, 1);
}
