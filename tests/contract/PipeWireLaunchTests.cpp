// The built program on the test bed's PipeWire (tests/pipewire/testbed.sh).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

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

}  // namespace
