// The headless program checks its update feed as it starts: what it finds
// it logs and leaves for the person to install, and quitting while the
// feed is still on its way ends the transfer at once.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/application/updates/LoopbackServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryHome.h"

namespace {

const char* const kLaunchLine = "[launch] Vantrel " VANTREL_VERSION " (" VANTREL_BUILD ")";

// A feed offering version `version` ("2.1" shown), newer than every build.
std::string feedOffering(const std::string& version) {
    return "<rss version=\"2.0\" xmlns:vantrel=\"https://qoval.app/xmlns/vantrel-updates\"><channel><item>"
           "<vantrel:version>" + version + "</vantrel:version><vantrel:displayVersion>2.1</vantrel:displayVersion>"
           "<enclosure url=\"https://updates.example/vantrel-2.1.tar.gz\" length=\"1000\"/></item></channel></rss>";
}

class HeadlessUpdates : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> start(const std::string& feedPath) const {
        return std::make_unique<ChildProcess>(vantrelExecutable(), std::vector<std::string>{"--headless"},
                                              std::map<std::string, std::string>{
                                                  {"HOME", home.root().string()},
                                                  {"XDG_DATA_HOME", home.data().string()},
                                                  {"XDG_CONFIG_HOME", home.config().string()},
                                                  {"XDG_STATE_HOME", (home.root() / "state").string()},
                                                  {"VANTREL_FEED", server.url(feedPath)},
                                              });
    }

    TemporaryHome home;
    LoopbackServer server;
};

}  // namespace

TEST_F(HeadlessUpdates, AFoundUpdateIsLoggedAndLeftForThePerson) {
    server.serve("/feed.xml", feedOffering("999999"));
    auto program = start("/feed.xml");
    ASSERT_TRUE(program->waitForLine("[updates] Vantrel 2.1 is available; running headless, so nothing asks to install it"))
        << log(*program);
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait().status, 0) << log(*program);
    const auto& lines = program->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[updates] found 2.1"), 1) << log(*program);
    EXPECT_EQ(server.requests("/feed.xml"), 1);
    EXPECT_EQ(server.requests("/vantrel-2.1.tar.gz"), 0) << "nothing is installed headless";
}

TEST_F(HeadlessUpdates, QuittingWhileTheFeedIsOnItsWayEndsTheTransfer) {
    server.serveStalled("/feed.xml", "<rss", 1000);
    auto program = start("/feed.xml");
    ASSERT_TRUE(program->waitForLine(kLaunchLine)) << log(*program);
    ASSERT_TRUE(server.waitUntilStalling(1));
    program->signal(SIGTERM);
    const auto exit = program->wait();
    EXPECT_FALSE(exit.signalled) << log(*program);
    EXPECT_EQ(exit.status, 0) << log(*program);
    const auto& lines = program->lines();
    EXPECT_EQ(lines.back(), "[quit] Vantrel terminated") << log(*program);
    // The transfer ended as the program quit, not when the wait for work
    // off the main thread ran out at the end.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("[quit] Work off the main thread"); }),
              0)
        << log(*program);
    EXPECT_EQ(server.stalling(), 1) << "the program ended the transfer, not the server";
}
