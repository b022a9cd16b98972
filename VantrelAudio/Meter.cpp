/*
 * Turns the raw contents of a meter cell into a reading with signed counts and a decibel peak, and
 * ties the cell's lifetime to the owning object.
 */
#include "VantrelAudio/Meter.h"

#include <bit>
#include <cmath>
#include <limits>

#include "VantrelAudio/FatalError.h"

namespace {
// Caps at the largest signed value, because a plain cast of 2^63 would come out negative.
std::int64_t clamped(std::uint64_t count) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(count > largest ? largest : count);
}
}  // namespace

double Meter::Reading::peakDBFS() const noexcept {
    // A peak of 0.5 gives about -6.02 dB.
    if (peak > 0) return 20 * std::log10(static_cast<double>(peak));
    return -std::numeric_limits<double>::infinity();
}

Meter::Meter() : storage_(vantrel_meter_create()) {
    if (!storage_) fatalError("Could not allocate the audio meter", "VantrelAudio/Meter", 9);
}

Meter::~Meter() { vantrel_meter_destroy(storage_); }

Meter::Reading Meter::read() noexcept {
    const auto values = vantrel_meter_read(storage_);
    return {std::bit_cast<float>(values.peak_bits), clamped(values.frames), clamped(values.callbacks)};
}
