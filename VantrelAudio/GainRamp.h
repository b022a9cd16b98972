#pragma once
// GainRamp: a linear fade counted in frames, so that every gain change is
// heard as a short ramp rather than a click. Confined to one IO thread.
//
// The gain at ramp position p is start + step·p while p < duration, and
// target from p = duration on; a ramp whose elapsed equals its duration is
// complete.

#include <cstdint>

struct GainRamp {
    std::int64_t duration;
    float start;
    float target;
    float step;
    std::int64_t elapsed;

    /// A complete ramp resting at `gain`.
    static constexpr GainRamp complete(std::int64_t duration, float gain) noexcept {
        return {duration, gain, gain, 0.0F, duration};
    }

    bool isComplete() const noexcept { return elapsed == duration; }

    /// The gain at ramp position `position`.
    float gainAt(std::int64_t position) const noexcept {
        return position < duration ? start + step * static_cast<float>(position) : target;
    }

    /// Starts a new full-length fade from the current gain to `newTarget`;
    /// the same target again changes nothing.
    void retarget(float newTarget) noexcept {
        if (newTarget == target) return;
        const float current = duration - elapsed > 0 ? start + step * static_cast<float>(elapsed) : target;
        start = current;
        target = newTarget;
        step = (newTarget - current) / static_cast<float>(duration);
        elapsed = 0;
    }

    /// Moves the ramp on by `frames` rendered frames.
    void advance(std::int64_t frames) noexcept {
        const std::int64_t left = duration - elapsed;
        elapsed += frames < left ? frames : left;
    }
};
