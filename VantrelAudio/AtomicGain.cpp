/*
 * Passes a gain through a shared cell as the bit pattern of a float, limited to 0 through 1 before
 * it is written.
 */
#include "VantrelAudio/AtomicGain.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "VantrelAudio/FatalError.h"

AtomicGain::AtomicGain(float gain) : storage_(vantrel_gain_create(std::bit_cast<std::uint32_t>(sanitized(gain)))) {
    if (!storage_) fatalError("Could not allocate the route gain", "VantrelAudio/GainRamp", 9);
}

AtomicGain::~AtomicGain() { vantrel_gain_destroy(storage_); }

float AtomicGain::sanitized(float gain) noexcept {
    // Tested first, since NaN would pass both comparisons below unchanged; negative infinity also
    // becomes 1, not 0.
    if (!std::isfinite(gain)) return 1.0F;
    if (gain < 0) return 0.0F;
    return gain > 1.0F ? 1.0F : gain;
}

void AtomicGain::store(float gain) noexcept {
    vantrel_gain_store(storage_, std::bit_cast<std::uint32_t>(sanitized(gain)));
}

float AtomicGain::load() const noexcept { return std::bit_cast<float>(vantrel_gain_load(storage_)); }
