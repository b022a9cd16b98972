// Runs the built program as a child process: the permission probe, the
// single-instance lock and orderly termination.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "platform/sim/privacy/PrivacyStoreState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryHome.h"

namespace {

const char* const kProbe = "--check-audio-capture-permission";
const char* const kLaunchLine = "[launch] Vantrel " VANTREL_VERSION " (" VANTREL_BUILD ")";

std::string log(const ChildProcess& child) {
    std::string text = "\nwhat it logged:";
    for (const auto& line : child.lines()) text += "\n  " + line;
    return text;
}

class LaunchProcess : public ::testing::Test {
protected:
    std::map<std::string, std::string> environment() const {
        return {{"HOME", home.root().string()},
                {"XDG_DATA_HOME", home.data().string()},
                {"XDG_CONFIG_HOME", home.config().string()},
                {"XDG_STATE_HOME", (home.root() / "state").string()}};
    }

    std::unique_ptr<ChildProcess> start(std::vector<std::string> arguments = {},
                                        std::map<std::string, std::string> extra = {}) const {
        auto env = environment();
        for (auto& [k, v] : extra) env[k] = v;
        return std::make_unique<ChildProcess>(vantrelExecutable(), arguments, env);
    }

    std::filesystem::path lockFolder() const { return home.data() / "Vantrel"; }

    TemporaryHome home;
};

}  // namespace

TEST_F(LaunchProcess, ProbeAnswersWithThePermissionAndTouchesNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> state;  // nothing: no privacy store at all
        int status;
    };
    const std::vector<Case> cases{
        {"granted", "granted", 20},
        {"denied", "denied", 21},
        {"undetermined", "undetermined", 22},
        {"no store", std::nullopt, 22},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> extra;
        if (c.state) {
            sim::privacy::State state;
            state.audioCapture = *c.state;
            ASSERT_TRUE(sim::privacy::write(state));
        } else {
            extra["VANTREL_PRIVACY_STORE"] = (home.root() / "missing.so").string();
        }
        auto probe = start({kProbe}, extra);
        const auto exit = probe->wait();
        EXPECT_FALSE(exit.signalled) << c.name;
        EXPECT_EQ(exit.status, c.status) << c.name;
        EXPECT_TRUE(probe->lines().empty()) << c.name;
        EXPECT_FALSE(std::filesystem::exists(lockFolder())) << c.name << ": the probe takes no lock";
    }
}

TEST_F(LaunchProcess, ProbeAnswersWhileAnotherCopyHoldsTheLock) {
    sim::privacy::State state;
    state.audioCapture = "denied";
    ASSERT_TRUE(sim::privacy::write(state));
    auto first = start();
    ASSERT_TRUE(first->waitForLine(kLaunchLine));
    EXPECT_EQ(start({kProbe})->wait().status, 21);
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait().status, 0);
}

TEST_F(LaunchProcess, ProbeArgumentWithAnotherArgumentStartsNormally) {
    auto program = start({kProbe, "--verbose"});
    ASSERT_TRUE(program->waitForLine(kLaunchLine));
    EXPECT_TRUE(std::filesystem::exists(lockFolder() / "instance.lock"));
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait().status, 0) << log(*program);
}

TEST_F(LaunchProcess, SecondCopyExitsAndTheFirstKeepsRunning) {
    auto first = start();
    ASSERT_TRUE(first->waitForLine(kLaunchLine));

    auto second = start();
    const auto exit = second->wait();
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(second->lines(), std::vector<std::string>{"[launch] Another Vantrel process owns the system output"});

    // The first copy still runs, holds the lock and ends in order.
    EXPECT_EQ(kill(first->pid(), 0), 0);
    EXPECT_EQ(start()->wait().status, 0);
    first->signal(SIGTERM);
    EXPECT_TRUE(first->waitForLine("[quit] Vantrel terminated"));
    EXPECT_EQ(first->wait().status, 0);
}

TEST_F(LaunchProcess, StartSucceedsAfterTheHolderWasKilled) {
    auto first = start();
    ASSERT_TRUE(first->waitForLine(kLaunchLine));
    first->signal(SIGKILL);
    const auto killed = first->wait();
    EXPECT_TRUE(killed.signalled);

    auto next = start();
    EXPECT_TRUE(next->waitForLine(kLaunchLine)) << "the stale lock file is reused";
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait().status, 0);
}

TEST_F(LaunchProcess, LockThatCannotBeOpenedEndsWithStatusOne) {
    // A folder where the lock file belongs cannot be opened for writing,
    // whoever runs the test.
    std::filesystem::create_directories(lockFolder() / "instance.lock");
    auto program = start();
    EXPECT_EQ(program->wait().status, 1);
    EXPECT_EQ(program->lines(),
              std::vector<std::string>{"[launch] Could not lock the system output: Is a directory"});
}

TEST_F(LaunchProcess, TerminationSignalsEndTheProgramInOrder) {
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        auto program = start();
        ASSERT_TRUE(program->waitForLine(kLaunchLine)) << signalNumber;
        program->signal(signalNumber);
        const auto exit = program->wait();
        EXPECT_FALSE(exit.signalled) << signalNumber << log(*program);
        EXPECT_EQ(exit.status, 0) << signalNumber;
        EXPECT_EQ(program->lines().back(), "[quit] Vantrel terminated") << signalNumber;
    }
}

TEST_F(LaunchProcess, UnreadableWorldFileEndsTheStartWithAReason) {
    const auto world = home.root() / "world.json";
    std::ofstream(world) << R"({"devices": [{"uid": "x", "transport": "tin-can"}]})";
    auto program = start({}, {{"VANTREL_WORLD", world.string()}});
    EXPECT_EQ(program->wait().status, 1);
    EXPECT_EQ(program->lines(), std::vector<std::string>{
                                    "[launch] Could not load the simulated audio world: device "
                                    "\"x\": unknown transport \"tin-can\""});
}
