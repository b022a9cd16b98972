// Real clients on the test bed's PipeWire: the tools people play sound with
// (pw-play, paplay through pipewire-pulse, aplay through the ALSA plugin, a
// GStreamer pipeline) are routed as the test's own players are, and known
// by the names people know them by. A tool that is not installed is skipped
// and says which package brings it.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "VantrelAudio/AppRoute.h"
#include "VantrelAudio/AudioDevice.h"
#include "VantrelAudio/AudioProcess.h"
#include "VantrelAudio/VantrelAudioError.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Workspace.h"
#include "platform/pipewire/AudioApplications.h"
#include "tests/contract/AudioSystemUnderTest.h"
#include "tests/contract/PipeWireTestBed.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryHome.h"

AudioSystemMaker pipeWireTestBed();

namespace {

namespace fs = std::filesystem;
using testbed::expectHeard;
using testbed::Heard;

// The tool's path on PATH; empty when it is not installed.
std::string toolPath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= folders.size()) {
        const auto end = std::min(folders.find(':', at), folders.size());
        const fs::path candidate = fs::path(folders.substr(at, end - at)) / tool;
        if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        at = end + 1;
    }
    return {};
}

// A minute of a sine of amplitude 0.5 on both channels, 16-bit at 48 kHz,
// as the players' tones are: longer than any test plays it.
void writeTone(const fs::path& file, int hz) {
    constexpr int kRate = 48000;
    constexpr int kFrames = kRate * 60;
    std::ofstream out(file, std::ios::binary);
    const auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    out.write("RIFF", 4);
    put(36 + kFrames * 4, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4);
    put(1, 2);  // PCM
    put(2, 2);
    put(kRate, 4);
    put(kRate * 4, 4);
    put(4, 2);
    put(16, 2);
    out.write("data", 4);
    put(kFrames * 4, 4);
    for (int i = 0; i < kFrames; ++i) {
        const auto sample = static_cast<std::int16_t>(
            std::lround(16384 * std::sin(2 * std::numbers::pi * hz * i / kRate)));
        put(static_cast<std::uint16_t>(sample), 2);
        put(static_cast<std::uint16_t>(sample), 2);
    }
}

// One real client, as a person starts it.
struct Client {
    const char* name;     // what a person calls it
    const char* tool;
    const char* package;  // what brings the tool
    std::vector<std::string> arguments;  // "TONE" stands for the tone file
    const char* key;      // what the program keys its routes on
};

const Client kPwPlay{"pw-play", "pw-play", "pipewire-bin", {"TONE"}, "pw-cat"};
const Client kPaplay{"paplay", "paplay", "pulseaudio-utils", {"TONE"}, "pacat"};
const Client kAplay{"aplay", "aplay", "alsa-utils", {"-q", "TONE"}, "aplay"};
const Client kGstreamer{"gst-launch-1.0",
                        "gst-launch-1.0",
                        "gstreamer1.0-tools and gstreamer1.0-pipewire",
                        {"-q", "audiotestsrc", "freq=440", "volume=0.5", "!", "audioconvert", "!", "pipewiresink"},
                        "gst-launch-1.0"};
const Client kGstreamerPulse{"gst-launch-1.0 on pulsesink",
                             "gst-launch-1.0",
                             "gstreamer1.0-tools and gstreamer1.0-plugins-good",
                             {"-q", "audiotestsrc", "freq=1000", "volume=0.5", "!", "audioconvert", "!", "pulsesink"},
                             "gst-launch-1.0"};

class PipeWireClients : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("PIPEWIRE_RUNTIME_DIR"), nullptr) << "run this test through tests/pipewire/testbed.sh run";
        system = pipeWireTestBed().make();
        writeTone(home.root() / "tone440.wav", 440);
    }
    void TearDown() override {
        players.clear();
        system.reset();
    }

    // Starts the client; false (with the reason as a skip) when its tool is
    // missing.
    std::optional<pid_t> start(const Client& client) {
        const auto path = toolPath(client.tool);
        if (path.empty()) return std::nullopt;
        auto arguments = client.arguments;
        for (auto& argument : arguments) {
            if (argument == "TONE") argument = (home.root() / "tone440.wav").string();
        }
        players.push_back(std::make_unique<ChildProcess>(path, arguments));
        return players.back()->pid();
    }
    bool playsOn(pid_t pid, const std::vector<std::string>& sinks) {
        return system->eventually([&] { return testbed::sinksOfProcess(testbed::dump(), pid) == sinks; });
    }
    std::string where(pid_t pid) { return testing::PrintToString(testbed::sinksOfProcess(testbed::dump(), pid)); }
    // The program's process of `pid`, once it plays.
    std::optional<AudioProcess> processOf(const std::string& key, pid_t pid) {
        std::optional<AudioProcess> found;
        system->eventually([&] {
            for (const auto& process : AudioProcess::belonging(key)) {
                if (process.pid() == pid) found = process;
            }
            return found.has_value();
        });
        return found;
    }

    TemporaryHome home;
    std::unique_ptr<AudioSystemUnderTest> system;
    std::vector<std::unique_ptr<ChildProcess>> players;
};

TEST_F(PipeWireClients, EachRealClientIsRoutedToItsDevicesAndGivenBack) {
    auto extra = system->plugDevice("clients_extra", "Clients Extra", kAudioDeviceTransportTypeUSB);
    ASSERT_TRUE(system->eventually([] { return AudioDevice::find("clients_extra").has_value(); }));
    const auto headphones = *AudioDevice::find("testbed_headphones");
    const auto usb = *AudioDevice::find("clients_extra");
    std::vector<std::string> skipped;
    for (const auto* client : {&kPwPlay, &kPaplay, &kAplay, &kGstreamer}) {
        SCOPED_TRACE(client->name);
        const auto pid = start(*client);
        if (!pid) {
            skipped.push_back(std::string(client->tool) + " is missing (scripts/setup installs " + client->package + ")");
            continue;
        }
        ASSERT_TRUE(playsOn(*pid, {"testbed_speakers"})) << where(*pid);
        ASSERT_TRUE(processOf(client->key, *pid)) << "no process keyed " << client->key;

        auto route = AppRoute::start(client->key, {headphones, usb}, CapturePermission::Status::authorized, 1.0F);
        ASSERT_TRUE(system->eventually([&] { return route->meter().read().frames > 0; }));
        for (const auto& heard : {Heard{"testbed_headphones", 0.5, 0}, Heard{"clients_extra", 0.5, 0},
                                  Heard{"testbed_speakers", 0, 0}}) {
            expectHeard(heard);
        }
        route->stop();
        EXPECT_TRUE(playsOn(*pid, {"testbed_speakers"})) << where(*pid);
        EXPECT_TRUE(system->eventually([&] { return system->leftovers().empty(); }))
            << testing::PrintToString(system->leftovers());
        players.clear();
    }
    if (!skipped.empty()) GTEST_SKIP() << testing::PrintToString(skipped);
}

// The panel lists what the workspace holds: each client under the name a
// person knows it by, keyed as its routes are saved; the log says both.
TEST_F(PipeWireClients, ARealClientIsShownByItsOwnNameAndKeyedByItsBinary) {
    SystemLog::Capture log;
    auto applications = pipewire::AudioApplications::start();
    std::vector<std::string> skipped;
    for (const auto* client : {&kPwPlay, &kPaplay, &kAplay}) {
        SCOPED_TRACE(client->name);
        const auto pid = start(*client);
        if (!pid) {
            skipped.push_back(std::string(client->tool) + " is missing (scripts/setup installs " + client->package + ")");
            continue;
        }
        std::optional<RunningApplication> shown;
        EXPECT_TRUE(system->eventually([&] {
            shown = Workspace::shared().runningApplication(*pid);
            return shown.has_value();
        }));
        if (!shown) continue;
        EXPECT_EQ(shown->localizedName, client->name);
        EXPECT_EQ(shown->bundleIdentifier, client->key);
        if (std::string(client->name) != client->key) {
            EXPECT_TRUE(log.contains("[apps] " + std::string(client->name) + " is playing; its routes are saved under " +
                                     client->key))
                << testing::PrintToString(log.lines());
        }
    }
    applications->stop();
    if (!skipped.empty()) GTEST_SKIP() << testing::PrintToString(skipped);
}

// A browser's tabs are streams of one process, each with a client of its
// own: one app, all of whose sound is routed.
TEST_F(PipeWireClients, SeveralStreamsOfOneProgramAreOneApp) {
    const Client twoTones{"gst-launch-1.0 with two sinks",
                          "gst-launch-1.0",
                          "gstreamer1.0-tools and gstreamer1.0-pipewire",
                          {"-q", "audiotestsrc", "freq=440", "volume=0.5", "!", "audioconvert", "!", "pipewiresink",
                           "audiotestsrc", "freq=1000", "volume=0.5", "!", "audioconvert", "!", "pipewiresink"},
                          "gst-launch-1.0"};
    const auto pid = start(twoTones);
    if (!pid) GTEST_SKIP() << "gst-launch-1.0 is missing (scripts/setup installs " << twoTones.package << ")";
    ASSERT_TRUE(playsOn(*pid, {"testbed_speakers"})) << where(*pid);
    ASSERT_TRUE(system->eventually([&] {
        int streams = 0;
        for (const auto& object : testbed::dump()) {
            const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
            if (props.value("media.class", "") == "Stream/Output/Audio" &&
                props.value("node.name", "") == "gst-launch-1.0") {
                ++streams;
            }
        }
        return streams == 2;
    }));
    ASSERT_TRUE(processOf("gst-launch-1.0", *pid));
    EXPECT_EQ(AudioProcess::belonging("gst-launch-1.0").size(), 1U);

    auto route = AppRoute::start("gst-launch-1.0", {*AudioDevice::find("testbed_headphones")},
                                 CapturePermission::Status::authorized, 1.0F);
    ASSERT_TRUE(system->eventually([&] { return route->meter().read().frames > 0; }));
    for (const auto& heard : {Heard{"testbed_headphones", 0.5, 0.5}, Heard{"testbed_speakers", 0, 0}}) {
        expectHeard(heard);
    }
    route->stop();
    EXPECT_TRUE(playsOn(*pid, {"testbed_speakers"})) << where(*pid);
}

// Every PulseAudio client comes through pipewire-pulse's socket: two of them
// playing at once are two processes, and two apps, one routed alone.
TEST_F(PipeWireClients, TwoPulseAudioClientsPlayingAtOnceAreTwoApps) {
    const auto paplay = start(kPaplay);
    if (!paplay) GTEST_SKIP() << "paplay is missing (scripts/setup installs " << kPaplay.package << ")";
    const auto gstreamer = start(kGstreamerPulse);
    if (!gstreamer) GTEST_SKIP() << "gst-launch-1.0 is missing (scripts/setup installs " << kGstreamerPulse.package << ")";
    ASSERT_TRUE(playsOn(*paplay, {"testbed_speakers"})) << where(*paplay);
    ASSERT_TRUE(playsOn(*gstreamer, {"testbed_speakers"})) << where(*gstreamer);
    const auto first = processOf("pacat", *paplay);
    const auto second = processOf("gst-launch-1.0", *gstreamer);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->id(), second->id());

    auto route = AppRoute::start("pacat", {*AudioDevice::find("testbed_headphones")},
                                 CapturePermission::Status::authorized, 1.0F);
    ASSERT_TRUE(system->eventually([&] { return route->meter().read().frames > 0; }));
    for (const auto& heard : {Heard{"testbed_headphones", 0.5, 0}, Heard{"testbed_speakers", 0, 0.5}}) {
        expectHeard(heard);
    }
    EXPECT_EQ(testbed::sinksOfProcess(testbed::dump(), *gstreamer), std::vector<std::string>{"testbed_speakers"});
    route->stop();
    EXPECT_TRUE(playsOn(*paplay, {"testbed_speakers"})) << where(*paplay);
}

// An app that asks never to be moved is refused in one plain sentence, the
// one the panel shows as its status, by the name the panel shows: its
// desktop entry's when it has one, else the one it gives itself.
TEST_F(PipeWireClients, AnAppThatMustNotMoveIsRefusedInOneSentence) {
    auto fixed = testbed::startPlayer("org.vantrel.ClientsFixed", {"tone=440", "node.dont-reconnect=true",
                                                                    "application.name=Fixed Player"});
    ASSERT_TRUE(system->eventually([] { return !AudioProcess::belonging("org.vantrel.ClientsFixed").empty(); }));
    ASSERT_TRUE(system->eventually(
        [] { return testbed::sinksOf(testbed::dump(), "org.vantrel.ClientsFixed") == std::vector<std::string>{"testbed_speakers"}; }));
    const struct {
        const char* entryName;  // of its desktop entry, if it has one
        const char* shown;
    } cases[] = {{nullptr, "Fixed Player"}, {"Pinned Radio", "Pinned Radio"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        if (c.entryName) {
            fs::create_directories(home.data() / "applications");
            std::ofstream(home.data() / "applications" / "org.vantrel.ClientsFixed.desktop")
                << "[Desktop Entry]\nType=Application\nName=" << c.entryName << "\nExec=fixed\n";
        }
        try {
            auto route = AppRoute::start("org.vantrel.ClientsFixed", {*AudioDevice::find("testbed_headphones")},
                                         CapturePermission::Status::authorized, 1.0F);
            ADD_FAILURE() << "the route started";
        } catch (const VantrelAudioError& error) {
            EXPECT_EQ(error.errorDescription(), std::string(c.shown) +
                                                    " cannot be routed: it asked PipeWire never to move its sound to "
                                                    "another device.");
            EXPECT_EQ(error.kind(), VantrelAudioError::Kind::coreAudio);
            EXPECT_EQ(error.status(), kAudioHardwareIllegalOperationError);
        }
    }
    expectHeard({"testbed_speakers", 0.5, 0});
}

}  // namespace
