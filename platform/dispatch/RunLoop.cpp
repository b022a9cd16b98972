/*
 * Serves posted tasks and timed deadlines one at a time on the owning thread, against either the
 * steady clock or a virtual clock moved by hand. post() and schedule() fill the queues under one
 * mutex; runOne() takes the next item, and run(), runReady(), runPending() and runUntilIdle() are
 * loops around it. advance() steps the virtual clock from deadline to deadline and leaves the
 * serving to runUntilIdle().
 */
#include "platform/dispatch/RunLoop.h"

#include <cassert>
#include <exception>
#include <stdexcept>
#include <string>

#include "platform/dispatch/BackgroundWork.h"
#include "platform/foundation/SystemLog.h"

namespace {

std::mutex& mainMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<RunLoop>& mainLoop() {
    static std::shared_ptr<RunLoop> loop;
    return loop;
}

// The thread that loaded the program: namespace-scope initialisation runs on
// it, before main(). A main loop made on first use belongs to it, whichever
// thread happens to ask first.
const std::thread::id processMainThread = std::this_thread::get_id();

}  // namespace

void RunLoop::perform(const Task& task, std::string_view where) noexcept {
    std::exception_ptr failure;
    try {
        task();
        return;
    } catch (...) {
        // Kept so that logging can have a try block of its own: an exception leaving this noexcept
        // function would end the process.
        failure = std::current_exception();
    }
    // Out of memory, even the log line may not be made; the loop goes on all
    // the same.
    try {
        std::string line = "[dispatch] A task on " + std::string(where) + " failed";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            line += std::string(": ") + error.what();
        } catch (...) {
        }
        SystemLog::log(line);
    } catch (...) {
    }
}

std::shared_ptr<RunLoop> RunLoop::makeRealTime() {
    return std::shared_ptr<RunLoop>(new RunLoop(false, std::this_thread::get_id()));
}

std::shared_ptr<RunLoop> RunLoop::makeVirtualTime() {
    return std::shared_ptr<RunLoop>(new RunLoop(true, std::this_thread::get_id()));
}

// The reference does not keep the loop alive. Code that swaps the loop with setMain() must hold on
// to the returned pointer while the old reference is still in use.
RunLoop& RunLoop::main() {
    std::lock_guard lock(mainMutex());
    auto& loop = mainLoop();
    if (!loop) loop = std::shared_ptr<RunLoop>(new RunLoop(false, processMainThread));
    return *loop;
}

std::shared_ptr<RunLoop> RunLoop::setMain(std::shared_ptr<RunLoop> loop) {
    std::lock_guard lock(mainMutex());
    return std::exchange(mainLoop(), std::move(loop));
}

RunLoop::RunLoop(bool isVirtual, std::thread::id owner)
    : virtual_(isVirtual), owner_(owner), origin_(std::chrono::steady_clock::now()) {}

RunLoop::~RunLoop() = default;

Nanos RunLoop::now() const noexcept {
    if (virtual_) return Nanos(virtualNow_.load(std::memory_order_acquire));
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now() - origin_);
}

// Notifications happen under the lock throughout, so that a loop that wakes
// and is then destroyed never races with the notifying thread.
void RunLoop::post(Task task) {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
    wake_.notify_all();
    if (wakeup_) wakeup_();
}

std::shared_ptr<RunLoop::Scheduled> RunLoop::schedule(Nanos deadline, Task task) {
    auto handle = std::make_shared<Scheduled>();
    std::lock_guard lock(mutex_);
    // The sequence number breaks ties: two tasks due at 3 s get keys such as (3 s, 0) and (3 s,
    // 1), so both are kept and run in the order they were scheduled.
    timers_.emplace(std::make_pair(deadline, sequence_++), Entry{std::move(task), handle});
    wake_.notify_all();
    if (wakeup_) wakeup_();
    return handle;
}

bool RunLoop::runOne() {
    Task task;
    {
        std::lock_guard lock(mutex_);
        if (!ready_.empty()) {
            task = std::move(ready_.front());
            ready_.pop_front();
        } else if (!timers_.empty() && timers_.begin()->first.first <= now()) {
            auto node = timers_.extract(timers_.begin());
            // True although nothing ran: the entry is used up, and false would make callers stop
            // while more items may be due.
            if (node.mapped().handle->isCancelled()) return true;
            task = std::move(node.mapped().task);
        } else {
            return false;
        }
    }
    // Run without the lock, since the task may itself post, schedule or stop.
    perform(task, "the main run loop");
    return true;
}

void RunLoop::run() {
    if (virtual_) throw std::logic_error("RunLoop::run() needs a real-time loop");
    assert(isCurrentThread());
    for (;;) {
        while (runOne()) {
            // Checked after each task, so stop() takes effect even while more work is ready; what
            // is left stays queued.
            std::lock_guard lock(mutex_);
            if (stopRequested_) break;
        }
        std::unique_lock lock(mutex_);
        if (stopRequested_) {
            stopRequested_ = false;
            return;
        }
        // Work may have been posted between the last runOne() and taking this lock; its
        // notification is already past, so waiting now would miss it.
        if (!ready_.empty()) continue;
        if (timers_.empty()) {
            wake_.wait(lock);
        } else {
            // Deadlines count from origin_, so this turns one back into a steady_clock instant.
            const auto until = origin_ + timers_.begin()->first.first;
            wake_.wait_until(lock, until);
        }
    }
}

void RunLoop::setWakeup(std::function<void()> wakeup) {
    std::lock_guard lock(mutex_);
    wakeup_ = std::move(wakeup);
}

std::optional<Nanos> RunLoop::runReady() {
    assert(isCurrentThread());
    while (runOne()) {
    }
    return nextDeadline();
}

void RunLoop::stop() {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    wake_.notify_all();
}

void RunLoop::runUntilIdle() {
    if (!virtual_) throw std::logic_error("RunLoop::runUntilIdle() needs a virtual-time loop");
    assert(isCurrentThread());
    for (;;) {
        while (runOne()) {
        }
        if (BackgroundWork::pending() == 0) {
            std::lock_guard lock(mutex_);
            // Background work may have posted just before it finished.
            const bool due = !timers_.empty() && timers_.begin()->first.first <= now();
            if (ready_.empty() && !due) return;
            continue;
        }
        std::unique_lock lock(mutex_);
        // Background queues post here when they finish; the short bound only
        // guards against a wake-up that raced with the check above.
        wake_.wait_for(lock, std::chrono::milliseconds(2), [&] { return !ready_.empty(); });
    }
}

void RunLoop::runPending() {
    if (!virtual_) throw std::logic_error("RunLoop::runPending() needs a virtual-time loop");
    assert(isCurrentThread());
    while (runOne()) {
    }
}

std::optional<Nanos> RunLoop::nextDeadline() {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : timers_) {
        // Cancelled entries stay in the map until due, so they are passed over here; otherwise
        // advance() would stop the clock at times when nothing runs.
        if (!entry.handle->isCancelled()) return key.first;
    }
    return std::nullopt;
}

void RunLoop::advance(Nanos delta) {
    if (!virtual_) throw std::logic_error("RunLoop::advance() needs a virtual-time loop");
    assert(isCurrentThread());
    const Nanos target = now() + delta;
    runUntilIdle();
    // The next deadline is looked up afresh each round because tasks may add more. From 0 s,
    // advancing by 2 s with a task at 1 s that schedules another for 1.5 s runs both at their own
    // times, leaves one due at 3 s waiting, and ends at 2 s.
    for (;;) {
        auto next = nextDeadline();
        if (!next || *next > target) break;
        if (*next > now()) virtualNow_.store(next->count(), std::memory_order_release);
        runUntilIdle();
    }
    virtualNow_.store(target.count(), std::memory_order_release);
    runUntilIdle();
}

void RunLoop::jumpClockTo(Nanos instant) {
    if (!virtual_) throw std::logic_error("RunLoop::jumpClockTo() needs a virtual-time loop");
    // Earlier instants are ignored. Deadlines passed over stay queued and run when the loop is
    // next served, seeing the later clock.
    if (instant > now()) virtualNow_.store(instant.count(), std::memory_order_release);
}
