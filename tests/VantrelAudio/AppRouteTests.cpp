/*
 * Runs routes against simulated audio hardware and checks what the devices played, which Core
 * Audio objects exist, and which callbacks and errors came out. Nothing moves by itself:
 * runCycles() makes the devices play and record, and runUntilIdle() on the virtual clock delivers
 * hardware changes to the route. A test therefore sets up the world, starts a route, takes those
 * steps and only then looks. Tests that count frames rely on 512 per cycle at 48 kHz. Counts of
 * taps, aggregates, IO procs and listeners show whether a route cleaned up after itself.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "VantrelAudio/AppRoute.h"
#include "tests/support/RouteFixture.h"

namespace {

using sim::Fault;
using sim::HALCall;
using Status = CapturePermission::Status;

// The bundle ID of the fixture's `music` process; the helper processes added below extend it.
constexpr const char* kMusic = "com.example.music";

}  // namespace

using AppRouteTest = RouteFixture;

TEST_F(AppRouteTest, AppIsHeardOnTheFirstTwoChannelsOfEveryOutputAndNotAtItsOwn) {
    auto route = AppRoute::start(kMusic, {device("hdmi-display-0003"), dac()}, Status::authorized, 1.0F);
    ASSERT_TRUE(route->isRunning());
    // Four cycles of 512 frames make the 2048 checked on each output, and the meter counts one
    // callback per cycle.
    hw().runCycles(4);
    for (const auto& out : {device("hdmi-display-0003"), dac()}) {
        EXPECT_TRUE(playedSine(out, 0, 2048)) << out.uid();
        EXPECT_TRUE(playedSine(out, 1, 2048)) << out.uid();
    }
    // The route fills channels 0 and 1; the display's other six must carry nothing, not a repeat
    // of the pair.
    for (UInt32 channel = 2; channel < 8; ++channel) {
        EXPECT_TRUE(silent(device("hdmi-display-0003"), channel)) << channel;
    }
    EXPECT_TRUE(silent(speakers(), 0)) << "the app is muted at its own output";
    EXPECT_TRUE(silent(headphones(), 0));
    const auto reading = route->meter().read();
    EXPECT_EQ(reading.callbacks, 4);
    EXPECT_NEAR(reading.peak, 0.5F, 0.01F);
}

// The standard world's own rates: the USB DAC at 96 kHz, the AirPlay device
// at 44.1 kHz. The app plays a steady level, so that what reaches a device
// after conversion is that level times the route's gain.
class AppRouteAtDeviceRates : public RouteFixture {
protected:
    AppRouteAtDeviceRates() : RouteFixture(sim::World::standard()) {
        // Both channels get the same constant, so a frame's value depends on the gain alone and
        // not on the phase of a signal.
        hw().setProcessSignal(music, sim::Signal::stereoSamples({kLevel, kLevel}));
    }

    /// Whether `d` played kLevel × gain(j) on `channel` for every frame j in
    /// [from, to).
    template <class Gain>
    ::testing::AssertionResult playedLevel(const AudioDevice& d, UInt32 channel, std::size_t from, std::size_t to,
                                           Gain gain) {
        // `to` is exclusive. Too short a recording is reported as a failure, which also keeps the
        // loop from reading past its end. The first wrong frame ends the check.
        const auto played = hw().played(d.id(), channel);
        if (played.size() < to) return ::testing::AssertionFailure() << "only " << played.size() << " frames recorded";
        for (std::size_t j = from; j < to; ++j) {
            const float expected = kLevel * gain(j);
            // At 96 kHz a fade from 1 to 0.5 moves the played level by 0.25 / 960, about 0.00026 a
            // frame, so the tolerance forgives a shift of three frames but not of four.
            if (std::fabs(played[j] - expected) > 1e-3F) {
                return ::testing::AssertionFailure() << "frame " << j << ": played " << played[j] << ", expected "
                                                     << expected;
            }
        }
        return ::testing::AssertionSuccess();
    }

    static constexpr float kLevel = 0.5F;
};

// The two outputs run at different rates, so the test can tell a fade measured in the clock
// device's frames from one measured in the other's.
TEST_F(AppRouteAtDeviceRates, GainChangeRampsOverTenMillisecondsOfTheClockDevice) {
    auto route = AppRoute::start(kMusic, {dac(), headphones()}, Status::authorized, 1.0F);
    hw().runCycles(2);
    EXPECT_TRUE(route->hasRenderedUnityGain());
    const std::size_t changed = hw().played(dac().id(), 0).size();
    // Each cycle is 1024 frames here, so the new gain starts at frame 2048, and the later checks
    // count from there.
    ASSERT_EQ(changed, 2048U) << "two periods of 10.7 ms at 96 kHz";
    route->setGain(0.5F);
    hw().runCycles(2);
    EXPECT_FALSE(route->hasRenderedUnityGain());
    // The DAC is the clock device: the fade is 1 % of its 96 kHz, 960
    // frames, and reaches it as the IO block wrote it.
    const auto gain = [=](std::size_t j) {
        if (j < changed) return 1.0F;
        // The first frame after the change has already moved one step: p is 1 at j = 2048, for a
        // gain of 1 - 0.5 / 960. At j = 3007 p reaches 960 and the gain rests at 0.5.
        const auto p = static_cast<std::int64_t>(j - changed) + 1;
        return p < 960 ? 1.0F + (-0.5F / 960) * static_cast<float>(p) : 0.5F;
    };
    // Begins 512 frames before the change, so a fade that started early would fail as well.
    EXPECT_TRUE(playedLevel(dac(), 0, changed - 512, 4096, gain));
    // The 48 kHz headphones hear the same fade converted to their rate,
    // later: at the start they had a whole buffer to play before the DAC's
    // first short one reached them.
    hw().runCycles(2);
    // Six cycles have run by now, at 512 frames each.
    ASSERT_EQ(hw().played(headphones().id(), 1).size(), 3072U);
    // The change came after two cycles, at frame 1024 of this recording, yet the next 512 frames
    // are still at full gain because of the delay. Frames 1536 to 2560, where the fade passes, are
    // left unchecked, so the test does not fix its exact place.
    EXPECT_TRUE(playedLevel(headphones(), 1, 1024, 1536, [](std::size_t) { return 1.0F; }));
    EXPECT_TRUE(playedLevel(headphones(), 1, 2560, 3072, [](std::size_t) { return 0.5F; }));
}

TEST_F(AppRouteAtDeviceRates, RampFollowsTheRouteDevicesRate) {
    // 48 kHz would give the same 480 frames as an unreadable rate, so the
    // cases are rates whose fade differs from that fallback.
    struct Case {
        const char* uid;
        std::int64_t rampFrames;
    };
    const Case cases[] = {
        {"5B1B6A0E-2C44-4D7A-9E55-31F0C2A8D6B7-1234-Audio", 441},  // the AirPlay device at 44.1 kHz
        {"usb-dac-0001", 960},                                     // 96 kHz
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        // Every device records every cycle, silent or not; before its route
        // the device is silent.
        const std::size_t opened = hw().played(device(c.uid).id(), 0).size();
        auto route = AppRoute::start(kMusic, {device(c.uid)}, Status::authorized, 1.0F);
        hw().runCycles(1);
        // At least 256 frames must have been recorded by now: `changed - 256` below is unsigned
        // and would wrap.
        const std::size_t changed = hw().played(device(c.uid).id(), 0).size();
        route->setGain(0.5F);
        hw().runCycles(3);
        const auto n = c.rampFrames;
        const auto gain = [=](std::size_t j) {
            if (j < changed) return 1.0F;
            const auto p = static_cast<std::int64_t>(j - changed) + 1;
            // A fade of the fallback length would stand out: at p = 441 a 480-frame fade is still
            // at gain 0.54, which plays 0.27 instead of 0.25, twenty times the tolerance.
            return p < n ? 1.0F + (-0.5F / static_cast<float>(n)) * static_cast<float>(p) : 0.5F;
        };
        EXPECT_TRUE(playedLevel(device(c.uid), 0, changed - 256, changed + 1024, gain));
        EXPECT_TRUE(playedLevel(device(c.uid), 0, 0, opened, [](std::size_t) { return 0.0F; }));
        route->stop();
    }
}

// Zero, negative and NaN rates fall back to the 480 frames of 48 kHz. At 150 Hz the exact length
// is 1.5, which must become 2 and not be cut to 1; at 1 Hz it is 0.01, and the result is still one
// frame.
TEST(AppRouteRamp, LengthIsTenMillisecondsOfTheRate) {
    const std::vector<std::pair<Float64, std::int64_t>> cases{
        {44100, 441}, {48000, 480}, {96000, 960}, {0, 480}, {-1, 480}, {std::nan(""), 480}, {1, 1}, {150, 2}};
    for (const auto& [rate, frames] : cases) EXPECT_EQ(AppRoute::rampLength(rate), frames) << rate;
}

// Losing its last process does not end a route: it gives up the tap, the aggregate and the IO proc
// but stays running, and builds new ones when a process of the same app appears.
TEST_F(AppRouteTest, WaitsWhenTheAppStopsAndReopensForANewProcess) {
    auto route = AppRoute::start(kMusic, {dac()}, Status::authorized, 1.0F);
    std::vector<std::size_t> changes;
    route->onProcessesChanged = [&](const AppRoute::Processes& p) { changes.push_back(p.size()); };
    const auto firstTap = route->tapIDForTesting();

    hw().removeProcess(music);
    // The route learns of the removal only when the virtual clock runs, so the checks must come
    // after this.
    mac.time().runUntilIdle();
    EXPECT_TRUE(route->isRunning()) << "waiting counts as running";
    EXPECT_TRUE(hw().tapIDs().empty());
    EXPECT_TRUE(hw().aggregateIDs().empty());
    EXPECT_EQ(hw().ioProcCount(), 0);

    // The same bundle ID under another pid makes a new process object, which the route has to find
    // by its bundle ID.
    const auto reborn = hw().addProcess({502, kMusic, true, sine});
    mac.time().runUntilIdle();
    EXPECT_EQ(route->processes(), AppRoute::Processes{AudioProcess(reborn)});
    EXPECT_NE(route->tapIDForTesting(), 0u);
    EXPECT_NE(route->tapIDForTesting(), firstTap);
    // One call with no processes for the stop and one with a single process for the return, with
    // no repeats.
    EXPECT_EQ(changes, (std::vector<std::size_t>{0, 1}));
    // Drops what was recorded so far, so that frame 0 is the first one of the reopened route.
    hw().clearRecordings();
    hw().runCycles(2);
    EXPECT_TRUE(playedSine(dac(), 0, 1024));
}

// The helper has a bundle ID of its own that begins with the app's, and it counts as part of the
// app. The tap keeps its ID and only its process list grows.
TEST_F(AppRouteTest, SecondProcessIsAddedToTheTapInPlace) {
    auto route = AppRoute::start(kMusic, {dac()}, Status::authorized, 1.0F);
    std::vector<AppRoute::Processes> changes;
    route->onProcessesChanged = [&](const AppRoute::Processes& p) { changes.push_back(p); };
    const auto tap = route->tapIDForTesting();
    const auto helper = hw().addProcess({503, "com.example.music.helper", true, {}});
    mac.time().runUntilIdle();
    EXPECT_EQ(route->tapIDForTesting(), tap);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], (AppRoute::Processes{AudioProcess(music), AudioProcess(helper)}));
    EXPECT_EQ(hw().tapDescription(tap)->processes, (std::vector<AudioObjectID>{music, helper}));
}

TEST_F(AppRouteTest, TapThatCannotBeUpdatedIsRebuiltOnce) {
    auto route = AppRoute::start(kMusic, {dac()}, Status::authorized, 1.0F);
    bool failed = false;
    route->onFailure = [&](const VantrelAudioError&) { failed = true; };
    const auto tap = route->tapIDForTesting();
    // The fault hits the write of this tap's description, which is how a second process would be
    // added in place. The route has to answer with a new tap instead of reporting a failure.
    hw().inject(Fault{HALCall::setPropertyData, tap, kAudioTapPropertyDescription, kAudioHardwareBadObjectError, 1});
    hw().addProcess({503, "com.example.music.helper", true, {}});
    mac.time().runUntilIdle();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(route->isRunning());
    EXPECT_NE(route->tapIDForTesting(), tap);
    EXPECT_EQ(route->processes().size(), 2u);
    // One tap left means that the old one was destroyed and not just replaced in the route.
    EXPECT_EQ(hw().tapIDs().size(), 1u);
}

// Losing one of two outputs ends the whole route, although the DAC is still there.
TEST_F(AppRouteTest, UnpluggedOutputStopsTheRouteThenReports) {
    auto route = AppRoute::start(kMusic, {dac(), headphones()}, Status::authorized, 1.0F);
    // Taken before the removal, as the messages expected below need the ID of the device that has
    // gone.
    const auto lost = headphones();
    std::vector<std::string> events;
    // Records whether the route still runs at the moment of the call, so the expected "lost"
    // proves that it had stopped before it told anyone. The order of the events shows that the
    // failure is reported second.
    route->onOutputLost = [&] { events.push_back(route->isRunning() ? "lost while running" : "lost"); };
    route->onFailure = [&](const VantrelAudioError& e) { events.push_back(e.errorDescription()); };
    hw().removeDevice(lost.id());
    mac.time().runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{
                          "lost", "no output device matches disconnected device " + std::to_string(lost.id())}));
    EXPECT_FALSE(route->isRunning());
    EXPECT_EQ(route->lastError(), VantrelAudioError::noSuchDevice("disconnected device " + std::to_string(lost.id())));
    EXPECT_TRUE(hw().tapIDs().empty());
    EXPECT_TRUE(hw().aggregateIDs().empty());
    EXPECT_EQ(hw().listenerCount(), 0);
}

TEST_F(AppRouteTest, StopLeavesNothingBehindAndCanBeRepeated) {
    auto route = AppRoute::start(kMusic, {dac(), headphones()}, Status::authorized, 1.0F);
    EXPECT_EQ(hw().tapIDs().size(), 1u);
    EXPECT_EQ(hw().aggregateIDs().size(), 1u);
    EXPECT_EQ(hw().ioProcCount(), 1);
    route->stop();
    // A second stop must neither fail nor release anything twice.
    route->stop();
    EXPECT_FALSE(route->isRunning());
    EXPECT_TRUE(hw().tapIDs().empty());
    EXPECT_TRUE(hw().aggregateIDs().empty());
    EXPECT_EQ(hw().ioProcCount(), 0);
    EXPECT_EQ(hw().listenerCount(), 0);
    // Without this the check below would start at frames recorded before this cycle.
    hw().clearRecordings();
    hw().runCycles(1);
    EXPECT_TRUE(playedSine(speakers(), 0, 512)) << "the app plays at its own output again";

    auto dropped = AppRoute::start(kMusic, {dac()}, Status::authorized, 1.0F);
    dropped.reset();
    EXPECT_TRUE(hw().tapIDs().empty()) << "releasing the last reference stops it";
}

// Four devices go in and two come out: the repeated headphones are merged, and the device whose
// UID resembles the route's own is left out. The speakers move to the front although they were
// named second.
TEST_F(AppRouteTest, RouteDeviceIsComposedInClockOrderWithoutRepeats) {
    sim::DeviceSpec own;
    own.uid = "app.qoval.vantrel.meter.0001";
    const AudioDevice ownDevice(hw().addDevice(own));
    auto route = AppRoute::start(kMusic, {headphones(), speakers(), headphones(), ownDevice}, Status::authorized, 1.0F);
    EXPECT_EQ(route->outputs(), (std::vector<AudioDevice>{speakers(), headphones()}));
    const auto description = *hw().aggregateDescription(route->aggregateIDForTesting());
    EXPECT_TRUE(description.at("uid").string()->starts_with("app.qoval.vantrel.route."));
    EXPECT_EQ(description.at("name"), PropertyList("Vantrel Route"));
    // The first output is the clock: it is the master and has drift 0, while the headphones and
    // the tap have drift 1 and are corrected to follow it.
    EXPECT_EQ(description.at("master"), PropertyList("BuiltInSpeakerDevice"));
    EXPECT_EQ(description.at("subdevices"),
              PropertyList(PropertyList::Array{
                  PropertyList::Dictionary{{"uid", "BuiltInSpeakerDevice"}, {"drift", 0}},
                  PropertyList::Dictionary{{"uid", "bt-headphones-0002"}, {"drift", 1}}}));
    // Not stacked, so the outputs' channels lie side by side in the route device and each output
    // is filled separately.
    EXPECT_EQ(description.at("stacked"), PropertyList(0));
    EXPECT_EQ(description.at("private"), PropertyList(1));
    EXPECT_EQ(description.at("tapautostart"), PropertyList(1));
    // The aggregate refers to the tap by its UUID, not by its object ID.
    const auto tapUUID = hw().tapDescription(route->tapIDForTesting())->uuid;
    EXPECT_EQ(description.at("taps"),
              PropertyList(PropertyList::Array{PropertyList::Dictionary{{"uid", tapUUID}, {"drift", 1}}}));
    const auto tap = *hw().tapDescription(route->tapIDForTesting());
    EXPECT_EQ(tap.name, "Vantrel");
    EXPECT_TRUE(tap.isPrivate);
    EXPECT_EQ(tap.muteBehavior, CATapDescription::MuteBehavior::mutedWhenTapped);
    EXPECT_EQ(route->tapFormat()->mChannelsPerFrame, 2u);
    EXPECT_FALSE(AudioDevice(route->aggregateIDForTesting()).isListedOutput());
}

// With unequal channel counts, a layout that assumed a stereo pair per device would not fit; both
// devices must still get the app on their own first two channels.
TEST_F(AppRouteTest, SixChannelDeviceBesideAStereoOne) {
    sim::DeviceSpec six;
    six.uid = "six";
    six.transport = kAudioDeviceTransportTypeUSB;
    six.outputStreams = {6};
    const AudioDevice surround(hw().addDevice(six));
    auto route = AppRoute::start(kMusic, {surround, dac()}, Status::authorized, 1.0F);
    hw().runCycles(2);
    EXPECT_TRUE(playedSine(surround, 0, 1024));
    EXPECT_TRUE(playedSine(surround, 1, 1024));
    for (UInt32 c = 2; c < 6; ++c) EXPECT_TRUE(silent(surround, c)) << c;
    EXPECT_TRUE(playedSine(dac(), 0, 1024));
    EXPECT_TRUE(playedSine(dac(), 1, 1024));
}

TEST_F(AppRouteTest, StartFailuresCreateNothingAndSayWhy) {
    sim::DeviceSpec mic;
    mic.uid = "mic";
    // Spelled out as empty, so that the device has an input stream and nothing to play to.
    mic.outputStreams = {};
    mic.inputStreams = {1};
    const AudioDevice inputOnly(hw().addDevice(mic));
    struct Case {
        const char* name;
        std::function<void()> start;
        std::optional<Fault> fault;
        VantrelAudioError expected;
    };
    // The injected statuses differ from case to case, so an error that came from the wrong step
    // would not match. The faults name no object, since the route's objects do not exist yet.
    // "input only" starts with an unknown permission and must still fail for its device. In
    // "layout" the status -55 is not passed on: the route reports an unsupported format instead.
    const std::vector<Case> cases{
        {"denied", [&] { AppRoute::start(kMusic, {dac()}, Status::denied, 1.0F); }, {}, VantrelAudioError::captureDenied()},
        {"no output", [&] { AppRoute::start(kMusic, {}, Status::authorized, 1.0F); }, {},
         VantrelAudioError::noSuchDevice("no output selected")},
        {"input only", [&] { AppRoute::start(kMusic, {inputOnly}, Status::unknown, 1.0F); }, {},
         VantrelAudioError::noSuchDevice("device " + std::to_string(inputOnly.id()) + " has no output channels")},
        {"no process", [&] { AppRoute::start("com.example.silent", {dac()}, Status::authorized, 1.0F); }, {},
         VantrelAudioError::noAudioProcess("com.example.silent")},
        {"tap", [&] { AppRoute::start(kMusic, {dac()}, Status::authorized, 1.0F); },
         Fault{HALCall::createProcessTap, {}, {}, -50}, VantrelAudioError::coreAudio("create process tap", -50)},
        {"route device", [&] { AppRoute::start(kMusic, {dac()}, Status::authorized, 1.0F); },
         Fault{HALCall::createAggregateDevice, {}, {}, -51}, VantrelAudioError::coreAudio("create route device", -51)},
        {"IO block", [&] { AppRoute::start(kMusic, {dac()}, Status::authorized, 1.0F); },
         Fault{HALCall::createIOProc, {}, {}, -52}, VantrelAudioError::coreAudio("create IO callback", -52)},
        {"start", [&] { AppRoute::start(kMusic, {dac()}, Status::authorized, 1.0F); },
         Fault{HALCall::startDevice, {}, {}, -53}, VantrelAudioError::coreAudio("start route device", -53)},
        {"listener", [&] { AppRoute::start(kMusic, {dac()}, Status::authorized, 1.0F); },
         Fault{HALCall::addListener, {}, kAudioHardwarePropertyProcessObjectList, -54},
         VantrelAudioError::coreAudio("listen for a property change", -54)},
        {"layout", [&] { AppRoute::start(kMusic, {dac(), headphones()}, Status::authorized, 1.0F); },
         Fault{HALCall::getPropertyData, {}, kAudioAggregateDevicePropertyFullSubDeviceList, -55},
         VantrelAudioError::coreAudio("read multi-device app output layout", kAudioDeviceUnsupportedFormatError)},
    };
    for (const auto& c : cases) {
        // A fault left over from the case before could fail this one at the wrong step.
        hw().clearFaults();
        if (c.fault) hw().inject(*c.fault);
        try {
            c.start();
            // Does not end the test, so the checks for leftovers below still run for this case.
            ADD_FAILURE() << c.name << ": started";
        } catch (const VantrelAudioError& e) {
            EXPECT_EQ(e, c.expected) << c.name << ": " << e.errorDescription();
        }
        // Checked after every case, since a late failure has more to undo: when starting the
        // device fails, the tap, the aggregate and the IO proc are already there.
        EXPECT_TRUE(hw().tapIDs().empty()) << c.name;
        EXPECT_TRUE(hw().aggregateIDs().empty()) << c.name;
        EXPECT_EQ(hw().ioProcCount(), 0) << c.name;
        EXPECT_EQ(hw().listenerCount(), 0) << c.name;
    }
}

// A mirror taps a device instead of an app's processes, so it has no bundle ID and leaves the
// source audible.
TEST_F(AppRouteTest, MirrorPlaysWhatTheSourceGetsWithoutMutingIt) {
    auto route = AppRoute::mirror(speakers(), dac());
    EXPECT_FALSE(route->appBundleID());
    hw().runCycles(3);
    // Three cycles of 512 frames, heard at the source without delay, while the DAC's sine begins
    // 512 frames later.
    EXPECT_TRUE(playedSine(speakers(), 0, 1536));
    // A device tap hears what the device played: one cycle later.
    EXPECT_TRUE(playedSineLater(dac(), 0, 1536, 512));
    EXPECT_TRUE(playedSineLater(dac(), 1, 1536, 512));
    const auto tap = *hw().tapDescription(route->tapIDForTesting());
    EXPECT_EQ(tap.deviceUID, "BuiltInSpeakerDevice");
    EXPECT_EQ(tap.muteBehavior, CATapDescription::MuteBehavior::unmuted);
}
