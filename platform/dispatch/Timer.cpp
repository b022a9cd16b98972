/*
 * Runs blocks on the main run loop by turning each timer into one pending loop entry at a time.
 * Both factories end in schedule(), which arms the first deadline, and a repeating timer arms its
 * next entry from within the one that fires. The strong reference in that entry's closure is what
 * keeps the timer alive.
 */
#include "platform/dispatch/Timer.h"

#include <cassert>

std::shared_ptr<Timer> Timer::scheduledRepeating(Nanos interval, Nanos tolerance,
                                                 std::function<void()> block) {
    return schedule(interval, tolerance, true, std::move(block));
}

std::shared_ptr<Timer> Timer::scheduledOnce(Nanos delay, Nanos tolerance, std::function<void()> block) {
    return schedule(delay, tolerance, false, std::move(block));
}

std::shared_ptr<Timer> Timer::schedule(Nanos interval, Nanos tolerance, bool repeats,
                                       std::function<void()> block) {
    assert(RunLoop::main().isCurrentThread());
    // A shared_ptr must own the timer before arm() calls shared_from_this(); make_shared cannot
    // reach the private constructor.
    std::shared_ptr<Timer> timer(new Timer(interval, tolerance, repeats, std::move(block)));
    timer->arm(RunLoop::main().now() + interval);
    return timer;
}

void Timer::arm(Nanos deadline) {
    next_ = RunLoop::main().schedule(deadline, [self = shared_from_this(), deadline] {
        if (!self->valid_) return;
        // Keep the block alive while it runs even if it invalidates the timer.
        auto block = self->block_;
        // Rearming comes before the block so that an invalidate() inside the block cancels the new
        // entry. With interval 10, an entry due at 10 that runs at 13 still arms 20.
        if (self->repeats_) {
            self->arm(deadline + self->interval_);
        } else {
            self->invalidate();
        }
        block();
    });
}

void Timer::invalidate() {
    assert(RunLoop::main().isCurrentThread());
    valid_ = false;
    if (next_) next_->cancel();
    next_.reset();
    block_ = nullptr;
}
