#pragma once
// A counting semaphore whose timeouts read the main run loop's clock.
//
// With a virtual-time main loop, a wait on the main thread cannot rely on the
// test to move the clock (the test is the main thread, and it is waiting).
// So while the main thread waits, and no background queue has work left that
// could still signal, the wait ends as a timeout and the virtual clock jumps
// to its deadline, exactly as if the time had passed without a signal.

#include <condition_variable>
#include <mutex>

#include "platform/dispatch/Time.h"

enum class DispatchWaitResult { success, timedOut };

class DispatchSemaphore {
public:
    explicit DispatchSemaphore(long value = 0) : count_(value) {}
    DispatchSemaphore(const DispatchSemaphore&) = delete;
    DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

    void signal();
    void wait();
    DispatchWaitResult wait(Nanos timeout);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long count_;
};
