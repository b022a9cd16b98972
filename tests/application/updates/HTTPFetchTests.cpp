// One transfer against servers on this machine: which ones it may ask, how
// a slow or a cancelled transfer ends, and how an unreachable one is said.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "application/updates/HTTPFetch.h"
#include "application/updates/UpdateError.h"
#include "tests/application/updates/LoopbackServer.h"
#include "tests/support/TemporaryHome.h"

using Code = UpdateError::Code;

namespace {

class Fetch : public ::testing::Test {
protected:
    Fetch() { std::ofstream(certificateFile) << identity.certificate; }

    HTTPFetch::Request request(const std::string& url, bool mayReachThisMachine) const {
        HTTPFetch::Request r;
        r.url = url;
        r.what = "the update feed";
        r.limits.maxBytes = 1 << 20;
        r.mayReachThisMachine = mayReachThisMachine;
        r.network = elsewhere.network(certificateFile.string());
        return r;
    }

    /// What get() answers, or the error it throws.
    struct Outcome {
        std::optional<std::string> body;
        std::optional<Code> error;
        std::string description;
    };
    static Outcome fetch(const HTTPFetch::Request& r) {
        try {
            return {HTTPFetch::get(r).body, std::nullopt, ""};
        } catch (const UpdateError& error) {
            return {std::nullopt, error.code(), error.what()};
        }
    }

    TemporaryHome home;
    std::filesystem::path certificateFile = home.root() / "updates.example.pem";
    LoopbackServer here;
    TLSIdentity identity = TLSIdentity::make("updates.example");
    /// Reached by the name updates.example, as a server elsewhere is.
    LoopbackServer elsewhere{identity};
};

}  // namespace

TEST_F(Fetch, AServerOnThisMachineIsAskedOnlyWhenTheRequestMayReachIt) {
    here.serve("/feed.xml", "here");
    elsewhere.serve("/feed.xml", "elsewhere");
    elsewhere.redirect("/to-here", here.url("/feed.xml"));
    elsewhere.redirect("/to-a-name-here", "http://updates.localhost:" + std::to_string(here.port()) + "/feed.xml");
    const std::string port = std::to_string(here.port());
    struct Case {
        const char* name;
        std::string url;
        bool mayReachThisMachine;
        std::optional<std::string> body;
    };
    const Case cases[] = {
        {"here, allowed", here.url("/feed.xml"), true, "here"},
        {"here, not allowed", here.url("/feed.xml"), false, std::nullopt},
        {"a name under .localhost, allowed", "http://updates.localhost:" + port + "/feed.xml", true, "here"},
        {"a name under .localhost, not allowed", "http://updates.localhost:" + port + "/feed.xml", false, std::nullopt},
        {"https here, not allowed", "https://localhost:" + port + "/feed.xml", false, std::nullopt},
        {"elsewhere", elsewhere.url("/feed.xml"), false, "elsewhere"},
        {"elsewhere, sent here", elsewhere.url("/to-here"), false, std::nullopt},
        {"elsewhere, sent to a name here", elsewhere.url("/to-a-name-here"), false, std::nullopt},
    };
    for (const auto& c : cases) {
        const int before = here.requests("/feed.xml");
        const auto outcome = fetch(request(c.url, c.mayReachThisMachine));
        EXPECT_EQ(outcome.body, c.body) << c.name << ": " << outcome.description;
        if (c.body) continue;
        EXPECT_EQ(outcome.error, Code::insecureURL) << c.name << ": " << outcome.description;
        EXPECT_NE(outcome.description.find("it leads to this machine, which only a feed from this machine may name"),
                  std::string::npos)
            << c.name << ": " << outcome.description;
        EXPECT_EQ(here.requests("/feed.xml"), before) << c.name << ": nothing is sent";
    }
}

TEST_F(Fetch, ATransferSlowerThanTheLowSpeedLimitIsAbandonedWithOneLine) {
    here.serveStalled("/slow.tar.gz", "a few bytes", 1 << 20);
    auto r = request(here.url("/slow.tar.gz"), true);
    r.what = "the update 2.0";
    // The limit is 1 KiB/s for a minute; a second shows the same.
    ASSERT_EQ(r.limits.lowSpeedBytesPerSecond, 1024u);
    ASSERT_EQ(r.limits.lowSpeedTime, std::chrono::seconds(60));
    r.limits.lowSpeedTime = std::chrono::seconds(1);
    const auto outcome = fetch(r);
    EXPECT_EQ(outcome.error, Code::network) << outcome.description;
    EXPECT_EQ(outcome.description, "Could not download the update 2.0 from " + here.url("/slow.tar.gz") +
                                       ": it came slower than 1 KiB/s for 1 s, so the transfer was abandoned");
    EXPECT_EQ(here.stalling(), 1) << "the updater gave up, not the server";
}

// A transfer that goes on longer than it may in all is said as such, not as
// a slow one (which this one is too, but not yet for its low-speed time).
TEST_F(Fetch, ATransferLongerThanItsTimeIsAbandonedWithOneLine) {
    here.serveStalled("/slow.tar.gz", "a few bytes", 1 << 20);
    auto r = request(here.url("/slow.tar.gz"), true);
    r.what = "the update 2.0";
    r.limits.totalTimeout = std::chrono::seconds(1);
    r.limits.lowSpeedTime = std::chrono::seconds(20);
    const auto outcome = fetch(r);
    EXPECT_EQ(outcome.error, Code::network) << outcome.description;
    EXPECT_EQ(outcome.description, "Could not download the update 2.0 from " + here.url("/slow.tar.gz") +
                                       ": the transfer took longer than 1 s and was abandoned");
}

// The transfer loop looks at the cancel every tenth of a second, whatever
// the server does; nothing else does, so a transfer the server holds up
// ends by the cancel or not until the server lets it go.
TEST_F(Fetch, ACancelEndsATransferThatWaitsForTheServer) {
    struct Case {
        const char* name;
        /// The server sends nothing at all, or the first bytes of many.
        std::string sent;
    };
    for (const auto& c : {Case{"before the first byte", ""}, Case{"after the first bytes", "the first bytes"}}) {
        here.serveStalled("/stalled", c.sent, 1 << 20);
        std::atomic<bool> cancelled{false};
        auto r = request(here.url("/stalled"), true);
        r.cancelled = &cancelled;
        Outcome outcome;
        std::thread transfer([&] { outcome = fetch(r); });
        ASSERT_TRUE(here.waitUntilStalling(1)) << c.name;
        cancelled = true;
        transfer.join();
        EXPECT_EQ(outcome.error, Code::cancelled) << c.name << ": " << outcome.description;
        EXPECT_EQ(here.stalling(), 1) << c.name << ": the cancel ended it, not the server";
        here.releaseStalls();
        ASSERT_TRUE(here.waitUntilStalling(0));
    }
}

TEST_F(Fetch, AServerThatCannotBeReachedIsSaidInTheProgramsWords) {
    here.stop();
    const auto refused = fetch(request(here.url("/feed.xml"), true));
    EXPECT_EQ(refused.error, Code::network);
    EXPECT_EQ(refused.description, "The update feed at " + here.url("/feed.xml") + " is unreachable: no connection to "
                                       "127.0.0.1 port " + std::to_string(here.port()) + " can be made");

    // A name that is never found, as every name is for a computer offline.
    const auto offline = fetch(request("https://updates.invalid/feed.xml", false));
    if (offline.description.find("did not answer") != std::string::npos) {
        GTEST_SKIP() << "name lookups time out here instead of failing: " << offline.description;
    }
    EXPECT_EQ(offline.error, Code::network);
    EXPECT_EQ(offline.description, "The update feed at https://updates.invalid/feed.xml is unreachable: the name "
                                   "updates.invalid cannot be looked up (is this computer offline?)");
}

// What goes wrong inside a callback of the transfer library (memory running
// out, what the progress function throws) ends the transfer there and is
// said, never thrown through the library's own code.
TEST_F(Fetch, WhatFailsInsideTheTransferEndsItAndIsSaid) {
    here.serve("/a.tar.gz", std::string(64 << 10, 'x'));
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::string says;
    };
    const Case cases[] = {
        {"memory runs out", [] { throw std::bad_alloc(); }, "there was not enough memory for it"},
        {"the progress function fails", [] { throw std::runtime_error("the dialog is gone"); }, "the dialog is gone"},
    };
    for (const auto& c : cases) {
        auto r = request(here.url("/a.tar.gz"), true);
        r.what = "the update 2.0";
        int calls = 0;
        r.progress = [&](std::uint64_t, std::optional<std::uint64_t>) {
            ++calls;
            c.fault();
        };
        const auto outcome = fetch(r);
        EXPECT_EQ(outcome.error, Code::unexpected) << c.name << ": " << outcome.description;
        EXPECT_EQ(outcome.description, "Could not download the update 2.0 from " + here.url("/a.tar.gz") + ": " + c.says)
            << c.name;
        EXPECT_EQ(calls, 1) << c.name << ": the transfer ended at the first failure";
    }
}

// A name elsewhere may still lead here (a name a server's owner points at
// 127.0.0.1): where the connection arrives decides, before anything is
// sent. The tests' own names for servers "elsewhere" count as elsewhere
// only because they say so.
TEST_F(Fetch, ANameThatLeadsToThisMachineIsAskedOnlyWhenTheRequestMayReachIt) {
    elsewhere.serve("/feed.xml", "elsewhere");
    struct Case {
        const char* name;
        bool mayReachThisMachine;
        bool namesCountAsElsewhere;
        std::optional<std::string> body;
    };
    const Case cases[] = {
        {"may not reach this machine", false, false, std::nullopt},
        {"may reach this machine", true, false, "elsewhere"},
        {"the test's name for elsewhere", false, true, "elsewhere"},
    };
    for (const auto& c : cases) {
        auto r = request(elsewhere.url("/feed.xml"), c.mayReachThisMachine);
        r.network.resolvedNamesAreElsewhere = c.namesCountAsElsewhere;
        const int before = elsewhere.requests("/feed.xml");
        const auto outcome = fetch(r);
        EXPECT_EQ(outcome.body, c.body) << c.name << ": " << outcome.description;
        if (c.body) continue;
        EXPECT_EQ(outcome.error, Code::insecureURL) << c.name;
        EXPECT_EQ(outcome.description, "Could not download the update feed from " + elsewhere.url("/feed.xml") +
                                           ": its name leads to this machine (127.0.0.1), which only a feed from this "
                                           "machine may name")
            << c.name;
        EXPECT_EQ(elsewhere.requests("/feed.xml"), before) << c.name << ": nothing is sent";
    }
}
