#pragma once
// RunLoop: the main thread's event loop and its clock.
//
// All model, engine control and listener work of the program runs on the
// thread that runs the main run loop. Two kinds exist:
//  - real time: run() serves posted work and due deadlines until stop();
//    the clock is the monotonic system clock. Used by the program.
//  - virtual time: the test drives it explicitly with advance() and
//    runUntilIdle(); the clock only moves when the test says so, so timing
//    rules ("one pass 0.25 s after a burst", "retry every 3 s") are checked
//    exactly and instantly.
//
// A real-time loop may also be driven by another event loop (the
// interface's): the driver installs a wakeup, which post() and schedule()
// call from whatever thread they run on, and answers each wakeup on the
// loop's thread with runReady().
//
// post() and schedule() may be called from any thread. run(), advance() and
// runUntilIdle() are called on the loop's own thread (the thread that created
// it, or the process's initial thread for the one made on first use), which
// is "the main thread" for everything above.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/dispatch/Time.h"

class RunLoop {
public:
    using Task = std::function<void()>;

    /// A handle on scheduled work; cancel() keeps it from running.
    class Scheduled {
    public:
        void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
        bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

    private:
        std::atomic<bool> cancelled_{false};
    };

    /// Runs `task` for a loop or queue named `where`. A task that throws
    /// does not end the program from inside the loop: the failure is logged
    /// and the loop goes on with its next task.
    static void perform(const Task& task, std::string_view where) noexcept;

    static std::shared_ptr<RunLoop> makeRealTime();
    static std::shared_ptr<RunLoop> makeVirtualTime();

    /// The process's main run loop. Unless one was installed with setMain(),
    /// a real-time loop owned by the process's initial thread is created on
    /// first use.
    static RunLoop& main();
    /// Installs `loop` as the main run loop and returns the one it replaces.
    static std::shared_ptr<RunLoop> setMain(std::shared_ptr<RunLoop> loop);

    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;
    ~RunLoop();

    bool isVirtual() const noexcept { return virtual_; }
    Nanos now() const noexcept;
    /// The wall-clock date that goes with now(): the date the loop was made
    /// plus the time its clock has moved since (virtual time included).
    std::chrono::system_clock::time_point date() const noexcept {
        return wallOrigin_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now());
    }
    bool isCurrentThread() const noexcept { return std::this_thread::get_id() == owner_; }

    /// Runs `task` on the loop as soon as possible, after work posted before it.
    void post(Task task);
    /// Runs `task` on the loop once the clock reaches `deadline`.
    std::shared_ptr<Scheduled> schedule(Nanos deadline, Task task);

    // Real time only.
    void run();
    void stop();
    /// Installs the driver's wakeup (empty: none). It is called with the
    /// loop's lock held, so it must only arrange for runReady() to be
    /// called soon, never call into the loop itself.
    void setWakeup(std::function<void()> wakeup);
    /// Runs everything ready now (posted work, due deadlines, and what they
    /// post in turn) and returns the next deadline still waiting.
    std::optional<Nanos> runReady();

    // Virtual time only, called on the loop's thread.
    /// Runs everything that is ready now, including work that background
    /// queues are still about to post, without moving the clock.
    void runUntilIdle();
    /// Runs what is ready now without waiting for background queues.
    void runPending();
    /// Moves the clock forward by `delta`, running every deadline on its way
    /// at its own time, then runs until idle.
    void advance(Nanos delta);
    void advance(double seconds) { advance(fromSeconds(seconds)); }
    /// Moves the clock without running anything (used by a semaphore that
    /// times out while the main thread waits on it).
    void jumpClockTo(Nanos instant);
    /// The next deadline still waiting, if any.
    std::optional<Nanos> nextDeadline();

private:
    RunLoop(bool isVirtual, std::thread::id owner);

    struct Entry {
        Task task;
        std::shared_ptr<Scheduled> handle;
    };

    // Takes one runnable item (posted work first, then due deadlines).
    bool runOne();

    const bool virtual_;
    const std::thread::id owner_;
    const std::chrono::steady_clock::time_point origin_;
    const std::chrono::system_clock::time_point wallOrigin_ = std::chrono::system_clock::now();
    std::atomic<std::int64_t> virtualNow_{0};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> ready_;
    std::map<std::pair<Nanos, std::uint64_t>, Entry> timers_;
    std::uint64_t sequence_ = 0;
    bool stopRequested_ = false;
    std::function<void()> wakeup_;
};
