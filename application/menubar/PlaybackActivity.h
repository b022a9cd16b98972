#pragma once
// PlaybackActivity: turns the system output's measured peaks into a steady
// playing / not playing decision. Sound must last 0.9 s before it counts, so
// a click or a notification sound does not start the animation; 0.55 s
// without an audible reading ends it. A reading that comes up to 0.3 s late
// does not break a run, but a silent reading always does.

#include <optional>

struct PlaybackActivity {
    static constexpr float kAudiblePeak = 0.0003F;
    static constexpr double kRunBeforePlaying = 0.9;
    static constexpr double kLateReadingAllowance = 0.3;
    static constexpr double kSilenceBeforeStopping = 0.55;

    /// Start of the current uninterrupted run of audible readings (seconds
    /// of uptime).
    std::optional<double> signalStart;
    /// Time of the latest audible reading.
    std::optional<double> lastSignal;
    bool isPlaying = false;

    /// `peak` is a linear amplitude (a NaN is not audible), `now` seconds of
    /// uptime; returns the decision.
    bool update(float peak, double now) noexcept;
};
