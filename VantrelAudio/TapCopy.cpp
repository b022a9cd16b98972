#include "VantrelAudio/TapCopy.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace TapCopy {

namespace {

void silence(AudioBufferList* outputs) noexcept {
    if (!outputs) return;
    for (UInt32 b = 0; b < outputs->mNumberBuffers; ++b) {
        AudioBuffer& buffer = outputs->mBuffers[b];
        if (buffer.mData) std::memset(buffer.mData, 0, buffer.mDataByteSize);
    }
}

inline float applyGain(float sample, float gain) noexcept {
    if (gain == 0.0F) return 0.0F;
    if (gain == 1.0F) return sample;
    return sample * gain;
}

}  // namespace

Result render(const AudioBufferList* inputs, AudioBufferList* outputs,
              const std::vector<int>* outputChannels, const GainRamp& gain) noexcept {
    if (!inputs || inputs->mNumberBuffers == 0 || !inputs->mBuffers[inputs->mNumberBuffers - 1].mData) {
        silence(outputs);
        return {0.0F, 0};
    }
    const AudioBuffer& source = inputs->mBuffers[inputs->mNumberBuffers - 1];
    const std::size_t channels = std::max<UInt32>(source.mNumberChannels, 1);
    const std::size_t inFrames = (source.mDataByteSize / sizeof(float)) / channels;
    const auto* in = static_cast<const float*>(source.mData);

    float peak = 0.0F;
    for (std::size_t k = 0; k < inFrames * channels; ++k) {
        const float magnitude = std::fabs(in[k]);
        if (magnitude > peak) peak = magnitude;  // a NaN never compares greater
    }
    if (!outputs) return {peak, static_cast<std::int64_t>(inFrames)};

    const long limit = channels < 2 ? 2 : static_cast<long>(channels);
    const bool unity = gain.target == 1.0F && gain.isComplete();
    std::size_t offset = 0;
    for (UInt32 b = 0; b < outputs->mNumberBuffers; ++b) {
        AudioBuffer& buffer = outputs->mBuffers[b];
        const std::size_t n = buffer.mNumberChannels;
        if (n == 0 || !buffer.mData) {
            offset += n;
            continue;
        }
        auto* out = static_cast<float*>(buffer.mData);
        const std::size_t outFrames = (buffer.mDataByteSize / sizeof(float)) / n;
        const std::size_t copied = std::min(outFrames, inFrames);

        // Channel i of this buffer is channel offset + i of the route device.
        const auto sourceOf = [&](std::size_t i) -> long {
            const std::size_t k = offset + i;
            if (!outputChannels) return static_cast<long>(k);
            return k < outputChannels->size() ? (*outputChannels)[k] : limit;
        };
        bool identity = n == channels;
        for (std::size_t i = 0; identity && i < n; ++i) identity = sourceOf(i) == static_cast<long>(i);

        if (identity && unity) {
            // The common case: the tap's layout is the buffer's, at full level.
            std::memcpy(out, in, copied * n * sizeof(float));
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const long s = sourceOf(i);
                if (s < 0 || s >= limit) {
                    for (std::size_t j = 0; j < copied; ++j) out[j * n + i] = 0.0F;
                    continue;
                }
                const float* column = in + std::min(static_cast<std::size_t>(s), channels - 1);
                if (unity) {
                    for (std::size_t j = 0; j < copied; ++j) out[j * n + i] = column[j * channels];
                } else {
                    for (std::size_t j = 0; j < copied; ++j) {
                        const float g = gain.gainAt(gain.elapsed + static_cast<std::int64_t>(j) + 1);
                        out[j * n + i] = applyGain(column[j * channels], g);
                    }
                }
            }
        }
        if (outFrames > copied) {
            std::memset(out + copied * n, 0, (outFrames - copied) * n * sizeof(float));
        }
        offset += n;
    }
    return {peak, static_cast<std::int64_t>(inFrames)};
}

}  // namespace TapCopy
