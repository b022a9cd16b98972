// The built program on the test bed's PipeWire (tests/pipewire/testbed.sh).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "application/SavedRoutes.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/contract/PipeWireTestBed.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryHome.h"

namespace {

std::string log(const ChildProcess& child) {
    std::string text = "\nwhat it logged:";
    for (const auto& line : child.lines()) text += "\n  " + line;
    return text;
}

TEST(PipeWireLaunch, SaysItRunsOnPipeWireAndEndsInOrder) {
    const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
    ASSERT_TRUE(runtime) << "run these tests through tests/pipewire/testbed.sh run";
    TemporaryHome home;
    ChildProcess program(vantrelExecutable(), {"--headless", "--audio", "pipewire"},
                         {{"HOME", home.root().string()},
                          {"XDG_DATA_HOME", home.data().string()},
                          {"XDG_CONFIG_HOME", home.config().string()},
                          {"XDG_STATE_HOME", (home.root() / "state").string()}});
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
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
                         {{"HOME", home.root().string()},
                          {"XDG_DATA_HOME", home.data().string()},
                          {"XDG_CONFIG_HOME", home.config().string()},
                          {"XDG_STATE_HOME", (home.root() / "state").string()}});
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

}  // namespace
