#include "platform/dispatch/Timer.h"

#include <cassert>

std::shared_ptr<Timer> Timer::scheduledRepeating(Nanos interval, Nanos tolerance,
                                                 std::function<void()> block) {
    assert(RunLoop::main().isCurrentThread());
    std::shared_ptr<Timer> timer(new Timer(interval, tolerance, std::move(block)));
    timer->arm(RunLoop::main().now() + interval);
    return timer;
}

void Timer::arm(Nanos deadline) {
    next_ = RunLoop::main().schedule(deadline, [self = shared_from_this(), deadline] {
        if (!self->valid_) return;
        self->arm(deadline + self->interval_);
        // Keep the block alive while it runs even if it invalidates the timer.
        auto block = self->block_;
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
