// UpdateManager over the real mechanism, against a feed served on this
// machine.
#include <gtest/gtest.h>

#include <cstdlib>

#include "application/launch/AppActivation.h"
#include "application/updates/UpdateManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "tests/application/updates/UpdateTestSupport.h"

namespace fs = std::filesystem;
using namespace updates_test;

namespace {

/// Sets or unsets an environment variable for one test.
class Environment {
public:
    explicit Environment(std::string name) : name_(std::move(name)) {
        if (const char* value = std::getenv(name_.c_str())) saved_ = value;
    }
    ~Environment() {
        if (saved_) {
            setenv(name_.c_str(), saved_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    void set(const std::string& value) { setenv(name_.c_str(), value.c_str(), 1); }
    void unset() { unsetenv(name_.c_str()); }

private:
    std::string name_;
    std::optional<std::string> saved_;
};

class Manager : public UpdateFixture {
protected:
    Manager() {
        feedVariable.unset();
        previousActivation = AppActivation::setAction([this] { ++activations; });
    }
    ~Manager() override {
        manager.reset();
        AppActivation::setAction(previousActivation);
    }

    /// Makes the manager, which checks at once, and lets that check finish.
    void start(std::shared_ptr<UserDriver> userDriver) {
        manager = UpdateManager::make({configuration(), std::move(userDriver)});
        time.runUntilIdle();
    }
    void start() { start(driver); }

    Environment feedVariable{UpdateManager::kFeedVariable};
    std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
    std::shared_ptr<UpdateManager> manager;
    /// What available() was at each change notification.
    std::vector<std::optional<std::string>> changes;
    NotificationCenter::Observation observation = NotificationCenter::defaultCenter().addObserver(
        UpdateManager::kDidChange, [this] { changes.push_back(manager ? manager->available() : std::nullopt); });
    int activations = 0;
    std::function<void()> previousActivation;
};

using Versions = std::vector<std::optional<std::string>>;

}  // namespace

TEST_F(Manager, AFoundUpdateIsAvailableLoggedAndAnnouncedOnce) {
    publish();
    SystemLog::Capture log;
    start(nullptr);  // the headless dialog
    EXPECT_EQ(manager->available(), "2.0");
    EXPECT_EQ(changes, Versions{"2.0"});
    EXPECT_EQ(updateLines(log), (std::vector<std::string>{
                                    "[updates] found 2.0",
                                    "[updates] Vantrel 2.0 is available; running headless, so nothing asks to install it",
                                }));
    EXPECT_TRUE(fs::exists(installFolder / "old-only.txt")) << "the headless dialog installs nothing";
}

TEST_F(Manager, NothingNewerClearsTheUpdateQuietly) {
    struct Case {
        const char* name;
        std::string version;
    };
    for (const auto& c : {Case{"older", "9"}, Case{"equal", "10"}, Case{"equal, written longer", "10.0.0"}}) {
        server.serve("/feed.xml", feed({{c.version, "x", std::nullopt, server.url("/a.tar.gz"), "100", "c2ln"}}));
        changes.clear();
        SystemLog::Capture log;
        start();
        EXPECT_EQ(manager->available(), std::nullopt) << c.name;
        EXPECT_EQ(changes, Versions{std::nullopt}) << c.name << ": posted even though nothing changed";
        EXPECT_TRUE(updateLines(log).empty()) << c.name << ": \"no update\" (1001) is not logged";
        EXPECT_TRUE(driver->shown.empty()) << c.name;
    }
}

TEST_F(Manager, AnUpdateTheUserSkipsIsClearedAndNotOfferedByTheNextScheduledCheck) {
    publish();
    driver->answer = UserUpdateChoice::skip;
    start();
    EXPECT_EQ(changes, (Versions{"2.0", std::nullopt}));
    EXPECT_EQ(manager->available(), std::nullopt);

    SystemLog::Capture log;
    time.advance(24 * 3600);
    EXPECT_EQ(server.requests("/feed.xml"), 2);
    EXPECT_EQ(driver->shown.size(), 1u);
    EXPECT_EQ(manager->available(), std::nullopt);
    EXPECT_TRUE(updateLines(log).empty());
}

TEST_F(Manager, AnInstallationClearsTheUpdateBeforeTheProgramIsReplaced) {
    publish("new");
    driver->answer = UserUpdateChoice::install;
    // The program as it is on disk at each change of the available update.
    std::vector<std::string> programs;
    auto watch = NotificationCenter::defaultCenter().addObserver(UpdateManager::kDidChange, [&] {
        programs.push_back(snapshot(installFolder)["vantrel"]);
    });
    start();
    EXPECT_EQ(changes, (Versions{"2.0", std::nullopt}));
    EXPECT_EQ(programs, (std::vector<std::string>{"file:#!/bin/sh\necho old\n", "file:#!/bin/sh\necho old\n"}));
    EXPECT_EQ(snapshot(installFolder)["vantrel"], "file:#!/bin/sh\necho new\n");
    EXPECT_FALSE(fs::exists(installFolder / "old-only.txt"));
    EXPECT_EQ(relaunched, std::vector<fs::path>{installFolder / "vantrel"});
}

TEST_F(Manager, ANetworkErrorIsLoggedOnceAndLeavesTheUpdateAsItWas) {
    publish();
    driver->answer = UserUpdateChoice::dismiss;
    start();
    ASSERT_EQ(manager->available(), "2.0");
    changes.clear();

    server.stop();
    SystemLog::Capture log;
    time.advance(24 * 3600);
    const auto lines = updateLines(log);
    // In the program's words, not the transfer library's.
    EXPECT_EQ(lines, std::vector<std::string>{"[updates] The update feed at " + server.url("/feed.xml") +
                                              " is unreachable: no connection to 127.0.0.1 port " +
                                              std::to_string(server.port()) + " can be made"});
    EXPECT_EQ(manager->available(), "2.0");
    EXPECT_TRUE(changes.empty());
}

TEST_F(Manager, TheFeedVariableReplacesTheConfiguredFeed) {
    server.serve("/feed.xml", feed({}));
    server.serve("/other.xml", feed({}));
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        std::string requested;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"unset: the configured feed", std::nullopt, "/feed.xml", {}},
        {"set: its feed", server.url("/other.xml"), "/other.xml", {}},
        {"set, empty", std::string(), "", {"[updates] The update feed URL is empty"}},
        {"set, not a URL", std::string("updates please"), "", {"[updates] The update feed URL \"updates please\" is not a valid URL"}},
        {"set, plain http elsewhere", std::string("http://example.com/feed.xml"), "",
         {"[updates] The update feed URL \"http://example.com/feed.xml\" is refused: only https is used (plain http only on "
          "this machine)"}},
    };
    for (const auto& c : cases) {
        if (c.variable) {
            feedVariable.set(*c.variable);
        } else {
            feedVariable.unset();
        }
        const int configured = server.requests("/feed.xml");
        const int other = server.requests("/other.xml");
        SystemLog::Capture log;
        start();
        EXPECT_EQ(server.requests("/feed.xml") - configured, c.requested == "/feed.xml" ? 1 : 0) << c.name;
        EXPECT_EQ(server.requests("/other.xml") - other, c.requested == "/other.xml" ? 1 : 0) << c.name;
        EXPECT_EQ(updateLines(log), c.lines) << c.name;
        manager.reset();
    }
}

TEST_F(Manager, AScheduledUpdateOutOfFocusBringsTheApplicationAndTheDialogForward) {
    server.serve("/feed.xml", feed({}));
    start();
    publish();
    time.advance(24 * 3600);
    EXPECT_EQ(activations, 1);
    ASSERT_EQ(driver->shown.size(), 1u);
    EXPECT_TRUE(driver->shown[0].state.userInitiated) << "shown through a check of the person's own";
    EXPECT_EQ(server.requests("/feed.xml"), 2) << "which shows the update found, without fetching again";
    EXPECT_EQ(manager->available(), "2.0");
}

TEST_F(Manager, AScheduledUpdateInFocusIsShownWithoutActivating) {
    struct Case {
        const char* name;
        bool active;
        bool atStart;
    };
    for (const auto& c : {Case{"found by the check at start", false, true}, Case{"found while active", true, false}}) {
        server.serve("/feed.xml", feed({}));
        driver = std::make_shared<RecordingDriver>();
        activations = 0;
        auto config = configuration();
        config.isApplicationActive = [active = c.active] { return active; };
        if (c.atStart) publish();
        manager = UpdateManager::make({config, driver});
        time.runUntilIdle();
        if (!c.atStart) {
            publish();
            time.advance(24 * 3600);
        }
        EXPECT_EQ(activations, 0) << c.name;
        ASSERT_EQ(driver->shown.size(), 1u) << c.name;
        EXPECT_FALSE(driver->shown[0].state.userInitiated) << c.name;
        manager.reset();
    }
}

TEST_F(Manager, TheSharedManagerIsMadeOnceAndCanBeReplaced) {
    server.serve("/feed.xml", feed({}));
    start();
    const auto previous = UpdateManager::setShared(manager);
    EXPECT_EQ(&UpdateManager::shared(), manager.get());
    EXPECT_EQ(&UpdateManager::shared(), manager.get());
    UpdateManager::setShared(previous);
}
