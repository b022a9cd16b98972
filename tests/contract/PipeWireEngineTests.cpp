// The engine's own objects on PipeWire: what it builds through the audio
// contract does on the test bed what it does on the simulated Mac.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <unistd.h>

#include "VantrelAudio/AppRoute.h"
#include "VantrelAudio/AudioOutputMeter.h"
#include "VantrelAudio/HAL.h"
#include "VantrelAudio/MultiOutput.h"
#include "application/systemoutput/SystemOutputControls.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/contract/AudioSystemUnderTest.h"
#include "tests/contract/PipeWireTestBed.h"
#include "tests/support/TemporaryHome.h"

// Runs the engine's routes, its device for playing together and its output meter against a live
// PipeWire graph, with players that emit known sine tones. Each test reads results from outside
// the engine: which sink the graph links an app to, or how loud each tone is in what a sink plays.
// The tests that change the graph then stop the engine object and check that the app is back on
// the speakers or the sink is silent, and that nothing is left over. Changes reach the graph with
// a delay, so most checks poll through the fixture's system, which lives from SetUp to TearDown.
AudioSystemMaker pipeWireTestBed();

namespace {

class PipeWireEngine : public ::testing::Test {
protected:
    // A failed assertion here makes gtest skip the test body but still run TearDown, where
    // resetting the null pointer does nothing.
    void SetUp() override {
        ASSERT_NE(std::getenv("PIPEWIRE_RUNTIME_DIR"), nullptr) << "run this test through tests/pipewire/testbed.sh run";
        system = pipeWireTestBed().make();
    }
    void TearDown() override { system.reset(); }

    // Takes a fresh dump at each poll and compares the whole list, so an app linked to an extra
    // sink fails as much as one on the wrong sink.
    bool playsOn(const std::string& bundleID, const std::vector<std::string>& sinks) {
        return system->eventually([&] { return testbed::sinksOf(testbed::dump(), bundleID) == sinks; });
    }
    std::string where(const std::string& bundleID) {
        return testing::PrintToString(testbed::sinksOf(testbed::dump(), bundleID));
    }

    // The players, devices and routes are locals of the test bodies, so they are destroyed before
    // TearDown drops this.
    std::unique_ptr<AudioSystemUnderTest> system;
};

using testbed::expectHeard;
using testbed::Heard;

TEST_F(PipeWireEngine, AnAppRouteSendsItsAppToItsDevicesAtItsVolumeFollowsItAndGivesItBack) {
    constexpr auto kRouted = "org.vantrel.EngineTone440";
    constexpr auto kOther = "org.vantrel.EngineTone1000";
    auto extra = system->plugDevice("engine_extra", "Engine Extra", kAudioDeviceTransportTypeVirtual);
    auto routed = testbed::startPlayer(kRouted, {"tone=440"});
    auto other = testbed::startPlayer(kOther, {"tone=1000"});
    ASSERT_TRUE(system->eventually([&] {
        return AudioDevice::find("engine_extra") && !AudioProcess::belonging(kRouted).empty();
    }));
    const auto headphones = AudioDevice::find("testbed_headphones");
    ASSERT_TRUE(headphones);

    auto route = AppRoute::start(kRouted, {*headphones, *AudioDevice::find("engine_extra")},
                                 CapturePermission::Status::authorized, 0.5F);
    ASSERT_TRUE(system->eventually([&] { return route->meter().read().frames > 0; }));
    ASSERT_TRUE(route->tapFormat());
    EXPECT_EQ(route->tapFormat()->mChannelsPerFrame, 2u);
    for (const auto& heard : {Heard{"testbed_speakers", 0, 0.5}, Heard{"testbed_headphones", 0.25, 0},
                              Heard{"engine_extra", 0.25, 0}}) {
        expectHeard(heard);
    }
    // The route's node is grouped under a name of this process's own, so
    // that no other program's route is tied to the same driver.
    std::vector<std::string> groups;
    for (const auto& object : testbed::dump()) {
        const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
        if (props.contains("vantrel.io")) groups.push_back(props.value("node.group", ""));
    }
    ASSERT_EQ(groups.size(), 1u) << testing::PrintToString(groups);
    const std::string ours = "vantrel.route." + std::to_string(::getpid()) + ".";
    EXPECT_TRUE(groups[0].starts_with(ours) && groups[0].size() > ours.size() &&
                groups[0].find_first_not_of("0123456789", ours.size()) == std::string::npos)
        << groups[0] << " does not name this process (" << ::getpid() << ")";

    // Between two sounds the app stays its process, and its new stream is
    // routed as the old one was.
    routed->toggleStream();
    routed->toggleStream();
    route->setGain(1.0F);
    ASSERT_TRUE(system->eventually([&] { return route->hasRenderedUnityGain(); }));
    expectHeard({"testbed_headphones", 0.5, 0});
    EXPECT_TRUE(route->isRunning());

    route->stop();
    EXPECT_TRUE(playsOn(kRouted, {"testbed_speakers"})) << where(kRouted);
    EXPECT_TRUE(system->eventually([&] { return system->leftovers().empty(); }))
        << testing::PrintToString(system->leftovers());
    expectHeard({"testbed_headphones", 0, 0});
}

// Each of the app's channels plays on the same channel of every device of
// its route, in whatever order the device's ports come; a mono device
// plays the left one. The app plays 440 Hz on the left and 1000 Hz on the
// right.
TEST_F(PipeWireEngine, EachChannelOfARoutedAppPlaysOnItsOwnChannelOfEveryDevice) {
    constexpr auto kRouted = "org.vantrel.EngineChannels";
    auto reversed = testbed::plugSink("engine_reversed", "Engine Reversed", {"audio.position=[ FR FL ]"});
    auto mono = testbed::plugSink("engine_mono", "Engine Mono", {"audio.position=[ MONO ]"});
    auto player = testbed::startPlayer(kRouted, {"tone=440", "right=1000"});
    ASSERT_TRUE(system->eventually([&] {
        return AudioDevice::find("engine_reversed") && AudioDevice::find("engine_mono") &&
               !AudioProcess::belonging(kRouted).empty();
    }));
    expectHeard({"testbed_speakers", 0.5, 0, Heard::Tones{0, 0.5}});

    auto route = AppRoute::start(kRouted,
                                 {*AudioDevice::find("testbed_headphones"), *AudioDevice::find("engine_reversed"),
                                  *AudioDevice::find("engine_mono")},
                                 CapturePermission::Status::authorized, 1.0F);
    ASSERT_TRUE(system->eventually([&] { return route->hasRenderedUnityGain(); }));
    for (const auto& heard : {Heard{"testbed_headphones", 0.5, 0, Heard::Tones{0, 0.5}},
                              Heard{"engine_reversed", 0.5, 0, Heard::Tones{0, 0.5}},
                              // A recording hears a mono sink on both channels.
                              Heard{"engine_mono", 0.5, 0}, Heard{"testbed_speakers", 0, 0}}) {
        expectHeard(heard);
    }
    route->stop();
    EXPECT_TRUE(playsOn(kRouted, {"testbed_speakers"})) << where(kRouted);
}

// A route adds no delay: what the app plays in a cycle of the graph, every
// device of the route plays in that same cycle, as the app's own device
// does when it plays there directly. Clicks on the graph's clock, heard at
// the same place in their period either way, at a short cycle and a long
// one (an app that asks for 43 ms).
TEST_F(PipeWireEngine, ARouteAddsNoLatencyOnAnyOfItsDevicesAtShortAndLongCycles) {
    constexpr long kPeriod = 4800;
    constexpr double kSeconds = 2.0;
    auto extra = system->plugDevice("engine_clicks", "Engine Clicks", kAudioDeviceTransportTypeVirtual);
    ASSERT_TRUE(system->eventually([] { return AudioDevice::find("engine_clicks").has_value(); }));
    const auto headphones = *AudioDevice::find("testbed_headphones");
    const auto clicks = *AudioDevice::find("engine_clicks");
    for (const long quantum : {256L, 2048L}) {
        SCOPED_TRACE(testing::Message() << "quantum " << quantum);
        const std::string app = "org.vantrel.EngineClicks" + std::to_string(quantum);
        auto player = testbed::startPlayer(app, {"click=" + std::to_string(kPeriod),
                                                 "node.latency=" + std::to_string(quantum) + "/48000"});
        ASSERT_TRUE(playsOn(app, {"testbed_speakers"})) << where(app);
        const auto direct = testbed::recordClicks("testbed_speakers", kSeconds, kPeriod);
        ASSERT_EQ(direct.quantum, quantum) << "the app's cycle is not the one asked for";
        ASSERT_EQ(direct.played(kPeriod).size(), 1u) << testing::PrintToString(direct.places);
        const long played = direct.played(kPeriod).begin()->first;

        auto route = AppRoute::start(app, {headphones, clicks}, CapturePermission::Status::authorized, 1.0F);
        ASSERT_TRUE(system->eventually([&] { return route->hasRenderedUnityGain(); }));
        auto onHeadphones = std::async(std::launch::async, testbed::recordClicks, "testbed_headphones", kSeconds, kPeriod);
        auto onClicks = std::async(std::launch::async, testbed::recordClicks, "engine_clicks", kSeconds, kPeriod);
        const auto onSpeakers = testbed::recordClicks("testbed_speakers", kSeconds, kPeriod);
        for (const auto& [sink, heard] : {std::pair{"testbed_headphones", onHeadphones.get()},
                                          std::pair{"engine_clicks", onClicks.get()}}) {
            SCOPED_TRACE(sink);
            EXPECT_EQ(heard.quantum, quantum);
            ASSERT_FALSE(heard.places.empty()) << "no click was heard";
            std::vector<long> added;
            for (const auto& [place, count] : heard.played(kPeriod)) added.push_back((place - played + kPeriod) % kPeriod);
            EXPECT_EQ(added, std::vector<long>{0}) << "frames added, each place heard: "
                                                   << testing::PrintToString(heard.places)
                                                   << (heard.sinkDrove ? " (the sink drove)" : "");
        }
        EXPECT_TRUE(onSpeakers.places.empty()) << "the app is still heard on its own device";

        route->stop();
        EXPECT_TRUE(playsOn(app, {"testbed_speakers"})) << where(app);
        EXPECT_TRUE(system->eventually([&] { return system->leftovers().empty(); }))
            << testing::PrintToString(system->leftovers());
    }
}

// A device that leaves a route ends it, as it does on the Mac: the app
// plays where it played before, and the route leaves nothing behind.
TEST_F(PipeWireEngine, ADeviceThatLeavesARouteEndsItCleanly) {
    constexpr auto kRouted = "org.vantrel.EngineLeaving";
    auto leaving = system->plugDevice("engine_leaving", "Engine Leaving", kAudioDeviceTransportTypeUSB);
    auto player = testbed::startPlayer(kRouted, {"tone=440"});
    ASSERT_TRUE(system->eventually([&] {
        return AudioDevice::find("engine_leaving") && !AudioProcess::belonging(kRouted).empty();
    }));
    auto route = AppRoute::start(kRouted, {*AudioDevice::find("testbed_headphones"), *AudioDevice::find("engine_leaving")},
                                 CapturePermission::Status::authorized, 1.0F);
    ASSERT_TRUE(system->eventually([&] { return route->hasRenderedUnityGain(); }));
    expectHeard({"engine_leaving", 0.5, 0});

    leaving.reset();
    EXPECT_TRUE(system->eventually([&] { return !route->isRunning(); }));
    EXPECT_TRUE(playsOn(kRouted, {"testbed_speakers"})) << where(kRouted);
    EXPECT_TRUE(system->eventually([&] { return system->leftovers().empty(); }))
        << testing::PrintToString(system->leftovers());
    for (const auto& heard : {Heard{"testbed_speakers", 0.5, 0}, Heard{"testbed_headphones", 0, 0}}) {
        expectHeard(heard);
    }
    route->stop();
}

// What the system plays to one device is heard on another as well.
TEST_F(PipeWireEngine, AMirrorRoutePlaysWhatADevicePlaysOnAnotherToo) {
    auto player = testbed::startPlayer("org.vantrel.EngineMirrored", {"tone=1000"});
    ASSERT_TRUE(playsOn("org.vantrel.EngineMirrored", {"testbed_speakers"}));
    const auto speakers = AudioDevice::find("testbed_speakers");
    const auto headphones = AudioDevice::find("testbed_headphones");
    ASSERT_TRUE(speakers && headphones);
    // A mirror takes no gain and leaves the source playing, so both sinks are expected at the full
    // 0.5.
    auto mirror = AppRoute::mirror(*speakers, *headphones);
    ASSERT_TRUE(system->eventually([&] { return mirror->meter().read().frames > 0; }));
    for (const auto& heard : {Heard{"testbed_speakers", 0, 0.5}, Heard{"testbed_headphones", 0, 0.5}}) {
        expectHeard(heard);
    }
    mirror->stop();
    EXPECT_TRUE(system->eventually([&] { return system->leftovers().empty(); }))
        << testing::PrintToString(system->leftovers());
    expectHeard({"testbed_headphones", 0, 0});
}

// Playing together: the system output moves to a device of the program's
// own that plays on every chosen device, changes in place, and at the end
// gives the output back and leaves nothing.
TEST_F(PipeWireEngine, PlayingTogetherPlaysTheSystemOutputEverywhereAndGivesItBack) {
    constexpr auto kPlayer = "org.vantrel.EngineTogether";
    auto extra = system->plugDevice("engine_together", "Engine Together", kAudioDeviceTransportTypeUSB);
    auto player = testbed::startPlayer(kPlayer, {"tone=440"});
    ASSERT_TRUE(playsOn(kPlayer, {"testbed_speakers"})) << where(kPlayer);
    ASSERT_TRUE(system->eventually([] { return AudioDevice::find("engine_together").has_value(); }));
    const auto speakers = *AudioDevice::find("testbed_speakers");
    const auto headphones = *AudioDevice::find("testbed_headphones");
    const auto usb = *AudioDevice::find("engine_together");
    TemporaryHome home;
    UserDefaults defaults(home.config() / "settings.plist");

    // The speakers, the current default, are left out on purpose: their silence below shows that
    // the sound moved rather than being copied.
    auto session = MultiOutput::start({headphones, usb}, defaults);
    const std::string uid = session->device().uid();
    EXPECT_TRUE(uid.starts_with("app.qoval.vantrel.multi.")) << uid;
    EXPECT_TRUE(system->eventually([&] { return session->isSystemOutput(); }));
    EXPECT_EQ(defaults.string("MultiOutput.previousOutputUID"), "testbed_speakers");
    ASSERT_TRUE(playsOn(kPlayer, {uid})) << where(kPlayer);
    for (const auto& heard : {Heard{"testbed_speakers", 0, 0}, Heard{"testbed_headphones", 0.5, 0},
                              Heard{"engine_together", 0.5, 0}}) {
        expectHeard(heard);
    }

    // Swaps one member while playing: the headphones stay, the USB device leaves and the former
    // default joins. The UID must survive, since the player and the system output are attached to
    // it.
    session->update({headphones, speakers});
    EXPECT_EQ(session->device().uid(), uid) << "the device was rebuilt, not changed in place";
    for (const auto& heard : {Heard{"testbed_speakers", 0.5, 0}, Heard{"engine_together", 0, 0}}) {
        expectHeard(heard);
    }

    std::vector<std::string> problems;
    EXPECT_TRUE(session->stop([&](const std::string& problem) { problems.push_back(problem); }))
        << testing::PrintToString(problems);
    // Checked without polling: the default output, the device's removal and the cleared setting
    // must all be done when stop returns. Only the player's move back is waited for.
    EXPECT_EQ(HAL::scalar<AudioObjectID>(kAudioObjectSystemObject, HAL::address(kAudioHardwarePropertyDefaultOutputDevice)),
              speakers.id());
    EXPECT_FALSE(AudioDevice::find(uid));
    EXPECT_FALSE(defaults.string("MultiOutput.previousOutputUID"));
    EXPECT_TRUE(playsOn(kPlayer, {"testbed_speakers"})) << where(kPlayer);
    EXPECT_TRUE(system->eventually([&] { return system->leftovers().empty(); }))
        << testing::PrintToString(system->leftovers());
}

TEST_F(PipeWireEngine, TheOutputMeterHearsWhatTheSystemPlays) {
    auto player = testbed::startPlayer("org.vantrel.EngineMetered", {"tone=440"});
    ASSERT_TRUE(playsOn("org.vantrel.EngineMetered", {"testbed_speakers"}));
    AudioOutputMeter meter;
    ASSERT_TRUE(system->eventually([&] { return meter.meter().read().frames > 0; }));
    // The first frames of a sine may not have reached its top; a 440 Hz period is about 109 frames
    // at 48 kHz, so more cycles are played before the peak is read.
    system->letPlay();
    const auto reading = meter.meter().read();
    EXPECT_NEAR(reading.peak, 0.5F, 0.01F);
    EXPECT_TRUE(playsOn("org.vantrel.EngineMetered", {"testbed_speakers"})) << "the meter took the sound away";
}

// The system output section lists every device with the volume PipeWire
// carries for it, and follows the volume as it changes: a sink's Props
// come after the sink appears.
TEST_F(PipeWireEngine, EveryDeviceShowsItsVolumeAndFollowsIt) {
    auto controls = SystemOutputControls::make([](const AudioDevice& device) { return device.name(); });
    controls->setVisible(true);
    controls->refresh();
    const auto rowOf = [&](const std::string& uid) -> std::optional<OutputRow> {
        for (const auto& row : controls->rows()) {
            if (row.id() == uid) return row;
        }
        return std::nullopt;
    };
    EXPECT_TRUE(system->eventually([&] {
        const auto row = rowOf("testbed_speakers");
        return row && row->volume() == 1.0F;
    })) << "the test bed's own sinks at the start";
    auto usb = system->plugDevice("engine_usb_volume", "Engine USB", kAudioDeviceTransportTypeUSB);
    const auto shown = [&](float volume) {
        return system->eventually([&] {
            const auto row = rowOf("engine_usb_volume");
            return row && row->volume() && std::abs(*row->volume() - volume) < 1e-3F;
        });
    };
    EXPECT_TRUE(shown(1.0F)) << "a sink plugged in later";
    const auto row = rowOf("engine_usb_volume");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->transport(), AudioDevice::Transport::usb) << "a card, in the main list";
    EXPECT_EQ(rowOf("testbed_speakers")->transport(), AudioDevice::Transport::virtualDevice) << "a null sink";
    // Changed elsewhere (PipeWire's volumes are linear, the row's cubic).
    ASSERT_EQ(std::system("pw-cli set-param engine_usb_volume Props '{ channelVolumes: [ 0.125, 0.125 ] }' >/dev/null"), 0);
    EXPECT_TRUE(shown(0.5F)) << "a change made elsewhere";
    controls->hide();
}

}  // namespace
