// The simulated hardware's clocks: each device's clock grid, stepping them
// in virtual time, and the real-time clock thread that drives them while the
// program runs.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedIOProc.h"

namespace sim {

namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
// The reference period of runCycles(): 512 frames at 48 kHz.
constexpr UInt32 kReferenceFrames = 512;

}  // namespace

SimulatedAudioHardware::SimulatedAudioHardware() : self_(std::make_shared<SimulatedAudioHardware*>(this)) {}

SimulatedAudioHardware::~SimulatedAudioHardware() { stopRealTimeClock(); }

// ---------------------------------------------------------------------------
// Clocks.

std::int64_t SimulatedAudioHardware::Clock::timeOf(std::uint64_t cycle) const {
    const std::uint64_t frame = cycle * frames;
    return static_cast<std::int64_t>(frame / rate * kNanosecondsPerSecond +
                                     frame % rate * kNanosecondsPerSecond / rate);
}

void SimulatedAudioHardware::Clock::set(Float64 sampleRate, UInt32 bufferFrames, std::int64_t now) {
    const auto newRate = sampleRate >= 1 ? static_cast<std::uint64_t>(std::llround(sampleRate)) : 0;
    if (valid() && newRate == rate && bufferFrames == frames) return;
    rate = newRate;
    frames = bufferFrames;
    if (!valid()) return;
    // The first cycle on the grid at or after `now`.
    next = static_cast<std::uint64_t>(static_cast<long double>(now) * rate / (frames * 1e9L));
    while (timeOf(next) < now) ++next;
    while (next > 0 && timeOf(next - 1) >= now) --next;
}

void SimulatedAudioHardware::runCycles(int count) {
    if (count <= 0) return;
    Clock reference;
    std::int64_t now = 0;
    {
        std::lock_guard lock(mutex_);
        now = now_;
    }
    reference.set(kProcessSampleRate, kReferenceFrames, now);
    runUntil(reference.timeOf(reference.next + static_cast<std::uint64_t>(count)));
}

void SimulatedAudioHardware::runFor(std::chrono::nanoseconds duration) {
    std::int64_t now = 0;
    {
        std::lock_guard lock(mutex_);
        now = now_;
    }
    runUntil(now + duration.count());
}

void SimulatedAudioHardware::runUntil(std::int64_t end) {
    while (step(end)) {
    }
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, end);
}

std::optional<std::int64_t> SimulatedAudioHardware::nextEventTime() const {
    std::optional<std::int64_t> next;
    const auto consider = [&](const Clock& clock) {
        if (clock.valid() && (!next || clock.nextTime() < *next)) next = clock.nextTime();
    };
    for (const auto& [id, device] : devices_) {
        if (!device.aggregate && device.spec.alive) consider(device.clock);
    }
    for (const auto& [key, proc] : procs_) {
        if (proc->running) consider(proc->clock);
    }
    return next;
}

// ---------------------------------------------------------------------------
// The real-time clock.

bool SimulatedAudioHardware::needsClock() const {
    for (const auto& [key, proc] : procs_) {
        if (proc->running) return true;
    }
    if (!recordTarget_ && !metering_) return false;
    for (const auto& [id, device] : devices_) {
        if (device.aggregate || device.spec.outputStreams.empty()) continue;
        if (metering_ || !device.recordingEnded) return true;
    }
    return false;
}

void SimulatedAudioHardware::wakeClock() {
    // Taking the clock's lock orders this after a check the clock just made.
    { std::lock_guard lock(clockMutex_); }
    clockWake_.notify_all();
}

bool SimulatedAudioHardware::needsRealTimeClockForTesting() const {
    std::lock_guard lock(mutex_);
    return needsClock();
}

void SimulatedAudioHardware::startRealTimeClock() {
    if (clockRunning_.exchange(true)) return;
    clock_ = std::thread([this] {
        using Steady = std::chrono::steady_clock;
        std::unique_lock wait(clockMutex_);
        bool asleep = true;
        Steady::time_point base;
        std::int64_t virtualBase = 0;
        while (clockRunning_.load()) {
            std::optional<std::int64_t> next;
            bool io = false;
            {
                std::lock_guard lock(mutex_);
                if (needsClock()) {
                    // Only IO blocks wait for their cycles: devices' cycles
                    // that fall before the next IO cycle run with it.
                    for (const auto& [key, proc] : procs_) {
                        if (!proc->running || !proc->clock.valid()) continue;
                        next = std::min(next.value_or(proc->clock.nextTime()), proc->clock.nextTime());
                        io = true;
                    }
                    if (!io) next = now_ + 50'000'000;  // recording or metering only: twenty times a second
                    if (asleep) {
                        // Virtual time stood still while nothing needed it.
                        base = Steady::now();
                        virtualBase = now_;
                        next = std::max(*next, now_);
                    }
                }
            }
            if (!next) {
                asleep = true;
                clockWake_.wait(wait);
                continue;
            }
            asleep = false;
            auto due = base + std::chrono::nanoseconds(*next - virtualBase);
            if (Steady::now() - due > std::chrono::milliseconds(100)) {
                // The process was stopped or starved: what it missed is not
                // played back to back; time goes on from here.
                base = Steady::now();
                virtualBase = *next;
                due = base;
            }
            if (clockWake_.wait_until(wait, due) == std::cv_status::no_timeout && Steady::now() < due) continue;
            wait.unlock();
            runUntil(*next + 1);
            wait.lock();
        }
    });
}

void SimulatedAudioHardware::stopRealTimeClock() {
    if (!clockRunning_.exchange(false)) return;
    wakeClock();
    if (clock_.joinable()) clock_.join();
}

}  // namespace sim
