#include "platform/dispatch/DispatchSemaphore.h"

#include "platform/dispatch/BackgroundWork.h"
#include "platform/dispatch/RunLoop.h"

void DispatchSemaphore::signal() {
    // Notify under the lock: a waiter that wakes on its own may otherwise
    // return and destroy the semaphore while this call still touches it.
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_one();
}

void DispatchSemaphore::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ > 0; });
    --count_;
}

DispatchWaitResult DispatchSemaphore::wait(Nanos timeout) {
    RunLoop& loop = RunLoop::main();
    const Nanos deadline = loop.now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (count_ > 0) {
            --count_;
            return DispatchWaitResult::success;
        }
        const Nanos now = loop.now();
        if (now >= deadline) return DispatchWaitResult::timedOut;
        if (!loop.isVirtual()) {
            changed_.wait_for(lock, deadline - now);
            continue;
        }
        if (loop.isCurrentThread() && BackgroundWork::pending() == 0) {
            loop.jumpClockTo(deadline);
            return DispatchWaitResult::timedOut;
        }
        // Virtual time moves on another thread, or background work may still
        // signal: look again shortly.
        changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
}
