/*
 * Checks how audio peaks and open streams turn into the playback states idle, streamOpen and
 * signal. The first test feeds hand-timed peaks to PlaybackActivity alone. The others run an
 * AudioPlaybackMonitor against simulated audio hardware and a virtual clock: listeners or a 0.75 s
 * poll find open streams, a meter reads their sound every 0.15 s where the capture permission
 * allows it, and the callback given to make() appends the changes to `changes`. The simulated
 * sound has to be produced before the clock moves on, because a meter reading covers what has been
 * played by then.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "application/menubar/AudioPlaybackMonitor.h"
#include "platform/foundation/SystemLog.h"
#include "tests/support/RouteFixture.h"

namespace {

using sim::Fault;
using sim::HALCall;
using Status = CapturePermission::Status;
using State = AudioPlaybackState;

// Sound counts as playing once audible readings span 0.9 s with no silent reading and no gap of
// 0.3 s between them, and stops counting 0.55 s after the last audible one. The times are passed
// in, so the steps need neither a clock nor waiting.
TEST(PlaybackActivity, SmoothsPeaksIntoADecision) {
    // Each step is one reading: the time it is taken and its peak.
    struct Step {
        double now;
        float peak;
        // What both update() and isPlaying must say after this reading.
        bool playing;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In the gap case 0.5 to 0.8 is 0.3 s, so the run begins again at 0.8 and is long enough at
    // 1.7. With silence at 0.7 the new run also goes from 0.8 to 1.7; with NaN at 0.1 it goes from
    // 0.2 to 1.1. In the stopping case the last audible reading is at 0.9, so 1.44 is 0.54 s later
    // and still playing, 1.45 is not, and the sound at 1.5 has to build a full run again. The late
    // reading at 1.3 comes 0.4 s after 0.9, under 0.55 s, so playing goes on.
    const Case cases[] = {
        {"0.9 s of sound starts playing",
         {{0.0, 0.5F, false}, {0.2, 0.5F, false}, {0.4, 0.5F, false}, {0.6, 0.5F, false}, {0.8, 0.5F, false},
          {0.9, 0.5F, true}}},
        {"the threshold itself is audible, just below is not",
         {{0.0, 0.0003F, false}, {0.2, 0.0003F, false}, {0.4, 0.0003F, false}, {0.6, 0.0003F, false},
          {0.8, 0.0003F, false}, {0.9, 0.0003F, true}, {1.0, 0.00029F, true}}},
        {"a late reading continues the run, a gap of 0.3 s starts a new one",
         {{0.0, 0.5F, false}, {0.29, 0.5F, false}, {0.5, 0.5F, false}, {0.8, 0.5F, false}, {1.0, 0.5F, false},
          {1.2, 0.5F, false}, {1.4, 0.5F, false}, {1.6, 0.5F, false}, {1.7, 0.5F, true}}},
        {"one silent reading restarts the count",
         {{0.0, 0.5F, false}, {0.2, 0.5F, false}, {0.4, 0.5F, false}, {0.6, 0.5F, false}, {0.7, 0.0F, false},
          {0.8, 0.5F, false}, {1.0, 0.5F, false}, {1.2, 0.5F, false}, {1.4, 0.5F, false}, {1.6, 0.5F, false},
          {1.7, 0.5F, true}}},
        {"a NaN is silence",
         {{0.0, 0.5F, false}, {0.1, nan, false}, {0.2, 0.5F, false}, {0.4, 0.5F, false}, {0.6, 0.5F, false},
          {0.8, 0.5F, false}, {1.0, 0.5F, false}, {1.1, 0.5F, true}}},
        {"0.55 s without an audible reading stops playing",
         {{0.0, 0.5F, false}, {0.2, 0.5F, false}, {0.4, 0.5F, false}, {0.6, 0.5F, false}, {0.8, 0.5F, false},
          {0.9, 0.5F, true}, {1.0, 0.0F, true}, {1.44, 0.0F, true}, {1.45, 0.0F, false}, {1.5, 0.5F, false}}},
        {"a late reading while playing starts a new run but keeps playing",
         {{0.0, 0.5F, false}, {0.2, 0.5F, false}, {0.4, 0.5F, false}, {0.6, 0.5F, false}, {0.8, 0.5F, false},
          {0.9, 0.5F, true}, {1.3, 0.5F, true}, {1.5, 0.5F, true}}},
        {"silence first has nothing to stop", {{0.0, 0.0F, false}, {1.0, 0.0F, false}}},
    };
    for (const auto& c : cases) {
        // A new activity for each case, since a run carries over from one reading to the next.
        PlaybackActivity activity;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            EXPECT_EQ(activity.update(step.peak, step.now), step.playing) << c.name << ", reading " << i;
            EXPECT_EQ(activity.isPlaying, step.playing) << c.name << ", reading " << i;
        }
    }
}

// The standard world: the music player (pid 501) plays a sine, a browser
// renderer plays silence.
class PlaybackMonitorTest : public RouteFixture {
protected:
    // Released before the members go: `monitor` is declared first and would be destroyed last,
    // after `changes` and `alsoOnChange`, which its callback uses through `this`.
    ~PlaybackMonitorTest() override { monitor.reset(); }

    // Replaces a monitor from an earlier call; the old one lives until make() has returned. The
    // first change can already arrive inside make(), before `monitor` is assigned, so a hook that
    // releases the monitor has to be set after start(). Without readStreamActivity the built-in
    // stream check is used.
    void start(Status permission, std::function<bool()> readStreamActivity = nullptr) {
        monitor = AudioPlaybackMonitor::make(permission, 0.75, std::move(readStreamActivity), [this](State state) {
            changes.push_back({mac.time().now(), state});
            // Comes last because the hook may release the monitor; the change is recorded by then.
            if (alsoOnChange) alsoOnChange(state);
        });
    }
    /// Lets sound play and the main loop run for `seconds`, in steps small
    /// enough that every meter reading sees the sound of its own interval.
    void pass(double seconds) {
        // Rounded, not truncated: 0.15 / 0.05 comes out just under 3 in floating point and would
        // lose a step. `seconds` should be a multiple of 0.05.
        const int steps = static_cast<int>(std::lround(seconds / 0.05));
        for (int i = 0; i < steps; ++i) {
            // Sound first, then time: a timer that fires during advance() finds the 50 ms leading
            // up to it already played.
            hw().runFor(std::chrono::milliseconds(50));
            mac.time().advance(0.05);
        }
    }
    // Running the loop lets a started monitor hear of the stopped streams, so its reaction can be
    // checked as soon as this returns.
    void stopEveryStream() {
        for (const auto id : hw().processIDs()) hw().setProcessPlaying(id, false);
        mac.time().runUntilIdle();
    }
    std::vector<State> states() const {
        std::vector<State> result;
        for (const auto& change : changes) result.push_back(change.second);
        return result;
    }

    std::shared_ptr<AudioPlaybackMonitor> monitor;
    // Virtual time and new state of the reported changes, in order of arrival.
    std::vector<std::pair<double, State>> changes;
    std::function<void(State)> alsoOnChange;
};

// Two seconds span the polls at 0.75 and 1.5 s, and neither may start a meter or report anything:
// idle is the starting state, so staying there is no change. Even with the permission granted, a
// tap needs an open stream.
TEST_F(PlaybackMonitorTest, NothingPlayingIsIdleAndOnlyThePollRuns) {
    stopEveryStream();
    start(Status::authorized);
    pass(2);
    EXPECT_EQ(monitor->state(), State::idle);
    EXPECT_TRUE(changes.empty());
    EXPECT_FALSE(monitor->isMeteringForTesting());
    EXPECT_EQ(monitor->meterTimerForTesting(), nullptr);
    ASSERT_NE(monitor->streamPollForTesting(), nullptr);
    EXPECT_EQ(monitor->streamPollForTesting()->interval(), fromSeconds(0.75));
    EXPECT_EQ(monitor->streamPollForTesting()->tolerance(), fromSeconds(0.075));
    EXPECT_TRUE(hw().tapIDs().empty());
}

TEST_F(PlaybackMonitorTest, WithoutThePermissionAStreamIsOnlyOpenAndNothingIsCaptured) {
    for (const auto status : {Status::denied, Status::unknown}) {
        // Drops what the monitor of the previous round reported; start() then replaces that
        // monitor.
        changes.clear();
        start(status);
        pass(2);
        // One entry although two polls ran in the 2 s: an unchanged state is not reported again.
        EXPECT_EQ(states(), std::vector<State>{State::streamOpen}) << rawValue(status);
        EXPECT_TRUE(hw().tapIDs().empty()) << rawValue(status);
        EXPECT_EQ(monitor->meterTimerForTesting(), nullptr) << rawValue(status);
    }
}

TEST_F(PlaybackMonitorTest, TheProgramsOwnStreamsNeverCount) {
    stopEveryStream();
    // The process carries this test's own pid and plays a sine, so it would count as an open
    // stream if it were not left out.
    hw().addProcess({getpid(), "app.qoval.vantrel", true, sine});
    start(Status::denied);
    pass(1);
    EXPECT_EQ(monitor->state(), State::idle);
    EXPECT_EQ(monitor->watchedProcessesForTesting(), hw().processIDs().size() - 1) << "nor is it watched";
}

TEST_F(PlaybackMonitorTest, FollowsStreamsAtOnceThroughItsListeners) {
    stopEveryStream();
    start(Status::denied);
    hw().setProcessPlaying(music, true);
    mac.time().runUntilIdle();
    EXPECT_EQ(states(), std::vector<State>{State::streamOpen}) << "before any poll";

    // Both changes are made before the loop runs, so when the monitor looks again the game is
    // already playing and no idle shows in between.
    hw().setProcessPlaying(music, false);
    const auto game = hw().addProcess({4242, "com.example.game", true, sine});
    mac.time().runUntilIdle();
    EXPECT_EQ(states(), (std::vector<State>{State::streamOpen})) << "a new process playing keeps it open";
    hw().setProcessPlaying(game, false);
    mac.time().runUntilIdle();
    EXPECT_EQ(states(), (std::vector<State>{State::streamOpen, State::idle}));
    // The game had already stopped, so its removal alters the watch list and not the state.
    hw().removeProcess(game);
    mac.time().runUntilIdle();
    EXPECT_EQ(monitor->watchedProcessesForTesting(), hw().processIDs().size()) << "the ended process is not watched";
}

TEST_F(PlaybackMonitorTest, WithoutListenersThePollNoticesWithinOneInterval) {
    stopEveryStream();
    // With -1 the fault stays in force for every call, so no listener can be registered and the
    // poll alone can notice a stream.
    hw().inject(Fault{HALCall::addListener, {}, {}, kAudioHardwareUnspecifiedError, -1});
    start(Status::denied);
    EXPECT_EQ(monitor->watchedProcessesForTesting(), 0U);
    hw().setProcessPlaying(music, true);
    // 0.7 s is just short of the first poll; the next 0.05 s reaches 0.75 s and it fires.
    mac.time().advance(0.7);
    EXPECT_EQ(monitor->state(), State::idle);
    mac.time().advance(0.05);
    EXPECT_EQ(monitor->state(), State::streamOpen);
}

TEST_F(PlaybackMonitorTest, AGivenStreamCheckReplacesTheBuiltInOne) {
    bool open = false;
    start(Status::denied, [&open] { return open; });
    EXPECT_EQ(monitor->watchedProcessesForTesting(), 0U);
    EXPECT_EQ(hw().callCount(HALCall::addListener), 0) << "no listener of its own";
    pass(1);
    EXPECT_EQ(monitor->state(), State::idle) << "the music plays, but the check says no";
    // One second has gone by, so the 0.75 s advanced next takes in the poll at 1.5 s.
    open = true;
    mac.time().advance(0.75);
    EXPECT_EQ(monitor->state(), State::streamOpen);
}

TEST_F(PlaybackMonitorTest, MeasuredSoundDecidesWhetherAStreamPlays) {
    // The stream is open but silent, so the meter runs from the start while the state stays idle.
    hw().setProcessSignal(music, sim::Signal::silence());
    start(Status::authorized);
    EXPECT_TRUE(monitor->isMeteringForTesting());
    ASSERT_NE(monitor->meterTimerForTesting(), nullptr);
    EXPECT_EQ(monitor->meterTimerForTesting()->interval(), fromSeconds(0.15));
    EXPECT_EQ(monitor->meterTimerForTesting()->tolerance(), fromSeconds(0.025));
    pass(3);
    EXPECT_TRUE(changes.empty()) << "a silent stream stays idle";

    // Readings come every 0.15 s; the first to hear the sine is at +0.15.
    const double soundStarts = mac.time().now();
    hw().setProcessSignal(music, sine);
    // Readings at +0.15 to +0.9 make a run of 0.75 s; the one at +1.05 completes the 0.9 s.
    pass(0.9);
    EXPECT_EQ(monitor->state(), State::idle) << "0.75 s of audible readings are not enough";
    pass(0.15);
    ASSERT_EQ(states(), std::vector<State>{State::signal});
    EXPECT_NEAR(changes.back().first, soundStarts + 1.05, 1e-6) << "0.9 s after the first audible reading";

    // The last audible reading falls on this very moment. The silent ones at +0.15, +0.3 and +0.45
    // are within 0.55 s of it, and the one at +0.6 is the first beyond.
    hw().setProcessSignal(music, sim::Signal::silence());
    const double silenceStarts = mac.time().now();
    pass(0.45);
    EXPECT_EQ(monitor->state(), State::signal) << "0.45 s of silence is a pause";
    pass(0.15);
    EXPECT_EQ(states(), (std::vector<State>{State::signal, State::idle}));
    EXPECT_NEAR(changes.back().first, silenceStarts + 0.6, 1e-6) << "0.55 s after the last audible reading";
}

// Readings are audible from 0.15 to 0.6 s, silent at 0.75 and audible again from 0.9, so the new
// run is 0.75 s long at 1.65 and complete at 1.8. Had the old run gone on, the state would have
// changed at 1.05.
TEST_F(PlaybackMonitorTest, OneSilentReadingRestartsTheRun) {
    start(Status::authorized);
    pass(0.6);
    hw().setProcessSignal(music, sim::Signal::silence());
    pass(0.15);
    hw().setProcessSignal(music, sine);
    pass(0.9);
    EXPECT_TRUE(changes.empty()) << "the run began again after the silent reading";
    pass(0.15);
    EXPECT_EQ(states(), std::vector<State>{State::signal});
}

TEST_F(PlaybackMonitorTest, TheMeterGoesAsSoonAsEveryStreamStops) {
    start(Status::authorized);
    pass(1.5);
    ASSERT_EQ(states(), std::vector<State>{State::signal});
    // No meter reading comes in between, so the end of the streams itself, not 0.55 s of silence,
    // must bring idle and take down the tap and the aggregate device.
    stopEveryStream();
    EXPECT_EQ(states(), (std::vector<State>{State::signal, State::idle}));
    EXPECT_FALSE(monitor->isMeteringForTesting());
    EXPECT_EQ(monitor->meterTimerForTesting(), nullptr);
    EXPECT_TRUE(hw().tapIDs().empty());
    EXPECT_TRUE(hw().aggregateIDs().empty());

    hw().setProcessPlaying(music, true);
    mac.time().runUntilIdle();
    // The new meter's first reading comes 0.15 s from here and the run needs 0.9 s more, which
    // gives 1.05 s.
    const double restart = mac.time().now();
    pass(1.05);
    EXPECT_EQ(states(), (std::vector<State>{State::signal, State::idle, State::signal})) << "measured afresh";
    EXPECT_NEAR(changes.back().first, restart + 1.05, 1e-6) << "a full run again, nothing carried over";
}

TEST_F(PlaybackMonitorTest, LosingThePermissionEndsTheMeasurement) {
    start(Status::authorized);
    pass(1.5);
    // Each permission change is followed by refresh() with no time passing, so the state has to be
    // right when that call returns.
    monitor->permission = Status::denied;
    monitor->refresh();
    EXPECT_EQ(states(), (std::vector<State>{State::signal, State::streamOpen}));
    EXPECT_TRUE(hw().tapIDs().empty());
    monitor->permission = Status::authorized;
    monitor->refresh();
    EXPECT_EQ(states(), (std::vector<State>{State::signal, State::streamOpen, State::idle}))
        << "a new meter starts from idle";
}

TEST_F(PlaybackMonitorTest, AMeterThatFailsIsTriedAgainAfterThreeSecondsAndLoggedOnce) {
    // Captured before start(), because the first attempt already fails while the monitor is being
    // made.
    SystemLog::Capture log;
    hw().inject(Fault{HALCall::createProcessTap, {}, {}, kAudioHardwareUnspecifiedError, -1});
    start(Status::authorized);
    EXPECT_EQ(states(), std::vector<State>{State::streamOpen});
    EXPECT_EQ(hw().callCount(HALCall::createProcessTap), 1);
    // Attempts fall at 0, 3, 6 and 9 s, the later ones on polls. The poll at 2.25 s is too early,
    // by 3.75 s two attempts have been made and by 9.75 s four.
    mac.time().advance(2.9);
    EXPECT_EQ(hw().callCount(HALCall::createProcessTap), 1) << "polls within 3 s do not try";
    mac.time().advance(0.85);
    EXPECT_EQ(hw().callCount(HALCall::createProcessTap), 2);
    mac.time().advance(6);
    EXPECT_EQ(hw().callCount(HALCall::createProcessTap), 4);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[playback] create output meter tap failed: 2003329396 'what'"})
        << "once per entry into the state";
    EXPECT_EQ(states(), std::vector<State>{State::streamOpen});

    // The clock stands at 9.75 s. Another 2.25 s reaches the attempt at 12 s, which succeeds, and
    // the sine then needs 1.05 s to become signal.
    hw().clearFaults();
    pass(2.25);
    EXPECT_TRUE(monitor->isMeteringForTesting()) << "tried again at 12 s";
    pass(1.05);
    EXPECT_EQ(states(), (std::vector<State>{State::streamOpen, State::idle, State::signal}));
}

TEST_F(PlaybackMonitorTest, AStreamThatStopsEndsTheWaitForANewMeter) {
    // The 1 limits the fault to a single call, so the first attempt fails and the next can
    // succeed.
    hw().inject(Fault{HALCall::createProcessTap, {}, {}, kAudioHardwareUnspecifiedError, 1});
    start(Status::authorized);
    EXPECT_EQ(states(), std::vector<State>{State::streamOpen});
    // Stopping brings idle and ends the 3 s wait. The meter made next also starts from idle, so it
    // adds no third entry.
    stopEveryStream();
    hw().setProcessPlaying(music, true);
    mac.time().runUntilIdle();
    EXPECT_TRUE(monitor->isMeteringForTesting()) << "tried again at once, not 3 s after the failure";
    EXPECT_EQ(states(), (std::vector<State>{State::streamOpen, State::idle}));
}

TEST_F(PlaybackMonitorTest, AnOwnerMayLetGoOfTheMonitorWhenToldOfAChange) {
    start(Status::denied);
    ASSERT_EQ(states(), std::vector<State>{State::streamOpen});
    // Set after start(), so the first streamOpen does not trigger it. It drops the last owner
    // while refresh() is still running on that object, so refresh() has to cope with being let go
    // midway.
    alsoOnChange = [this](State) { monitor.reset(); };
    // A weak reference shows the end of the object without keeping it alive.
    std::weak_ptr<AudioPlaybackMonitor> watched = monitor;
    monitor->permission = Status::authorized;
    monitor->refresh();  // the meter starts and the state returns to idle
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(hw().tapIDs().empty()) << "the meter went with the monitor";
    EXPECT_TRUE(hw().aggregateIDs().empty());
}

TEST_F(PlaybackMonitorTest, ReleasingTheMonitorEndsEverything) {
    start(Status::authorized);
    pass(0.3);
    // Both are held here so that they can still be asked after the monitor is gone.
    const auto poll = monitor->streamPollForTesting();
    const auto timer = monitor->meterTimerForTesting();
    monitor.reset();
    EXPECT_FALSE(poll->isValid());
    EXPECT_FALSE(timer->isValid());
    EXPECT_TRUE(hw().tapIDs().empty());
    // Listeners that were added have to be removed again, or the hardware would go on calling for
    // a monitor that no longer exists.
    EXPECT_EQ(hw().callCount(HALCall::removeListener), hw().callCount(HALCall::addListener));
}

}  // namespace
