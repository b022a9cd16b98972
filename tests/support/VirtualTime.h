#pragma once
// Installs a virtual-time main run loop for one test and restores the
// previous main loop afterwards. The test's thread is the main thread.

#include <memory>

#include "platform/dispatch/RunLoop.h"

class VirtualTime {
public:
    VirtualTime() : loop_(RunLoop::makeVirtualTime()), previous_(RunLoop::setMain(loop_)) {}
    ~VirtualTime() {
        loop_->runUntilIdle();
        RunLoop::setMain(previous_);
    }
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;

    RunLoop& loop() { return *loop_; }
    void advance(double seconds) { loop_->advance(seconds); }
    void runUntilIdle() { loop_->runUntilIdle(); }
    double now() const { return toSeconds(loop_->now()); }

private:
    std::shared_ptr<RunLoop> loop_;
    std::shared_ptr<RunLoop> previous_;
};
