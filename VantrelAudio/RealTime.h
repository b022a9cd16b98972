#pragma once
// Rules for everything that runs on an audio IO thread (the render callbacks
// and what they reach):
//
//  - no allocation, no lock, no wait, no logging, no exception, no HAL call;
//  - everything reached is noexcept;
//  - buffers and state are prepared before the IO block is registered and
//    are never resized afterwards;
//  - the IO thread talks to the main thread only through the gain and meter
//    cells (VantrelAudio/atomics).
//
// A test runs IO cycles with allocation counting switched on and fails on
// any allocation.
