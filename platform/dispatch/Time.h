#pragma once
// Time on a run loop's clock. Instants are measured from the clock's origin;
// durations and instants share one representation so that arithmetic stays
// plain. Every delay, timer and timeout in the program reads the main run
// loop's clock (RunLoop::main().now()), which tests replace with virtual time.

#include <chrono>

using Nanos = std::chrono::nanoseconds;

constexpr Nanos fromSeconds(double seconds) {
    return std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(seconds));
}

constexpr double toSeconds(Nanos value) {
    return std::chrono::duration<double>(value).count();
}
