// The built program on the test bed's PipeWire (tests/pipewire/testbed.sh).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <thread>

#include "application/routing/AppVolumes.h"
#include "application/routing/SavedRoutes.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "tests/contract/PipeWireTestBed.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryHome.h"

namespace {

// A user's home of the test's own, as the program's environment.
std::map<std::string, std::string> environmentOf(const TemporaryHome& home) {
    return {{"HOME", home.root().string()},
            {"XDG_DATA_HOME", home.data().string()},
            {"XDG_CONFIG_HOME", home.config().string()},
            {"XDG_STATE_HOME", (home.root() / "state").string()}};
}

TEST(PipeWireLaunch, SaysItRunsOnPipeWireAndEndsInOrder) {
    const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
    ASSERT_TRUE(runtime) << "run these tests through tests/pipewire/testbed.sh run";
    TemporaryHome home;
    ChildProcess program(vantrelExecutable(), {"--headless", "--audio", "pipewire"},
                         environmentOf(home));
    EXPECT_TRUE(program.waitForLine("[launch] Running on PipeWire " VANTREL_PIPEWIRE_VERSION " at " +
                                    std::string(runtime) + "/pipewire-0; stop it with Ctrl-C or SIGTERM"))
        << log(program);
    program.signal(SIGTERM);
    const auto exit = program.wait();
    EXPECT_FALSE(exit.signalled) << log(program);
    EXPECT_EQ(exit.status, 0) << log(program);
    EXPECT_EQ(program.lines().back(), "[quit] Vantrel terminated") << log(program);
}

// PipeWire runs in real time: this polls until a deadline.
bool eventually(const std::function<bool()>& condition) {
    return testbed::poll(condition, std::chrono::milliseconds(20));
}

TEST(PipeWireLaunch, RoutesAnAppToItsSavedDeviceAndGivesItBackWhenItEnds) {
    constexpr auto kRouted = "org.vantrel.LaunchRouted";
    TemporaryHome home;
    {
        UserDefaults defaults(home.config() / "Vantrel" / "app.qoval.vantrel.plist");
        defaults.set(SavedRoutes::kRulesKey,
                     SavedRoutes::encodeRules({{kRouted, {{"testbed_headphones", "Test Headphones", std::nullopt}}}}));
    }
    auto player = testbed::startPlayer(kRouted, {"tone=440"});
    const auto sinks = [&] { return testbed::sinksOf(testbed::dump(), kRouted); };
    ASSERT_TRUE(eventually([&] { return sinks() == std::vector<std::string>{"testbed_speakers"}; }));
    ChildProcess program(vantrelExecutable(), {"--headless", "--audio", "pipewire"},
                         environmentOf(home));
    EXPECT_TRUE(eventually([&] {
        const auto now = sinks();
        return now.size() == 1 && now.front().starts_with("vantrel.tap.");
    })) << testing::PrintToString(sinks()) << log(program);
    const auto headphones = testbed::record("testbed_headphones", 1.0, {440});
    const auto speakers = testbed::record("testbed_speakers", 1.0, {440});
    ASSERT_TRUE(headphones.contains(440) && speakers.contains(440)) << "the recordings failed";
    EXPECT_NEAR(headphones.at(440), 0.5, 0.05);
    EXPECT_LT(speakers.at(440), 0.01);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait().status, 0) << log(program);
    EXPECT_TRUE(eventually([&] { return sinks() == std::vector<std::string>{"testbed_speakers"}; }))
        << testing::PrintToString(sinks());
    EXPECT_TRUE(eventually([&] { return testbed::leftovers(testbed::dump()).empty(); }))
        << testing::PrintToString(testbed::leftovers(testbed::dump()));
}

// A Bluetooth sink stands for headphones that drop and come back: PipeWire
// removes the sink and, once they reconnect, makes it again under the same
// node.name. The app plays where the system plays meanwhile, and is routed
// to them again once they are back.
TEST(PipeWireLaunch, AnAppGoesBackToItsBluetoothDeviceWhenTheDeviceComesBack) {
    constexpr auto kRouted = "org.vantrel.LaunchBuds";
    TemporaryHome home;
    {
        UserDefaults defaults(home.config() / "Vantrel" / "app.qoval.vantrel.plist");
        defaults.set(SavedRoutes::kRulesKey,
                     SavedRoutes::encodeRules({{kRouted, {{"testbed_buds", "Test Buds", std::nullopt}}}}));
    }
    const auto connectBuds = [] {
        auto buds = std::make_unique<ChildProcess>(
            VANTREL_PIPEWIRE_TEST_CLIENT,
            std::vector<std::string>{"sink", "testbed_buds", "Test Buds", "device.api=bluez5", "device.bus=bluetooth"});
        EXPECT_TRUE(buds->waitForLine("ready", testbed::kDeadline)) << log(*buds);
        return buds;
    };
    auto buds = connectBuds();
    auto player = testbed::startPlayer(kRouted, {"tone=440"});
    const auto sinks = [&] { return testbed::sinksOf(testbed::dump(), kRouted); };
    const auto routed = [&] {
        const auto now = sinks();
        return now.size() == 1 && now.front().starts_with("vantrel.tap.");
    };
    const std::vector<std::string> speakers{"testbed_speakers"};
    ASSERT_TRUE(eventually([&] { return sinks() == speakers; })) << testing::PrintToString(sinks());
    ChildProcess program(vantrelExecutable(), {"--headless", "--audio", "pipewire"}, environmentOf(home));
    ASSERT_TRUE(eventually(routed)) << testing::PrintToString(sinks()) << log(program);
    testbed::expectHeard({"testbed_buds", 0.5, 0});

    buds.reset();  // the headphones drop
    EXPECT_TRUE(eventually([&] { return sinks() == speakers; })) << testing::PrintToString(sinks()) << log(program);
    testbed::expectHeard({"testbed_speakers", 0.5, 0});

    buds = connectBuds();  // and come back
    EXPECT_TRUE(eventually(routed)) << testing::PrintToString(sinks()) << log(program);
    testbed::expectHeard({"testbed_buds", 0.5, 0});
    testbed::expectHeard({"testbed_speakers", 0, 0});

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait().status, 0) << log(program);
    // Back where it played before the program took it.
    EXPECT_TRUE(eventually([&] { return sinks() == speakers; })) << testing::PrintToString(sinks());
    EXPECT_TRUE(eventually([&] { return testbed::leftovers(testbed::dump()).empty(); }))
        << testing::PrintToString(testbed::leftovers(testbed::dump()));
}

// Two apps with choices of their own: one on both sinks, one at half volume
// where it plays; an app started later, with no choice, is left where
// PipeWire put it, and everything goes back when the program ends.
TEST(PipeWireLaunch, EachAppPlaysWhereItsChoicesSayAndNoOtherIsMoved) {
    constexpr auto kBoth = "org.vantrel.LaunchBoth";
    constexpr auto kHalf = "org.vantrel.LaunchHalf";
    constexpr auto kLater = "org.vantrel.LaunchLater";
    TemporaryHome home;
    {
        UserDefaults defaults(home.config() / "Vantrel" / "app.qoval.vantrel.plist");
        defaults.set(SavedRoutes::kRulesKey,
                     SavedRoutes::encodeRules({{kBoth,
                                                {{"testbed_headphones", "Test Headphones", std::nullopt},
                                                 {"testbed_speakers", "Test Speakers", std::nullopt}}}}));
        AppVolumes(defaults).set(0.5F, kHalf);
    }
    // The recording of system audio is not allowed yet (the privacy store is
    // the stand-in the simulated Mac has too).
    auto both = testbed::startPlayer(kBoth, {"tone=440"});
    auto half = testbed::startPlayer(kHalf, {"tone=660"});
    const auto sinksOf = [](const char* app) { return testbed::sinksOf(testbed::dump(), app); };
    const auto routed = [&](const char* app) {
        const auto now = sinksOf(app);
        return now.size() == 1 && now.front().starts_with("vantrel.tap.");
    };
    const std::vector<std::string> speakers{"testbed_speakers"};
    ASSERT_TRUE(eventually([&] { return sinksOf(kBoth) == speakers && sinksOf(kHalf) == speakers; }));
    ChildProcess program(vantrelExecutable(), {"--headless", "--audio", "pipewire"},
                         environmentOf(home));
    EXPECT_TRUE(eventually([&] { return routed(kBoth); })) << testing::PrintToString(sinksOf(kBoth)) << log(program);
    // A volume of its own waits for the permission, which the user then
    // gives elsewhere: the program learns it from the store.
    EXPECT_EQ(sinksOf(kHalf), speakers);
    sim::privacy::State permission;
    permission.audioCapture = "granted";
    ASSERT_TRUE(sim::privacy::write(permission));
    EXPECT_TRUE(eventually([&] { return routed(kHalf); })) << testing::PrintToString(sinksOf(kHalf)) << log(program);
    auto later = testbed::startPlayer(kLater, {"tone=880"});
    ASSERT_TRUE(eventually([&] { return sinksOf(kLater) == speakers; })) << testing::PrintToString(sinksOf(kLater));

    const auto onHeadphones = testbed::record("testbed_headphones", 1.0, {440, 660, 880});
    const auto onSpeakers = testbed::record("testbed_speakers", 1.0, {440, 660, 880});
    ASSERT_EQ(onHeadphones.size(), 3U) << "the recordings failed";
    ASSERT_EQ(onSpeakers.size(), 3U) << "the recordings failed";
    // What the player plays is a sine of amplitude 0.5.
    EXPECT_NEAR(onHeadphones.at(440), 0.5, 0.05);
    EXPECT_NEAR(onSpeakers.at(440), 0.5, 0.05);
    EXPECT_NEAR(onSpeakers.at(660), 0.25, 0.03) << "half volume";
    EXPECT_LT(onHeadphones.at(660), 0.01);
    EXPECT_NEAR(onSpeakers.at(880), 0.5, 0.05) << "the later app plays as PipeWire put it";
    EXPECT_LT(onHeadphones.at(880), 0.01);
    EXPECT_EQ(sinksOf(kLater), speakers) << "nothing moved the later app";

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait().status, 0) << log(program);
    for (const auto* app : {kBoth, kHalf, kLater}) {
        EXPECT_TRUE(eventually([&] { return sinksOf(app) == speakers; })) << app << testing::PrintToString(sinksOf(app));
    }
    EXPECT_TRUE(eventually([&] { return testbed::leftovers(testbed::dump()).empty(); }))
        << testing::PrintToString(testbed::leftovers(testbed::dump()));
}

// The sink PipeWire's session manager has as the default ("default.audio.sink"),
// or the one it was asked for ("default.configured.audio.sink").
std::string defaultSink(const std::string& key = "default.audio.sink") {
    for (const auto& object : testbed::dump()) {
        if (object.value("type", "") != "PipeWire:Interface:Metadata" || !object.contains("metadata") ||
            !object["metadata"].is_array()) {
            continue;
        }
        for (const auto& entry : object["metadata"]) {
            const auto value = entry.value("value", nlohmann::json());
            if (entry.value("subject", -1) == 0 && entry.value("key", "") == key && value.is_object()) {
                return value.value("name", "");
            }
        }
    }
    return {};
}

// Asks PipeWire's session manager for another default sink, as a user's
// mixer does.
bool chooseDefaultSink(const std::string& sink) {
    const std::string command = "pw-metadata -n default 0 default.configured.audio.sink '{\"name\":\"" + sink +
                                "\"}' Spa:String:JSON >/dev/null";
    return std::system(command.c_str()) == 0 && eventually([&] { return defaultSink() == sink; });
}

// Killed while it plays together, a run leaves its device playing as the
// system output; the next start removes it and gives the output back to
// the sink that had it (not just any).
TEST(PipeWireLaunch, ADevicePlayingTogetherThatAKilledRunLeftIsRemovedAtTheNextStart) {
    constexpr auto kPlayer = "org.vantrel.LaunchTogether";
    TemporaryHome home;
    ASSERT_TRUE(chooseDefaultSink("testbed_headphones"));
    struct SpeakersAgain {
        ~SpeakersAgain() { chooseDefaultSink("testbed_speakers"); }
    } speakersAgain;  // for the tests after this one
    auto player = testbed::startPlayer(kPlayer, {"tone=440"});
    const auto sinks = [&] { return testbed::sinksOf(testbed::dump(), kPlayer); };
    const std::vector<std::string> headphones{"testbed_headphones"};
    ASSERT_TRUE(eventually([&] { return sinks() == headphones; })) << testing::PrintToString(sinks());

    ChildProcess driver(VANTREL_PLAY_TOGETHER_DRIVER, {"--pipewire", "testbed_headphones", "testbed_speakers"},
                        environmentOf(home));
    const auto playing = driver.waitForLineStartingWith("playing together on ");
    ASSERT_TRUE(playing) << log(driver);
    const std::string uid = playing->substr(std::string("playing together on ").size());
    ASSERT_TRUE(eventually([&] { return defaultSink() == uid && sinks() == std::vector<std::string>{uid}; }))
        << defaultSink() << " " << testing::PrintToString(sinks());
    driver.signal(SIGKILL);
    ASSERT_TRUE(driver.wait().signalled);
    // The device stays, and plays on both.
    testbed::expectHeard({"testbed_headphones", 0.5, 0});
    testbed::expectHeard({"testbed_speakers", 0.5, 0});
    EXPECT_EQ(defaultSink(), uid);

    ChildProcess program(vantrelExecutable(), {"--headless", "--audio", "pipewire"}, environmentOf(home));
    EXPECT_TRUE(program.waitForLine("[launch] removed leftover multi-output device(s): Vantrel")) << log(program);
    EXPECT_TRUE(eventually([&] { return defaultSink() == "testbed_headphones" && sinks() == headphones; }))
        << defaultSink() << " " << testing::PrintToString(sinks());
    EXPECT_EQ(defaultSink("default.configured.audio.sink"), "testbed_headphones");
    EXPECT_TRUE(eventually([&] { return testbed::leftovers(testbed::dump()).empty(); }))
        << testing::PrintToString(testbed::leftovers(testbed::dump()));
    testbed::expectHeard({"testbed_speakers", 0, 0});
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait().status, 0) << log(program);
    // What it gave back stays given back.
    EXPECT_EQ(defaultSink(), "testbed_headphones");
}

}  // namespace
