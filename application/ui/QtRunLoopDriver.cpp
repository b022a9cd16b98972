/*
 * Every wakeup and timeout ends in pump(), which runs what is ready in the loop and then sets or
 * stops the timer for the next deadline.
 */
#include "application/ui/QtRunLoopDriver.h"

#include <chrono>

#include "platform/dispatch/RunLoop.h"

QtRunLoopDriver::QtRunLoopDriver(RunLoop& loop) : loop_(loop) {
    deadline_.setSingleShot(true);
    deadline_.setTimerType(Qt::PreciseTimer);
    connect(&deadline_, &QTimer::timeout, this, [this] { pump(); });
    loop_.setWakeup([this] {
        // One queued pump serves every wakeup that comes before it runs.
        if (!pumpQueued_.exchange(true)) QMetaObject::invokeMethod(this, [this] { pump(); }, Qt::QueuedConnection);
    });
    pumpQueued_ = true;
    QMetaObject::invokeMethod(this, [this] { pump(); }, Qt::QueuedConnection);
}

QtRunLoopDriver::~QtRunLoopDriver() { loop_.setWakeup(nullptr); }

void QtRunLoopDriver::pump() {
    // Cleared before the loop runs, so that work posted during runReady() queues another pump.
    pumpQueued_ = false;
    const auto next = loop_.runReady();
    if (!next) {
        deadline_.stop();
        return;
    }
    // Rounded up: a deadline 1.4 ms away waits 2 ms, as 1 ms would wake too early. One already
    // past waits 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - loop_.now());
    deadline_.start(std::max(std::chrono::milliseconds(0), wait));
}
