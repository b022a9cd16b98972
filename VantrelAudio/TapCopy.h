#pragma once
// TapCopy: one IO cycle of a route device — the tap's frames copied to every
// output channel with the route's gain ramp, and the input peak measured.
// Real-time safe (see RealTime.h).
//
// The source is the last input buffer (where a route device delivers its
// tap). Without a channel map, output channel k of the route device takes
// source channel k; with one, the map's entry k (channel k's index within its
// own device), and silence where k lies beyond the map. Source channels
// 0 ... max(2, C) - 1 are valid, so a mono source feeds channels 0 and 1
// alike; any other channel is silent, as are output frames beyond the
// source's frame count. Samples are interleaved 32-bit floats.

#include <cstdint>
#include <vector>

#include "VantrelAudio/GainRamp.h"
#include "platform/hal/CoreAudioTypes.h"

namespace TapCopy {

struct Result {
    float peak;
    std::int64_t frames;
};

/// `outputChannels` is the channel map, or null for none. `gain` is not
/// advanced; the gain of output frame j is the ramp's gain at position
/// elapsed + j + 1, except that a complete ramp at exactly 1.0 copies.
Result render(const AudioBufferList* inputs, AudioBufferList* outputs,
              const std::vector<int>* outputChannels, const GainRamp& gain) noexcept;

/// Whether the processor has AVX2, decided once when the program loads.
bool processorHasAVX2() noexcept;

/// Makes render take its AVX2 loops (where the processor has them) or its
/// baseline loops, so that tests can run both on one machine. Only while no
/// IO cycle runs.
void useAVX2ForTesting(bool use) noexcept;

}  // namespace TapCopy
