// The monitor runs real child processes: the built program in its
// permission-check mode, or small scripts standing in for it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "application/routing/CapturePermissionMonitor.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Notify.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/VirtualTime.h"

using Status = CapturePermission::Status;

namespace {

// The probe answers through its exit status: 21 means denied and 22 unknown, while death by a
// signal or a status of 0, 1 or 23 is no answer. Tests swap the main bundle's executable to choose
// which probe the monitor starts next.
class Monitor : public ::testing::Test {
protected:
    Monitor() {
        home.set("MONITOR_RUNS", home.root() / "runs");
        home.set("MONITOR_GATE", home.root() / "gate");
        // Opening a FIFO waits until its other end is opened too. A script reading the gate
        // therefore stays there until openGate(), and openGate() in turn waits for a script that
        // reads.
        mkfifo((home.root() / "gate").c_str(), 0600);
        useExecutable(vantrelExecutable());
        setPermission("granted");
    }
    ~Monitor() override {
        // Stopped before the loop runs, so that work still pending cannot add changes; the shared
        // bundle and the registration setting are then put back for the next test.
        if (monitor) monitor->stop();
        time.runUntilIdle();
        Bundle::setMain(previous);
        Notify::setRegistrationFails(false);
    }

    void useExecutable(const std::filesystem::path& path) {
        auto bundle = std::make_shared<Bundle>(PropertyList::Dictionary{}, path);
        auto old = Bundle::setMain(bundle);
        // Only the first swap meets the original bundle; a later one would store a probe here.
        if (!previous) previous = old;
    }
    /// A stand-in probe that notes each run and ends as `body` says.
    void useScript(const std::string& body) {
        // A new file each time, so a script that an earlier child may still be reading is not
        // overwritten.
        const auto path = home.root() / ("probe-" + std::to_string(scripts++) + ".sh");
        std::ofstream(path) << "#!/bin/sh\necho run >> \"$MONITOR_RUNS\"\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        useExecutable(path);
    }
    /// Lets a probe that waits at the gate ("read < $MONITOR_GATE") go on.
    void openGate() { std::ofstream(home.root() / "gate") << "go\n"; }
    // Until the first script has run there is no file; the stream then fails to open and the count
    // is 0.
    int runs() const {
        std::ifstream in(home.root() / "runs");
        int count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    }
    void setPermission(const std::string& state) {
        sim::privacy::State s;
        s.audioCapture = state;
        ASSERT_TRUE(sim::privacy::write(s));
    }
    void start() {
        monitor = CapturePermissionMonitor::make();
        // Set after make(), so `changes` leaves out the initial status.
        monitor->onChange = [this] { changes.push_back(monitor->status()); };
    }

    TemporaryHome home;
    VirtualTime time;
    std::shared_ptr<const Bundle> previous;
    std::shared_ptr<CapturePermissionMonitor> monitor;
    std::vector<Status> changes;
    int scripts = 0;
};

}  // namespace

TEST_F(Monitor, FollowsThePermissionThroughTheProgramsOwnProbe) {
    start();
    EXPECT_EQ(monitor->status(), Status::authorized);
    time.runUntilIdle();
    EXPECT_TRUE(changes.empty()) << "the same answer changes nothing";
    setPermission("denied");
    notify_post(CapturePermissionMonitor::kChangeNotification);
    time.runUntilIdle();
    EXPECT_EQ(changes, std::vector<Status>{Status::denied});
    setPermission("granted");
    time.advance(60);  // the periodic check
    EXPECT_EQ(changes, (std::vector<Status>{Status::denied, Status::authorized}));
}

TEST_F(Monitor, ARequestThatDecidesStartsACheckAtOnce) {
    useScript("exit 20");
    setPermission("undetermined");
    start();
    time.runUntilIdle();
    ASSERT_EQ(runs(), 1);
    // recordRequestResult() is not called here, so the second run has to come from the
    // notification that follows the decision.
    std::optional<bool> answer;
    CapturePermission::request([&](std::optional<bool> granted) { answer = granted; });
    time.runUntilIdle();
    EXPECT_EQ(answer, true);
    EXPECT_EQ(runs(), 2) << "the store's announcement, long before the periodic check";
}

TEST_F(Monitor, NotificationsDuringAChildFoldIntoOneMoreChild) {
    // Only the first child waits at the gate, and the two children answer
    // differently, so an applied first answer would show.
    useScript("if [ \"$(wc -l < \"$MONITOR_RUNS\")\" -eq 1 ]; then read go < \"$MONITOR_GATE\"; exit 22; fi; exit 21");
    start();
    notify_post(CapturePermissionMonitor::kChangeNotification);
    notify_post(CapturePermissionMonitor::kChangeNotification);
    time.loop().runPending();  // the notifications arrive while it runs
    openGate();
    time.runUntilIdle();
    EXPECT_EQ(runs(), 2);
    EXPECT_EQ(changes, std::vector<Status>{Status::denied}) << "the first answer is discarded, the second applied";
}

TEST_F(Monitor, GrantedRequestHoldsAgainstAnUnknownChild) {
    setPermission("undetermined");
    useScript("exit 22");
    start();
    time.runUntilIdle();
    EXPECT_EQ(monitor->status(), Status::unknown);
    // This starts a check of its own; with the one from start() and the explicit one below it
    // makes the three runs.
    monitor->recordRequestResult(true);
    EXPECT_EQ(changes, std::vector<Status>{Status::authorized}) << "at once";
    time.runUntilIdle();
    EXPECT_EQ(monitor->status(), Status::authorized) << "unknown never overrides the request's answer";
    monitor->check();  // a second unknown child: the recorded answer still holds
    time.runUntilIdle();
    EXPECT_EQ(runs(), 3);
    EXPECT_EQ(monitor->status(), Status::authorized);
    // A denial, unlike unknown, does replace the recorded answer.
    useScript("exit 21");
    monitor->check();
    time.runUntilIdle();
    EXPECT_EQ(changes, (std::vector<Status>{Status::authorized, Status::denied}));
}

TEST_F(Monitor, ChildrenThatGiveNoAnswerChangeNothing) {
    // The built program answers first and confirms authorized, so a wrong reading of the scripts'
    // endings would show as a change.
    start();
    time.runUntilIdle();
    for (const char* body : {"kill -9 $$", "exit 0", "exit 1", "exit 23"}) {
        useScript(body);
        monitor->check();
        time.runUntilIdle();
        EXPECT_EQ(monitor->status(), Status::authorized) << body;
    }
    EXPECT_TRUE(changes.empty());
}

TEST_F(Monitor, ChecksEveryThreeSecondsWithoutTheNotification) {
    // Set before start(), since the monitor registers while it is being made.
    Notify::setRegistrationFails(true);
    start();
    EXPECT_FALSE(monitor->isNotificationRegistered());
    EXPECT_EQ(monitor->timerForTesting()->interval(), fromSeconds(3));
    EXPECT_EQ(monitor->timerForTesting()->tolerance(), fromSeconds(0.3));
    // Meant for the next child, the one the timer starts at 3 s.
    useScript("exit 21");
    time.advance(3);
    EXPECT_EQ(changes, std::vector<Status>{Status::denied});
}

TEST_F(Monitor, StoppedMonitorChangesNothingAndCallsNobody) {
    useScript("read go < \"$MONITOR_GATE\"; exit 21");
    start();
    monitor->stop();
    // Lets the child end with a denial after the monitor has stopped; that answer must not reach
    // the status or the callback.
    openGate();
    monitor->stop();
    EXPECT_EQ(Notify::registrations(CapturePermissionMonitor::kChangeNotification), 0);
    monitor->check();
    monitor->recordRequestResult(false);
    notify_post(CapturePermissionMonitor::kChangeNotification);
    // Long enough for two of the 60 s periodic checks, if the timer were still running.
    time.advance(120);
    EXPECT_EQ(monitor->status(), Status::authorized);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(runs(), 1) << "only the child started before stop()";
}
