#include "application/menubar/PlaybackActivity.h"

namespace {

// Readings due exactly at a threshold (as in virtual time) must reach it even
// when the subtraction of two uptimes rounds a little below.
constexpr double kRounding = 1e-9;

bool reaches(double elapsed, double threshold) { return elapsed >= threshold - kRounding; }

}  // namespace

bool PlaybackActivity::update(float peak, double now) noexcept {
    if (peak >= kAudiblePeak) {  // false for a NaN
        const bool continues =
            lastSignal && !reaches(now - *lastSignal, kLateReadingAllowance) && signalStart.has_value();
        const double start = continues ? *signalStart : now;
        signalStart = start;
        lastSignal = now;
        if (reaches(now - start, kRunBeforePlaying)) isPlaying = true;
    } else {
        signalStart.reset();
        if (lastSignal && reaches(now - *lastSignal, kSilenceBeforeStopping)) isPlaying = false;
    }
    return isPlaying;
}
