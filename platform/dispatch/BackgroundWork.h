#pragma once

#include <chrono>
// Counts work queued on, or running on, queues other than the main queue.
//
// A virtual-time run loop uses it to tell "nothing more will arrive" from
// "a background queue is still about to post something": runUntilIdle() waits
// until the count is zero, and a semaphore waiting on the main thread lets
// virtual time jump to its deadline only when the count is zero.

namespace BackgroundWork {

void began() noexcept;
void ended() noexcept;
int pending() noexcept;
/// Waits (in real time, at most `limit`) until no background work is left;
/// true when none is. The program calls it before it exits, so that no
/// queue thread still runs while the process tears its statics down.
bool waitUntilIdle(std::chrono::milliseconds limit);

}  // namespace BackgroundWork
