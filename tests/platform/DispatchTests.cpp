/*
 * Exercises the dispatch layer: main, serial and global queues, the semaphore, timers and the
 * signal source. Most tests create a VirtualTime, post closures that record what ran and when,
 * then drive the main loop with advance or runUntilIdle and compare the records. Closures on the
 * main queue run on the test's own thread during those calls and may touch plain locals, while
 * closures on other queues use atomics or hop to main first. The signal test differs: it installs
 * a real-time loop as the main one and blocks in it until its handler stops it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "platform/dispatch/DispatchSourceSignal.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/SystemLog.h"
#include "tests/support/VirtualTime.h"

TEST(VirtualRunLoop, RunsEachDeadlineAtItsOwnTimeInOrder) {
    VirtualTime time;
    std::vector<std::pair<int, double>> ran;
    auto main = DispatchQueue::main();
    // Registered in the order 3, 1, 2, so the expected sequence has to come from the deadlines and
    // not from the order of the calls.
    main->asyncAfter(fromSeconds(3), [&] { ran.emplace_back(3, time.now()); });
    main->asyncAfter(fromSeconds(1), [&] { ran.emplace_back(1, time.now()); });
    // Runs at 2.0 and schedules its follow-up for 2.0 + 0.5 = 2.5, which must overtake the 3 s
    // task although that one was registered long before.
    main->asyncAfter(fromSeconds(2), [&] {
        ran.emplace_back(2, time.now());
        // Work scheduled while advancing runs within the same advance.
        DispatchQueue::main()->asyncAfter(fromSeconds(0.5), [&] { ran.emplace_back(25, time.now()); });
    });

    // Stops a millisecond short of the first deadline; the next advance then ends at 0.999 + 2.5 =
    // 3.499, past all four.
    time.advance(0.999);
    EXPECT_TRUE(ran.empty());
    time.advance(2.5);
    // The times are compared exactly: a task must see its own deadline as the current time, not
    // the 3.499 at which the advance ends.
    const std::vector<std::pair<int, double>> expected{{1, 1.0}, {2, 2.0}, {25, 2.5}, {3, 3.0}};
    EXPECT_EQ(ran, expected);
    EXPECT_DOUBLE_EQ(time.now(), 3.499);
}

TEST(VirtualRunLoop, CancelledWorkItemNeverRuns) {
    VirtualTime time;
    int runs = 0;
    auto kept = std::make_shared<DispatchWorkItem>([&] { ++runs; });
    // Adds 100 instead of 1, so a total of 101 would show that the cancelled item ran as well.
    auto cancelled = std::make_shared<DispatchWorkItem>([&] { runs += 100; });
    DispatchQueue::main()->asyncAfter(fromSeconds(0.25), kept);
    DispatchQueue::main()->asyncAfter(fromSeconds(0.25), cancelled);
    // Cancelled after it was queued, so the check for cancellation has to happen when the item
    // comes due, not when it is scheduled.
    cancelled->cancel();
    time.advance(1);
    EXPECT_EQ(runs, 1);
}

TEST(SerialQueue, RunsInOrderOffTheMainThreadAndRunUntilIdleWaitsForIt) {
    VirtualTime time;
    auto queue = DispatchQueue::makeSerial("app.qoval.vantrel.test", DispatchQueue::QoS::utility);
    std::vector<int> order;
    // Written on the queue's thread and read on the test's, hence atomic. It starts true and is
    // only ever cleared, so a single task on the main thread is enough to fail the test.
    std::atomic<bool> offMain{true};
    for (int i = 0; i < 50; ++i) {
        queue->async([&, i] {
            if (RunLoop::main().isCurrentThread()) offMain = false;
            // The vector is touched on the main thread alone and needs no lock. The index is
            // copied again because the outer closure, which holds the first copy, may be gone when
            // this one runs.
            DispatchQueue::main()->async([&order, i] { order.push_back(i); });
        });
    }
    // Each queue task posts another one to main, so going idle means waiting for the queue and
    // then running what it posted.
    time.runUntilIdle();
    // An assertion, because the loop below indexes 50 elements.
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(offMain);
    EXPECT_EQ(queue->label(), "app.qoval.vantrel.test");
}

TEST(SerialQueue, AsyncAfterWaitsForTheMainClock) {
    VirtualTime time;
    auto queue = DispatchQueue::makeSerial("delayed");
    std::atomic<int> runs{0};
    queue->asyncAfter(fromSeconds(60), [&] { ++runs; });
    time.advance(59.9);
    EXPECT_EQ(runs, 0);
    // 59.9 + 0.1 reaches the 60 s deadline. The count is read right afterwards, so advance must
    // also wait until the serial queue has finished the work it released.
    time.advance(0.1);
    EXPECT_EQ(runs, 1);
}

TEST(GlobalQueue, RunsWorkConcurrentlyAndHandsResultsToMain) {
    VirtualTime time;
    std::atomic<int> sum{0};
    int delivered = 0;
    for (int i = 1; i <= 100; ++i) {
        DispatchQueue::global(DispatchQueue::QoS::utility)->async([&, i] {
            // Global tasks may overlap, so the sum is atomic, while the delivered count changes on
            // main alone and can be a plain int. The total is 100 * 101 / 2 = 5050.
            sum += i;
            DispatchQueue::main()->async([&] { ++delivered; });
        });
    }
    time.runUntilIdle();
    EXPECT_EQ(sum, 5050);
    EXPECT_EQ(delivered, 100);
}

TEST(DispatchSemaphore, SignalFromAnotherQueueEndsTheWaitWithoutMovingTime) {
    VirtualTime time;
    DispatchSemaphore semaphore;
    DispatchQueue::global()->async([&] { semaphore.signal(); });
    // The wait must let work on other threads signal before it moves the virtual clock; moving the
    // clock first would end in a timeout at 0.5.
    EXPECT_EQ(semaphore.wait(fromSeconds(0.5)), DispatchWaitResult::success);
    EXPECT_DOUBLE_EQ(time.now(), 0.0);
}

TEST(DispatchSemaphore, TimeoutOnTheMainThreadPassesInVirtualTime) {
    VirtualTime time;
    DispatchSemaphore semaphore;
    // Nobody signals and nothing calls advance: the wait itself moves the clock by its whole
    // timeout.
    EXPECT_EQ(semaphore.wait(fromSeconds(0.5)), DispatchWaitResult::timedOut);
    EXPECT_DOUBLE_EQ(time.now(), 0.5);
    // A signal that comes later is kept for the next wait.
    semaphore.signal();
    EXPECT_EQ(semaphore.wait(fromSeconds(0.5)), DispatchWaitResult::success);
}

TEST(Timer, RepeatsEveryIntervalWithoutDriftUntilInvalidated) {
    VirtualTime time;
    std::vector<double> fired;
    auto timer = Timer::scheduledRepeating(fromSeconds(60), fromSeconds(6), [&] {
        fired.push_back(time.now());
    });
    EXPECT_EQ(timer->tolerance(), fromSeconds(6));
    // Covers three intervals and 5 s of the fourth. The exact times show that deadlines are
    // counted without accumulating delay and that the 6 s tolerance does not postpone a firing
    // here.
    time.advance(185);
    EXPECT_EQ(fired, (std::vector<double>{60, 120, 180}));
    timer->invalidate();
    // Would have room for ten more firings, 240 to 780, if the timer were still alive.
    time.advance(600);
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_FALSE(timer->isValid());
}

TEST(Timer, BlockMayInvalidateItsOwnTimer) {
    VirtualTime time;
    int runs = 0;
    // Declared before it is assigned so that the block can capture it by reference; the block
    // reads it only when it fires, after the assignment.
    std::shared_ptr<Timer> timer;
    timer = Timer::scheduledRepeating(fromSeconds(3), fromSeconds(0.3), [&] {
        // Invalidates the timer from within its own second firing; 30 s would otherwise hold ten
        // of them.
        if (++runs == 2) timer->invalidate();
    });
    time.advance(30);
    EXPECT_EQ(runs, 2);
}

TEST(Timer, OneShotFiresOnceAndIsThenInvalid) {
    VirtualTime time;
    std::vector<double> fired;
    std::shared_ptr<Timer> timer;
    timer = Timer::scheduledOnce(fromSeconds(3), Nanos(0), [&] {
        fired.push_back(time.now());
        EXPECT_FALSE(timer->isValid()) << "already spent while its block runs";
    });
    EXPECT_TRUE(timer->isValid());
    time.advance(30);
    EXPECT_EQ(fired, std::vector<double>{3});
    EXPECT_FALSE(timer->isValid());
}

TEST(VirtualRunLoop, TaskThatThrowsIsLoggedAndTheLoopGoesOn) {
    VirtualTime time;
    SystemLog::Capture log;
    std::vector<int> ran;
    // Has a message, which the log line repeats after the colon.
    DispatchQueue::main()->async([] { throw std::runtime_error("out of luck"); });
    DispatchQueue::main()->async([&] { ran.push_back(1); });
    // Not a std::exception, so there is no message to log and the second line ends at "failed". It
    // also covers delayed work, where the first throw covers immediate work.
    DispatchQueue::main()->asyncAfter(fromSeconds(1), [] { throw 42; });
    DispatchQueue::main()->asyncAfter(fromSeconds(2), [&] { ran.push_back(2); });
    time.advance(3);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[dispatch] A task on the main run loop failed: out of luck",
                                                     "[dispatch] A task on the main run loop failed"}));
}

TEST(SerialQueue, TaskThatThrowsIsLoggedAndSyncHandsTheErrorToItsCaller) {
    VirtualTime time;
    SystemLog::Capture log;
    auto queue = DispatchQueue::makeSerial("app.qoval.vantrel.test.throws");
    queue->async([] { throw std::runtime_error("lost"); });
    // This error goes to the caller and must not appear in the log, which expects one line. The
    // serial queue runs this after the async task, so "lost" has been dealt with by the time it
    // returns.
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("handed back"); }), std::runtime_error);
    int after = 0;
    queue->sync([&] { after = 1; });
    EXPECT_EQ(after, 1) << "the queue still serves work";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[dispatch] A task on app.qoval.vantrel.test.throws failed: lost"});
}

TEST(DispatchSourceSignal, DeliversAnIgnoredSignalOnTheMainQueue) {
    auto loop = RunLoop::makeRealTime();
    // The loop becomes the main one before the source is made, because both the main queue and the
    // handler's RunLoop::main() have to lead to it.
    auto previous = RunLoop::setMain(loop);
    // Replaces the default action of SIGUSR1, which would end the process; the source has to
    // notice the signal although it is ignored.
    std::signal(SIGUSR1, SIG_IGN);
    auto source = DispatchSourceSignal::make(SIGUSR1, DispatchQueue::main());
    bool onMain = false;
    int events = 0;
    source->setEventHandler([&] {
        ++events;
        onMain = RunLoop::main().isCurrentThread();
        // Ends the run call below, which would otherwise go on waiting.
        RunLoop::main().stop();
    });
    source->resume();
    // Raised before the loop runs, so the event has to stay pending until run picks it up.
    raise(SIGUSR1);
    loop->run();
    source->cancel();
    RunLoop::setMain(previous);
    EXPECT_EQ(events, 1);
    EXPECT_TRUE(onMain);
}
