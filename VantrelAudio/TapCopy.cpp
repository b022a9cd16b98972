#include "VantrelAudio/TapCopy.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

namespace TapCopy {

namespace {

// Frames are handled in blocks so that the ramp's gains for a block can be
// computed in one vectorisable pass into a small stack array.
constexpr std::size_t kBlock = 256;
// Buffers with up to this many channels are walked frame by frame with a
// per-channel source table on the stack; wider ones channel by channel.
constexpr std::size_t kMaxTableChannels = 64;
// The table walk counts ramp positions in 32-bit integers and in floats,
// which is exact below 2^24. A longer ramp (only from an absurd sample
// rate) takes the channel-by-channel walk, which counts in 64 bits.
constexpr std::int64_t kMaxTableRamp = std::int64_t{1} << 24;
constexpr long kSilent = -1;

void silence(AudioBufferList* outputs) noexcept {
    if (!outputs) return;
    for (UInt32 b = 0; b < outputs->mNumberBuffers; ++b) {
        AudioBuffer& buffer = outputs->mBuffers[b];
        if (buffer.mData) std::memset(buffer.mData, 0, buffer.mDataByteSize);
    }
}

// A gain of exactly 0 writes 0 (also for NaN input); any other gain
// multiplies, which leaves a sample unchanged at exactly 1.0.
inline float applyGain(float sample, float gain) noexcept { return gain == 0.0F ? 0.0F : sample * gain; }

// The peak of `count` samples, copying them to `out` on the way when it is
// not null: one pass for the commonest cycle (the tap's layout is the
// buffer's, at full level). Vector lanes in four independent
// accumulators, so that the maxima do not wait on each other; "take the new
// one if it is larger" means a NaN, which compares false, never wins.
using Float4 = float __attribute__((vector_size(16)));
using Bits4 = std::uint32_t __attribute__((vector_size(16)));
using Float8 = float __attribute__((vector_size(32)));
using Bits8 = std::uint32_t __attribute__((vector_size(32)));

template <class Lanes, class Bits>
__attribute__((always_inline)) inline float scan(const float* in, float* out, std::size_t count) noexcept {
    constexpr std::size_t kWidth = sizeof(Lanes) / sizeof(float);
    Bits magnitude;
    for (std::size_t l = 0; l < kWidth; ++l) magnitude[l] = 0x7FFFFFFFu;
    Lanes lanes[4] = {};
    std::size_t k = 0;
    for (; k + 4 * kWidth <= count; k += 4 * kWidth) {
        for (std::size_t v = 0; v < 4; ++v) {
            Bits bits;
            std::memcpy(&bits, in + k + v * kWidth, sizeof bits);
            if (out) std::memcpy(out + k + v * kWidth, &bits, sizeof bits);
            const auto m = reinterpret_cast<Lanes>(bits & magnitude);
            lanes[v] = lanes[v] < m ? m : lanes[v];
        }
    }
    // Fold the accumulators into one vector first: the scalar chain that
    // follows is then kWidth long, not 4 × kWidth.
    for (std::size_t v = 1; v < 4; ++v) lanes[0] = lanes[0] < lanes[v] ? lanes[v] : lanes[0];
    float peak = 0.0F;
    for (std::size_t l = 0; l < kWidth; ++l) peak = peak < lanes[0][l] ? lanes[0][l] : peak;
    for (; k < count; ++k) {
        if (out) out[k] = in[k];
        const float m = std::fabs(in[k]);
        peak = peak < m ? m : peak;
    }
    return peak;
}

__attribute__((target("avx2"))) float scanAVX2(const float* in, float* out, std::size_t count) noexcept {
    return scan<Float8, Bits8>(in, out, count);
}

float scanBaseline(const float* in, float* out, std::size_t count) noexcept { return scan<Float4, Bits4>(in, out, count); }

// Decided once, when the program loads, never on the IO thread.
const bool kHasAVX2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// The loops in use: AVX2 where the processor has it, unless a test asks for
// the baseline. Relaxed: it changes only while no IO cycle runs.
std::atomic<bool> useAVX2{kHasAVX2};

inline bool withAVX2() noexcept { return useAVX2.load(std::memory_order_relaxed); }

float peakOf(const float* in, std::size_t count, float* copyTo = nullptr) noexcept {
    return withAVX2() ? scanAVX2(in, copyTo, count) : scanBaseline(in, copyTo, count);
}

// The ramp's gains for positions firstPosition ... firstPosition + count - 1;
// true when one of them is exactly 0 (which must write 0 even for NaN input,
// so plain multiplication will not do). Positions inside the ramp are below
// its duration (10 ms of frames), so they convert to float exactly from 32
// bits, which vectorises (render sends longer ramps elsewhere).
__attribute__((always_inline)) inline bool fillGains(float* gains, const GainRamp& ramp,
                                                                std::int64_t firstPosition,
                                                                std::size_t count) noexcept {
    const std::int64_t left = ramp.duration - firstPosition;
    const std::size_t ramping = left <= 0 ? 0 : std::min(count, static_cast<std::size_t>(left));
    const auto first = static_cast<std::int32_t>(ramping ? firstPosition : 0);
    const float start = ramp.start;
    const float step = ramp.step;
    int zeros = 0;
    for (std::size_t k = 0; k < ramping; ++k) {
        gains[k] = start + step * static_cast<float>(first + static_cast<std::int32_t>(k));
        zeros += gains[k] == 0.0F;
    }
    const bool zero = zeros > 0;
    for (std::size_t k = ramping; k < count; ++k) gains[k] = ramp.target;
    return zero || (ramping < count && ramp.target == 0.0F);
}

// The writers below take the block's gains (null at unity) and whether one
// of them is exactly 0: only then is the per-sample select needed; otherwise
// a plain multiplication, which vectorises, gives the same samples.

// A stereo buffer with a mono source on both channels.
__attribute__((always_inline)) inline void stereoFromMono(float* o, const float* x, std::size_t count,
                                                          const float* gains, bool zero) noexcept {
    if (!gains) {
        for (std::size_t j = 0; j < count; ++j) o[j * 2] = o[j * 2 + 1] = x[j];
    } else if (!zero) {
        for (std::size_t j = 0; j < count; ++j) o[j * 2] = o[j * 2 + 1] = x[j] * gains[j];
    } else {
        for (std::size_t j = 0; j < count; ++j) o[j * 2] = o[j * 2 + 1] = applyGain(x[j], gains[j]);
    }
}

// One output channel (every n-th sample from `o`) from one source column
// (every C-th sample from `x`).
__attribute__((always_inline)) inline void column(float* o, std::size_t n, const float* x, std::size_t channels,
                                                  std::size_t count, const float* gains, bool zero) noexcept {
    if (!gains) {
        for (std::size_t j = 0; j < count; ++j) o[j * n] = x[j * channels];
    } else if (!zero) {
        for (std::size_t j = 0; j < count; ++j) o[j * n] = x[j * channels] * gains[j];
    } else {
        for (std::size_t j = 0; j < count; ++j) o[j * n] = applyGain(x[j * channels], gains[j]);
    }
}

// A stereo buffer from a stereo source under a ramp, in one pass: sample k
// belongs to frame k / 2, whose gain is computed in place. A linear ramp
// that neither starts nor ends at 0 nor crosses it has no zero gain, so a
// plain multiplication gives exactly the select's samples there.
template <class Lanes>
__attribute__((always_inline)) inline void stereoRamp(float* o, const float* x, std::size_t frames,
                                                      const GainRamp& ramp, std::int64_t firstPosition) noexcept {
    const std::int64_t left = ramp.duration - firstPosition;
    const std::size_t ramping = left <= 0 ? 0 : std::min(frames, static_cast<std::size_t>(left));
    if (ramping > 0) {
        const auto first = static_cast<std::int32_t>(firstPosition);
        const float start = ramp.start;
        const float step = ramp.step;
        const float a = start + step * static_cast<float>(first);
        const float b = start + step * static_cast<float>(first + static_cast<std::int32_t>(ramping) - 1);
        std::size_t k = 0;
        if ((a > 0 && b > 0) || (a < 0 && b < 0)) {
            // Vector lanes hold consecutive samples, two per frame; the frame
            // positions are whole numbers far below 2^24, so counting them in
            // floats is exact and the gains equal start + step * position.
            constexpr std::size_t kWidth = sizeof(Lanes) / sizeof(float);
            Lanes position;
            for (std::size_t l = 0; l < kWidth; ++l) position[l] = static_cast<float>(first + static_cast<std::int32_t>(l / 2));
            const float advance = static_cast<float>(kWidth / 2);
            for (; k + kWidth <= ramping * 2; k += kWidth) {
                Lanes samples;
                std::memcpy(&samples, x + k, sizeof samples);
                const Lanes gains = start + step * position;
                const Lanes scaled = samples * gains;
                std::memcpy(o + k, &scaled, sizeof scaled);
                position += advance;
            }
        }
        for (; k < ramping * 2; ++k) {
            o[k] = applyGain(x[k], start + step * static_cast<float>(first + static_cast<std::int32_t>(k >> 1)));
        }
    }
    const float target = ramp.target;
    const std::size_t from = ramping * 2;
    const std::size_t to = frames * 2;
    if (target == 0.0F) {
        std::memset(o + from, 0, (to - from) * sizeof(float));
    } else {
        for (std::size_t k = from; k < to; ++k) o[k] = x[k] * target;
    }
}

// One output buffer of n channels, frames [0, frames), channel i fed by
// source column source[i] of the C-channel input (kSilent for silence).
template <class Lanes>
__attribute__((always_inline)) inline void renderTableImpl(float* out, std::size_t n, const float* in,
                                                         std::size_t channels, const long* source,
                                                         std::size_t frames, const GainRamp& ramp,
                                                         bool unity) noexcept {
    const bool stereo = n == 2 && channels == 2 && source[0] == 0 && source[1] == 1;
    const bool mono = n == 2 && channels == 1 && source[0] == 0 && source[1] == 0;
    if (stereo && !unity) {
        stereoRamp<Lanes>(out, in, frames, ramp, ramp.elapsed + 1);
        return;
    }
    float gains[kBlock];
    for (std::size_t base = 0; base < frames; base += kBlock) {
        const std::size_t count = std::min(kBlock, frames - base);
        const float* g = nullptr;
        bool zero = false;
        if (!unity) {
            zero = fillGains(gains, ramp, ramp.elapsed + static_cast<std::int64_t>(base) + 1, count);
            g = gains;
        }
        float* o = out + base * n;
        const float* x = in + base * channels;
        if (mono) {
            stereoFromMono(o, x, count, g, zero);
        } else {
            std::memset(o, 0, count * n * sizeof(float));
            for (std::size_t i = 0; i < n; ++i) {
                if (source[i] != kSilent) column(o + i, n, x + source[i], channels, count, g, zero);
            }
        }
    }
}

// The table walk built twice, for AVX2 and for the baseline, chosen with
// the flag decided at load time. (Compiler-made clones would be chosen by
// resolvers that run before the sanitizers' runtimes exist.)
__attribute__((target("avx2"))) void renderTableAVX2(float* out, std::size_t n, const float* in,
                                                     std::size_t channels, const long* source, std::size_t frames,
                                                     const GainRamp& ramp, bool unity) noexcept {
    renderTableImpl<Float8>(out, n, in, channels, source, frames, ramp, unity);
}

void renderTableBaseline(float* out, std::size_t n, const float* in, std::size_t channels, const long* source,
                         std::size_t frames, const GainRamp& ramp, bool unity) noexcept {
    renderTableImpl<Float4>(out, n, in, channels, source, frames, ramp, unity);
}

void renderTable(float* out, std::size_t n, const float* in, std::size_t channels, const long* source,
                 std::size_t frames, const GainRamp& ramp, bool unity) noexcept {
    if (withAVX2()) {
        renderTableAVX2(out, n, in, channels, source, frames, ramp, unity);
    } else {
        renderTableBaseline(out, n, in, channels, source, frames, ramp, unity);
    }
}

// The same for buffers too wide for the table: channel by channel.
void renderWide(float* out, std::size_t n, std::size_t offset, const float* in, std::size_t channels,
                const std::vector<int>* map, long limit, std::size_t frames, const GainRamp& ramp,
                bool unity) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = offset + i;
        long s = static_cast<long>(k);
        if (map) s = k < map->size() ? (*map)[k] : limit;
        if (s < 0 || s >= limit) {
            for (std::size_t j = 0; j < frames; ++j) out[j * n + i] = 0.0F;
            continue;
        }
        const float* column = in + std::min(static_cast<std::size_t>(s), channels - 1);
        for (std::size_t j = 0; j < frames; ++j) {
            const float sample = column[j * channels];
            out[j * n + i] =
                unity ? sample : applyGain(sample, ramp.gainAt(ramp.elapsed + static_cast<std::int64_t>(j) + 1));
        }
    }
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
    // The peak is taken in the first full-length plain copy when there is
    // one, else in a pass of its own at the end.
    std::optional<float> peak;
    if (!outputs) return {peakOf(in, inFrames * channels), static_cast<std::int64_t>(inFrames)};

    const long limit = channels < 2 ? 2 : static_cast<long>(channels);
    const bool unity = gain.target == 1.0F && gain.isComplete();
    const bool tableRamp = unity || gain.duration <= kMaxTableRamp;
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

        if (n <= kMaxTableChannels && tableRamp) {
            // Channel i of this buffer is channel offset + i of the route
            // device; its source column, or silence.
            long table[kMaxTableChannels];
            bool identity = n == channels;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t k = offset + i;
                long s = static_cast<long>(k);
                if (outputChannels) s = k < outputChannels->size() ? (*outputChannels)[k] : limit;
                table[i] = (s < 0 || s >= limit) ? kSilent : std::min(s, static_cast<long>(channels) - 1);
                identity = identity && s == static_cast<long>(i);
            }
            if (identity && unity) {
                // The common case: the tap's layout is the buffer's, at full level.
                if (!peak && copied == inFrames) {
                    peak = peakOf(in, copied * n, out);
                } else {
                    std::memcpy(out, in, copied * n * sizeof(float));
                }
            } else {
                renderTable(out, n, in, channels, table, copied, gain, unity);
            }
        } else {
            renderWide(out, n, offset, in, channels, outputChannels, limit, copied, gain, unity);
        }
        if (outFrames > copied) std::memset(out + copied * n, 0, (outFrames - copied) * n * sizeof(float));
        offset += n;
    }
    if (!peak) peak = peakOf(in, inFrames * channels);
    return {*peak, static_cast<std::int64_t>(inFrames)};
}

bool processorHasAVX2() noexcept { return kHasAVX2; }

void useAVX2ForTesting(bool use) noexcept { useAVX2.store(use && kHasAVX2, std::memory_order_relaxed); }

}  // namespace TapCopy
