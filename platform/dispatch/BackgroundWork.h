#pragma once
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

}  // namespace BackgroundWork
