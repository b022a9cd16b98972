#pragma once
// A timer on the main run loop, repeating or firing once. Main thread only.
//
// The run loop keeps the timer alive until invalidate() (or, for a one-shot
// timer, until it fires); the block then never runs again. Each firing is
// scheduled one interval after the previous deadline, so a slow block does
// not make the timer drift. The tolerance is
// the slack the program allows; the loop fires on time and does not use it.

#include <functional>
#include <memory>

#include "platform/dispatch/RunLoop.h"

class Timer : public std::enable_shared_from_this<Timer> {
public:
    static std::shared_ptr<Timer> scheduledRepeating(Nanos interval, Nanos tolerance,
                                                     std::function<void()> block);
    /// Fires once, `delay` from now, and is invalid from then on.
    static std::shared_ptr<Timer> scheduledOnce(Nanos delay, Nanos tolerance, std::function<void()> block);

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void invalidate();
    bool isValid() const noexcept { return valid_; }
    Nanos interval() const noexcept { return interval_; }
    Nanos tolerance() const noexcept { return tolerance_; }

private:
    Timer(Nanos interval, Nanos tolerance, bool repeats, std::function<void()> block)
        : interval_(interval), tolerance_(tolerance), repeats_(repeats), block_(std::move(block)) {}
    static std::shared_ptr<Timer> schedule(Nanos interval, Nanos tolerance, bool repeats,
                                           std::function<void()> block);
    void arm(Nanos deadline);

    const Nanos interval_;
    const Nanos tolerance_;
    const bool repeats_;
    std::function<void()> block_;
    std::shared_ptr<RunLoop::Scheduled> next_;
    bool valid_ = true;
};
