/*
 * Runs one IO cycle of a route: it aims the ramp at the current gain, renders with it, then
 * advances it by the frames rendered, so the next cycle continues where this one stopped.
 */
#include "VantrelAudio/RouteRenderCallback.h"

#include <bit>

#include "VantrelAudio/TapCopy.h"

// The ramp reads the member gain_, since the parameter has been moved from by then. This relies on
// gain_ being declared before ramp_.
RouteRenderCallback::RouteRenderCallback(std::shared_ptr<AtomicGain> gain, std::shared_ptr<Meter> meter,
                                         std::optional<std::vector<int>> outputChannels,
                                         std::int64_t rampFrames)
    : gain_(std::move(gain)),
      meter_(std::move(meter)),
      outputChannels_(std::move(outputChannels)),
      ramp_(GainRamp::complete(rampFrames, gain_->load())) {}

void RouteRenderCallback::operator()(const AudioBufferList* inputs, AudioBufferList* outputs) noexcept {
    ramp_.retarget(gain_->load());
    const auto result =
        TapCopy::render(inputs, outputs, outputChannels_ ? &*outputChannels_ : nullptr, ramp_);
    ramp_.advance(result.frames);
    const bool unity = ramp_.isComplete() && ramp_.target == 1.0F;
    // Unity is published only when it changes. The flag starts false, so a route already at 1.0
    // reports it in its first cycle.
    if (unity != unityReported_) {
        unityReported_ = unity;
        gain_->reportUnity(unity);
    }
    const float peak = result.peak > 0.0F ? result.peak : 0.0F;  // a NaN peak records 0
    // The peak is handed over as the float's bit pattern, not converted to an integer.
    vantrel_meter_record(meter_->storage(), std::bit_cast<std::uint32_t>(peak),
                         static_cast<std::uint64_t>(result.frames));
}
