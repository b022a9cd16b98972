#pragma once
// The render callback of a route device: once per IO cycle, follow the gain
// cell with the ramp, copy the tap to the outputs, publish whether a ramp to
// exactly 1.0 is complete, and record the peak. The ramp, the unity-reported
// flag and the channel map belong to the IO thread alone; the callback shares
// only the gain cell and the meter with the main thread. Real-time safe.

#include <memory>
#include <optional>
#include <vector>

#include "VantrelAudio/AtomicGain.h"
#include "VantrelAudio/GainRamp.h"
#include "VantrelAudio/Meter.h"
#include "platform/hal/CoreAudioTypes.h"

class RouteRenderCallback {
public:
    /// Prepared on the main thread before the IO block is registered: the
    /// ramp starts complete at the cell's current gain.
    RouteRenderCallback(std::shared_ptr<AtomicGain> gain, std::shared_ptr<Meter> meter,
                        std::optional<std::vector<int>> outputChannels, std::int64_t rampFrames);

    void operator()(const AudioBufferList* inputs, AudioBufferList* outputs) noexcept;

private:
    const std::shared_ptr<AtomicGain> gain_;
    const std::shared_ptr<Meter> meter_;
    const std::optional<std::vector<int>> outputChannels_;
    GainRamp ramp_;
    bool unityReported_ = false;
};
