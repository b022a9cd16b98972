// Playing together, killed at the worst moments: a driver program plays the
// system output on several devices and is killed with SIGKILL at chosen and
// at random points; then Vantrel starts on the audio system the driver left
// and must give the user back the output they had.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <random>

#include "VantrelAudio/MultiOutputCleanup.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/AudioSystemStateFile.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryHome.h"

namespace {

// The user listens on the display: a device that is neither the first, nor
// a member of playing together, nor what the system falls back on, so only
// the saved output can bring it back.
constexpr const char* kUserOutput = "hdmi-display-0003";
constexpr const char* kDevices = R"("devices": [
    {"uid": "BuiltInSpeakerDevice", "name": "Built-in Speakers", "transport": "built-in", "output": [2]},
    {"uid": "usb-dac-0001", "name": "USB Audio DAC", "transport": "usb", "output": [2]},
    {"uid": "bt-headphones-0002", "name": "Bluetooth Headphones", "transport": "bluetooth", "output": [2]},
    {"uid": "hdmi-display-0003", "name": "HDMI Display", "transport": "hdmi", "output": [2]}],
  "defaultOutput": "hdmi-display-0003")";

class CrashRecovery : public ::testing::Test {
protected:
    CrashRecovery() {
        std::ofstream(driverWorld) << "{" << kDevices << "}";
        std::ofstream(programWorld) << "{" << kDevices << R"(, "audioState": {"path": ")" << state.string()
                                    << R"("}})";
    }

    std::map<std::string, std::string> environment() const {
        return {{"HOME", home.root().string()},
                {"XDG_DATA_HOME", home.data().string()},
                {"XDG_CONFIG_HOME", home.config().string()},
                {"XDG_STATE_HOME", (home.root() / "state").string()},
                {"VANTREL_WORLD", ""},
                {"VANTREL_RECORD_TO", ""}};
    }

    /// Starts the driver and kills it once it reports `point`, or after
    /// `after` of real time when it plays on and on.
    void killDriver(const std::string& point, std::optional<std::chrono::milliseconds> after = {}) {
        ChildProcess driver(VANTREL_PLAY_TOGETHER_DRIVER, {driverWorld.string(), state.string(), point},
                            environment());
        if (after) {
            ASSERT_TRUE(driver.waitForLine("playing")) << point << log(driver);
            pollfd none{-1, 0, 0};  // the driver plays in real time
            poll(&none, 0, static_cast<int>(after->count()));
        } else {
            ASSERT_TRUE(driver.waitForLine("at " + point)) << log(driver);
        }
        driver.signal(SIGKILL);
        const auto exit = driver.wait();
        ASSERT_TRUE(exit.signalled && exit.status == SIGKILL) << point << log(driver);
    }

    /// Starts Vantrel on what the driver left, lets it come up and end, and
    /// checks that the output is the user's again and nothing is left.
    void expectRecovered(const std::string& point) {
        const auto failures = [] {
            return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        };
        const int failedBefore = failures();
        const auto before = sim::AudioSystemStateFile(state).read();
        const auto leftovers = std::count_if(before.aggregates.begin(), before.aggregates.end(), [](const auto& a) {
            return a.uid.starts_with(MultiOutputCleanup::kMultiUIDPrefix);
        });
        ChildProcess program(vantrelExecutable(), {"--headless", "--world", programWorld.string()}, environment());
        ASSERT_TRUE(program.waitForLine("[launch] Running on the simulated Mac's world " + programWorld.string() +
                                        ", no recordings; stop it with Ctrl-C or SIGTERM"))
            << point << log(program);
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait().status, 0) << point << log(program);

        const auto after = sim::AudioSystemStateFile(state).read();
        EXPECT_EQ(after.defaultOutput, kUserOutput) << point << log(program);
        for (const auto& aggregate : after.aggregates) {
            EXPECT_FALSE(aggregate.uid.starts_with("app.qoval.vantrel.multi.")) << point << ": " << aggregate.uid;
        }
        UserDefaults settings(home.config() / "Vantrel" / "app.qoval.vantrel.plist");
        EXPECT_FALSE(settings.string(std::string(MultiOutputCleanup::kPreviousOutputKey))) << point;

        std::vector<std::string> cleanupLines;
        for (const auto& line : program.lines()) {
            if (line.find("leftover") != std::string::npos || line.find("cleanup") != std::string::npos) {
                cleanupLines.push_back(line);
            }
        }
        std::vector<std::string> expected;
        if (leftovers > 0) {
            std::string names = "Vantrel";
            for (long i = 1; i < leftovers; ++i) names += ", Vantrel";
            expected.push_back("[launch] removed leftover multi-output device(s): " + names);
        }
        EXPECT_EQ(cleanupLines, expected) << point << log(program);
        // The recovery lines come first, before the program says it runs.
        const auto& lines = program.lines();
        const auto running = std::find_if(lines.begin(), lines.end(),
                                          [](const auto& line) { return line.starts_with("[launch] Vantrel "); });
        for (const auto& line : cleanupLines) {
            EXPECT_LT(std::find(lines.begin(), lines.end(), line), running) << point << log(program);
        }
        if (failures() == failedBefore) ++restored;
        if (leftovers > 0) ++withLeftovers;
    }

    TemporaryHome home;
    const std::filesystem::path state = home.root() / "state" / "vantrel-sim" / "audio-system.json";
    const std::filesystem::path driverWorld = home.root() / "driver-world.json";
    const std::filesystem::path programWorld = home.root() / "world.json";
    int restored = 0;
    int withLeftovers = 0;
};

}  // namespace

TEST_F(CrashRecovery, TheOutputComesBackAfterAKillAtAnyPoint) {
    int points = 0;
    for (const char* point : {"created", "saved", "switched", "updating", "rebuilding", "stopping"}) {
        SCOPED_TRACE(point);
        killDriver(point);
        expectRecovered(point);
        ++points;
    }
    // And wherever a kill happens to land while sessions start, change and
    // end one after the other.
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> delay(0, 250);
    for (int i = 0; i < 16; ++i) {
        const auto after = std::chrono::milliseconds(delay(random));
        const auto point = "after " + std::to_string(after.count()) + " ms";
        SCOPED_TRACE(point);
        killDriver("never", after);
        expectRecovered(point);
        ++points;
    }
    EXPECT_EQ(restored, points);
    EXPECT_GE(withLeftovers, 10) << "most kills left a multi-output device behind";
}
