/*
 * Compares the render path with known results, first on small cycles worked out by hand and then
 * on large numbers of random ones. The hand-worked tests use Cycle, which owns both buffer lists.
 * In the random tests randomBuffer and outputBuffer fill plain Buffers, BufferList presents them
 * in Core Audio's layout, and the same cycle goes through TapCopy::render or RouteRenderCallback
 * and through a simple reference, renderPlainly or PlainCallback. BothLoops repeats this for the
 * baseline and the AVX2 loops by a switch that is global to the process, and FailureLog keeps the
 * report short. A change to the rendering rules has to be made in the references too, or these
 * tests fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include "VantrelAudio/AtomicGain.h"
#include "VantrelAudio/GainRamp.h"
#include "VantrelAudio/Meter.h"
#include "VantrelAudio/RouteRenderCallback.h"
#include "VantrelAudio/TapCopy.h"

namespace {

// Buffers for one IO cycle: an input list whose last buffer is the tap, and
// output buffers of the given channel counts.
class Cycle {
public:
    // The lists hold raw pointers into tap_ and out_, so neither may be resized after
    // construction, and a copied Cycle would still point at the buffers of the first. Output is
    // sized as channels times frames: 6 channels of 64 frames make 384 floats.
    Cycle(std::vector<UInt32> outputChannels, std::size_t outFrames, UInt32 tapChannels, std::vector<float> tap)
        : tap_(std::move(tap)) {
        // The input list has room for a single buffer, which is therefore also the last one, where
        // the tap is looked for.
        inputs_.mNumberBuffers = 1;
        inputs_.mBuffers[0] = {tapChannels, static_cast<UInt32>(tap_.size() * sizeof(float)), tap_.data()};
        outputHeader_.resize(AudioBufferListSize(static_cast<UInt32>(outputChannels.size())));
        out_.resize(outputChannels.size());
        auto* list = outputs();
        list->mNumberBuffers = static_cast<UInt32>(outputChannels.size());
        for (std::size_t b = 0; b < outputChannels.size(); ++b) {
            out_[b].assign(outputChannels[b] * outFrames, 12345.0F);  // garbage that must be overwritten
            list->mBuffers[b] = {outputChannels[b], static_cast<UInt32>(out_[b].size() * sizeof(float)), out_[b].data()};
        }
    }
    const AudioBufferList* inputs() const { return &inputs_; }
    AudioBufferList* outputs() { return reinterpret_cast<AudioBufferList*>(outputHeader_.data()); }
    // Samples are interleaved, so frame 3, channel 1 of a stereo buffer is element 3 * 2 + 1 = 7.
    // Indices are not checked.
    float out(std::size_t buffer, std::size_t frame, std::size_t channel) const {
        const auto n = outputs_channels(buffer);
        return out_[buffer][frame * n + channel];
    }
    std::size_t outputs_channels(std::size_t buffer) const {
        return reinterpret_cast<const AudioBufferList*>(outputHeader_.data())->mBuffers[buffer].mNumberChannels;
    }

private:
    std::vector<float> tap_;
    AudioBufferList inputs_{};
    // An AudioBufferList has a variable length, so its bytes live in a vector whose element type
    // gives them enough alignment for the cast in outputs().
    std::vector<std::max_align_t> outputHeader_;
    std::vector<std::vector<float>> out_;
};

std::vector<float> stereoRamp(std::size_t frames) {
    std::vector<float> samples(frames * 2);
    for (std::size_t j = 0; j < frames; ++j) {
        samples[j * 2] = 0.001F * static_cast<float>(j + 1);
        samples[j * 2 + 1] = -0.002F * static_cast<float>(j + 1);
    }
    return samples;
}

}  // namespace

TEST(Cells, MeterKeepsTheLargestPeakAndReadingResets) {
    Meter meter;
    // The C function takes the peak as the bit pattern of the float, hence the bit_cast.
    vantrel_meter_record(meter.storage(), std::bit_cast<std::uint32_t>(0.8F), 512);
    vantrel_meter_record(meter.storage(), std::bit_cast<std::uint32_t>(0.3F), 512);
    // The peak is the larger of the two, 0.8, while frames add up to 512 + 512 = 1024 over two
    // callbacks.
    EXPECT_EQ(meter.read(), (Meter::Reading{0.8F, 1024, 2}));
    EXPECT_EQ(meter.read(), (Meter::Reading{0.0F, 0, 0}));
}

TEST(Cells, PeakInDecibels) {
    EXPECT_EQ((Meter::Reading{0.0F, 0, 0}).peakDBFS(), -std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ((Meter::Reading{1.0F, 0, 0}).peakDBFS(), 0.0);
    // 20 · log10(0.5) is about -6.0206; silence, tested above, has to come out as minus infinity
    // and not as an error value.
    EXPECT_NEAR((Meter::Reading{0.5F, 0, 0}).peakDBFS(), -6.0206, 1e-4);
}

TEST(Cells, GainIsSanitisedAndUnityReported) {
    // Values outside 0 to 1 are clamped to the nearer end, and NaN, which has no nearer end,
    // becomes 1.0.
    const std::vector<std::pair<float, float>> cases{
        {1.7F, 1.0F}, {-0.2F, 0.0F}, {std::nanf(""), 1.0F},
        {std::numeric_limits<float>::infinity(), 1.0F}, {0.25F, 0.25F}, {1.0F, 1.0F}};
    for (const auto& [given, stored] : cases) {
        AtomicGain gain(given);
        EXPECT_EQ(gain.load(), stored) << given;
        // Storing 0.5 in between shows that a bad value is replaced and not merely ignored: after
        // NaN the cell must hold 1.0, not the 0.5 from before.
        gain.store(0.5F);
        gain.store(given);
        EXPECT_EQ(gain.load(), stored) << given;
    }
    AtomicGain gain(1.0F);
    // The flag says what the render side last reported, not what is stored, so it starts false
    // even with a gain of 1.0.
    EXPECT_FALSE(gain.renderedUnity());
    gain.reportUnity(true);
    EXPECT_TRUE(gain.renderedUnity());
}

TEST(GainRamp, RetargetMidFadeStartsAFullFadeFromWhereItWas) {
    auto ramp = GainRamp::complete(480, 1.0F);
    ramp.retarget(0.5F);
    // Position 1 is already one step into the fade; the start value itself belongs to position 0.
    EXPECT_FLOAT_EQ(ramp.gainAt(1), 1.0F - 0.5F / 480);
    ramp.advance(240);
    ramp.retarget(1.0F);
    // Halfway from 1.0 to 0.5 the gain is 0.75. The new fade begins there, so there is no jump,
    // and takes the full 480 frames again although the distance is shorter.
    EXPECT_FLOAT_EQ(ramp.start, 0.75F);
    EXPECT_EQ(ramp.elapsed, 0);
    EXPECT_EQ(ramp.duration, 480);
    ramp.retarget(1.0F);  // the same target keeps the fade going
    ramp.advance(479);
    EXPECT_FALSE(ramp.isComplete());
    // Only one frame was left, so advancing by 100 has to stop at the end of the fade.
    ramp.advance(100);
    EXPECT_TRUE(ramp.isComplete());
    // Past the end the target itself is returned, so the result is exactly 1.0 with no rounding
    // left from the steps.
    EXPECT_EQ(ramp.gainAt(ramp.elapsed), 1.0F);
}

TEST(TapCopy, UnityCopiesTheTapToTheFirstTwoChannelsOfEveryDevice) {
    const auto tap = stereoRamp(64);
    // The map runs over the channels of all devices in turn: the stereo device uses entries 0 and
    // 1, the six-channel device entries 2 to 7, which read 0, 1, 2, 3, 4, 5. Sources 2 to 5 do not
    // exist in a stereo tap, so those channels are silent.
    const std::vector<int> map{0, 1, 0, 1, 2, 3, 4, 5};
    Cycle cycle({2, 6}, 64, 2, tap);
    const auto result = TapCopy::render(cycle.inputs(), cycle.outputs(), &map, GainRamp::complete(480, 1.0F));
    EXPECT_EQ(result.frames, 64);
    EXPECT_FLOAT_EQ(result.peak, 0.128F);
    for (std::size_t j = 0; j < 64; ++j) {
        for (std::size_t b = 0; b < 2; ++b) {
            EXPECT_EQ(cycle.out(b, j, 0), tap[j * 2]);
            EXPECT_EQ(cycle.out(b, j, 1), tap[j * 2 + 1]);
        }
        for (std::size_t c = 2; c < 6; ++c) EXPECT_EQ(cycle.out(1, j, c), 0.0F) << "channel " << c;
    }
}

TEST(TapCopy, GainChangeFollowsTheRampSampleForSample) {
    const auto tap = stereoRamp(512);
    Cycle cycle({2}, 512, 2, tap);
    auto ramp = GainRamp::complete(480, 1.0F);
    ramp.retarget(0.5F);
    const auto result = TapCopy::render(cycle.inputs(), cycle.outputs(), nullptr, ramp);
    EXPECT_FLOAT_EQ(result.peak, 1.024F) << "measured before gain";
    EXPECT_EQ(cycle.out(0, 0, 0), tap[0] * (1.0F - 0.5F / 480));
    for (std::size_t j = 0; j < 512; ++j) {
        // Frame j is rendered at position j + 1, so frame 0 has already moved one step and frame
        // 479, at position 480, is the first at exactly 0.5.
        const float g = j + 1 < 480 ? 1.0F + (-0.5F / 480) * static_cast<float>(j + 1) : 0.5F;
        // Stops at the first wrong frame, as a wrong step would otherwise report hundreds of them.
        ASSERT_EQ(cycle.out(0, j, 1), tap[j * 2 + 1] * g) << "frame " << j;
    }
    EXPECT_EQ(cycle.out(0, 479, 0), tap[479 * 2] * 0.5F);
}

TEST(TapCopy, EdgeShapes) {
    // Gain 0 silences even NaN input.
    {
        Cycle cycle({2}, 4, 2, {std::nanf(""), 1, 2, 3, 4, 5, 6, 7});
        // A complete ramp at 0 must write zeros and not multiply, because NaN times 0 is NaN.
        auto ramp = GainRamp::complete(1, 0.0F);
        const auto result = TapCopy::render(cycle.inputs(), cycle.outputs(), nullptr, ramp);
        for (std::size_t j = 0; j < 4; ++j) {
            EXPECT_EQ(cycle.out(0, j, 0), 0.0F);
            EXPECT_EQ(cycle.out(0, j, 1), 0.0F);
        }
        EXPECT_EQ(result.peak, 7.0F) << "a NaN never wins the peak";
    }
    // More output frames than the tap has: the rest is silent.
    {
        Cycle cycle({2}, 8, 2, stereoRamp(4));
        TapCopy::render(cycle.inputs(), cycle.outputs(), nullptr, GainRamp::complete(480, 1.0F));
        // Frame 3 is the last one the tap covers; it must still carry sound, so the silence may
        // start neither early nor late.
        EXPECT_NE(cycle.out(0, 3, 0), 0.0F);
        for (std::size_t j = 4; j < 8; ++j) EXPECT_EQ(cycle.out(0, j, 1), 0.0F);
    }
    // A mono tap feeds both first channels.
    {
        Cycle cycle({2}, 3, 1, {0.1F, 0.2F, 0.3F});
        TapCopy::render(cycle.inputs(), cycle.outputs(), nullptr, GainRamp::complete(480, 1.0F));
        for (std::size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(cycle.out(0, j, 0), 0.1F * static_cast<float>(j + 1));
            EXPECT_EQ(cycle.out(0, j, 1), cycle.out(0, j, 0));
        }
    }
    // Map entries beyond the source or negative, and channels beyond the map, are silent.
    {
        // Channel 0 takes source 1, so frame 1 gives 4. Entry -1 and entry 7 name no source of a
        // stereo tap, and channel 3 has no entry at all.
        const std::vector<int> map{1, -1, 7};
        Cycle cycle({4}, 2, 2, {1, 2, 3, 4});
        TapCopy::render(cycle.inputs(), cycle.outputs(), &map, GainRamp::complete(480, 1.0F));
        EXPECT_EQ(cycle.out(0, 1, 0), 4.0F);
        EXPECT_EQ(cycle.out(0, 1, 1), 0.0F);
        EXPECT_EQ(cycle.out(0, 1, 2), 0.0F);
        EXPECT_EQ(cycle.out(0, 1, 3), 0.0F);
    }
    // No input at all: silence and nothing rendered.
    {
        Cycle cycle({2}, 4, 2, {});
        // The cycle serves only for its garbage-filled outputs here; the list passed as input has
        // no buffers.
        AudioBufferList empty{};
        const auto result = TapCopy::render(&empty, cycle.outputs(), nullptr, GainRamp::complete(480, 1.0F));
        EXPECT_EQ(result.frames, 0);
        EXPECT_EQ(result.peak, 0.0F);
        EXPECT_EQ(cycle.out(0, 2, 1), 0.0F);
    }
}

TEST(RouteRenderCallback, PublishesUnityOnlyOnTransitionsAndMeters) {
    auto gain = std::make_shared<AtomicGain>(1.0F);
    auto meter = std::make_shared<Meter>();
    RouteRenderCallback render(gain, meter, std::nullopt, 480);
    const auto tap = stereoRamp(256);
    const auto cycle = [&] {
        // Fresh buffers for each call: what carries over between cycles is the callback's ramp,
        // the gain cell and the meter.
        Cycle c({2}, 256, 2, tap);
        render(c.inputs(), c.outputs());
    };
    cycle();
    EXPECT_TRUE(gain->renderedUnity()) << "a complete ramp at 1.0 reports at once";
    // After 256 of 480 frames this fade has reached 1 - 0.5 * 256 / 480, about 0.733, and the next
    // one starts from there.
    gain->store(0.5F);
    cycle();
    EXPECT_FALSE(gain->renderedUnity());
    gain->store(1.0F);
    cycle();  // a new 480-frame fade starts from where the old one got to
    EXPECT_FALSE(gain->renderedUnity()) << "256 of 480 frames";
    // 256 + 256 frames exceed the 480 of the fade, so unity is reported in this cycle.
    cycle();
    EXPECT_TRUE(gain->renderedUnity());
    // Changes the flag behind the callback's back. The ramp stays at unity, so there is no
    // transition and the callback must leave the flag alone.
    gain->reportUnity(false);
    cycle();
    EXPECT_FALSE(gain->renderedUnity()) << "published on transitions only";
    const auto reading = meter->read();
    EXPECT_EQ(reading.callbacks, 5);
    EXPECT_EQ(reading.frames, 5 * 256);
    // The peak is taken before gain, so the fades do not lower it: 256 frames of the ramp end at
    // 0.002 * 256 = 0.512.
    EXPECT_FLOAT_EQ(reading.peak, 0.512F);
}

// ---------------------------------------------------------------------------
// Every variant of the render path against a plain rendering.
//
// The render path picks among a one-pass copy, a vectorised stereo fade, a
// mono-to-stereo writer, per-channel columns in blocks and a channel-by-
// channel walk for wide buffers, each built for AVX2 and for the baseline.
// The tests below render random cycles of every shape those variants serve
// and compare each output sample, the peak and the frame count with a
// rendering written sample by sample from the rules alone.
//
// Samples are compared exactly (NaN matching any NaN, 0 matching -0): each
// output sample is one source sample times one gain, start + step · position
// rounded twice in single precision, and no sum whose order vector lanes
// could change enters it, so a correct path reproduces it bit for bit. A
// tolerance would let through a gain accumulated frame by frame or counted
// from the wrong position of a slow fade.

namespace {

// Keeps sample count and channel count apart, so that a test can describe partial frames, a buffer
// without channels, or one with a size but no pointer.
struct Buffer {
    UInt32 channels = 0;
    std::vector<float> samples;  // interleaved; need not be whole frames
    bool data = true;            // false: the buffer has no data pointer
};

// A rendering of one cycle from the rules alone: sample by sample, no
// blocks, no lanes, no shortcuts for common shapes.
TapCopy::Result renderPlainly(const std::vector<Buffer>* inputs, std::vector<Buffer>* outputs,
                              const std::vector<int>* map, const GainRamp& ramp) {
    // Only the last input buffer counts as the tap. If it is missing or has no data, outputs are
    // cleared whole, including any partial frame, and the result reports no frames, which keeps a
    // ramp from advancing.
    if (!inputs || inputs->empty() || !inputs->back().data) {
        if (outputs) {
            for (auto& buffer : *outputs) {
                if (buffer.data) std::fill(buffer.samples.begin(), buffer.samples.end(), 0.0F);
            }
        }
        return {0.0F, 0};
    }
    const Buffer& tap = inputs->back();
    // A tap that gives no channel count is read as mono, which also avoids a division by zero.
    const std::size_t channels = std::max<UInt32>(tap.channels, 1);
    const std::size_t inFrames = tap.samples.size() / channels;

    float peak = 0.0F;
    // Covers whole frames only. With 603 samples in stereo there are 301 frames, and the last
    // sample is neither measured nor played.
    for (std::size_t k = 0; k < inFrames * channels; ++k) {
        const float magnitude = std::fabs(tap.samples[k]);
        if (magnitude > peak) peak = magnitude;  // false for NaN
    }
    const TapCopy::Result result{peak, static_cast<std::int64_t>(inFrames)};
    // The peak and frame count are still reported when there is nowhere to write.
    if (!outputs) return result;

    // A mono tap accepts sources 0 and 1, so that it can feed both sides of a stereo device; the
    // min() further down turns source 1 into channel 0.
    const long limit = channels < 2 ? 2 : static_cast<long>(channels);
    const bool copies = ramp.target == 1.0F && ramp.elapsed == ramp.duration;
    const auto gainAt = [&](std::int64_t position) {
        // Computed from the position each time and never accumulated, so rounding errors do not
        // grow along a fade.
        return position < ramp.duration ? ramp.start + ramp.step * static_cast<float>(position) : ramp.target;
    };
    std::size_t offset = 0;
    for (auto& buffer : *outputs) {
        const std::size_t n = buffer.channels;
        if (n == 0 || !buffer.data) {
            // A skipped buffer still uses up its channels; otherwise every later device would read
            // the map, or the tap, from the wrong place.
            offset += n;
            continue;
        }
        // Samples after the last whole frame are left as they were, which the comparison checks
        // through kUntouched.
        const std::size_t outFrames = buffer.samples.size() / n;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t k = offset + i;
            long s = static_cast<long>(k);
            // A channel beyond the end of the map gets the first value that is out of range and so
            // becomes silent. Without a map, channel k simply plays source k.
            if (map) s = k < map->size() ? (*map)[k] : limit;
            for (std::size_t j = 0; j < outFrames; ++j) {
                float& out = buffer.samples[j * n + i];
                if (j >= inFrames || s < 0 || s >= limit) {
                    out = 0.0F;
                    continue;
                }
                const float x = tap.samples[j * channels + std::min(static_cast<std::size_t>(s), channels - 1)];
                // At settled unity gain the sample is passed on as it is, NaN included.
                if (copies) {
                    out = x;
                    continue;
                }
                // The + 1 makes the first frame of a fade one step away from its start, so a fade
                // of n frames reaches its target at frame n - 1.
                const float g = gainAt(ramp.elapsed + static_cast<std::int64_t>(j) + 1);
                // A gain of exactly 0 has to give silence, but NaN or infinity times 0 is NaN, so
                // zero is written instead of multiplied.
                out = g == 0.0F ? 0.0F : g == 1.0F ? x : x * g;
            }
        }
        offset += n;
    }
    return result;
}

// An AudioBufferList over the test's own buffers.
class BufferList {
public:
    // The list points into the given buffers, so they must outlive it and keep their storage. The
    // header is sized in whole max_align_t units, with one added because the division rounds down,
    // and for at least one buffer even if the list is empty.
    explicit BufferList(std::vector<Buffer>& buffers)
        : header_(AudioBufferListSize(static_cast<UInt32>(std::max<std::size_t>(buffers.size(), 1))) /
                      sizeof(std::max_align_t) +
                  1) {
        list()->mNumberBuffers = static_cast<UInt32>(buffers.size());
        for (std::size_t b = 0; b < buffers.size(); ++b) {
            auto& buffer = buffers[b];
            // The byte size stays even when the pointer is null, so the path has to look at the
            // pointer and cannot rely on a size of 0.
            list()->mBuffers[b] = {buffer.channels, static_cast<UInt32>(buffer.samples.size() * sizeof(float)),
                                   buffer.data ? buffer.samples.data() : nullptr};
        }
    }
    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(header_.data()); }

private:
    std::vector<std::max_align_t> header_;
};

// What a tap carries. Each but the last has one loud sample (±2, above
// everything else finite) where a pass that skips part of the tap would miss it.
enum class Mix {
    plain,       // samples in [-1.5, 1.5]; the loud one in the last frame
    nan,         // with NaN, -0 and subnormals; the loud one first
    infinities,  // with NaN and infinities; the loud one anywhere
    nonFinite,   // nothing but NaN and infinities, so every gain of exactly 0 shows
};

const char* name(Mix mix) {
    switch (mix) {
        case Mix::plain: return "plain samples, loud last";
        case Mix::nan: return "with NaN, -0 and subnormals, loud first";
        case Mix::infinities: return "with NaN and infinities";
        case Mix::nonFinite: return "only NaN and infinities";
    }
    return "?";
}

float randomSample(std::mt19937& rng, Mix mix) {
    // One roll out of 100 decides the kind of sample: 0 and 1 give NaN, 2 gives -NaN, 3 gives -0,
    // 4 gives a subnormal, and only with infinities do 5 and 6 give those. Other rolls fall
    // through to an ordinary value.
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    if (mix == Mix::nonFinite) {
        const float values[] = {kNaN, -kNaN, kInfinity, -kInfinity};
        return values[roll % 4];
    }
    if (mix != Mix::plain) {
        if (roll < 2) return kNaN;
        if (roll < 3) return -kNaN;
        if (roll < 4) return -0.0F;
        // Below the smallest normal float, about 1.18e-38, so flushing subnormals to zero would
        // show.
        if (roll < 5) return 1e-40F;
    }
    if (mix == Mix::infinities && roll == 5) return kInfinity;
    if (mix == Mix::infinities && roll == 6) return -kInfinity;
    return std::uniform_real_distribution<float>(-1.5F, 1.5F)(rng);
}

// Output buffers start with this, so a sample the path should leave alone
// (a buffer it skips, a partial frame at the end) shows if written.
constexpr float kUntouched = 12345.0F;

// Separates a null list from an empty one: no value passes a null pointer, an empty vector passes
// a list with zero buffers.
struct CycleCase {
    std::optional<std::vector<Buffer>> inputs;  // the tap is the last; none: a null list
    std::optional<std::vector<Buffer>> outputs;
    std::optional<std::vector<int>> map;
};

std::string describe(const std::vector<Buffer>& buffers) {
    std::ostringstream text;
    text << "[";
    for (std::size_t b = 0; b < buffers.size(); ++b) {
        const auto& buffer = buffers[b];
        text << (b ? ", " : "") << buffer.channels << "ch×" << buffer.samples.size() << " samples"
             << (buffer.data ? "" : " (no data)");
    }
    return text.str() + "]";
}

std::string describe(const CycleCase& cycle, const GainRamp& ramp) {
    std::ostringstream text;
    text << "inputs " << (cycle.inputs ? describe(*cycle.inputs) : "none") << "; outputs "
         << (cycle.outputs ? describe(*cycle.outputs) : "none") << "; map ";
    if (cycle.map) {
        text << "[";
        for (std::size_t k = 0; k < cycle.map->size(); ++k) text << (k ? " " : "") << (*cycle.map)[k];
        text << "]";
    } else {
        text << "none";
    }
    text << "; ramp {duration " << ramp.duration << ", start " << ramp.start << ", target " << ramp.target
         << ", step " << ramp.step << ", elapsed " << ramp.elapsed << "}";
    return text.str();
}

// NaN never equals itself, so that case is tested apart; == already treats 0 and -0 as equal.
bool sameSample(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Renders `cycle` both ways and compares everything the path produces.
::testing::AssertionResult rendersPlainly(const CycleCase& cycle, const GainRamp& ramp) {
    // The path works on copies, while the reference reads the inputs in `cycle` itself and writes
    // to its own outputs, so neither can affect what the other sees.
    auto inputs = cycle.inputs;
    auto outputs = cycle.outputs;
    auto expectedOutputs = cycle.outputs;
    const std::vector<int>* map = cycle.map ? &*cycle.map : nullptr;

    std::optional<BufferList> inputList;
    std::optional<BufferList> outputList;
    // Built only once the copies are in place, because the lists keep pointers to their samples.
    if (inputs) inputList.emplace(*inputs);
    if (outputs) outputList.emplace(*outputs);
    const auto result = TapCopy::render(inputList ? inputList->list() : nullptr,
                                        outputList ? outputList->list() : nullptr, map, ramp);
    const auto expected = renderPlainly(cycle.inputs ? &*cycle.inputs : nullptr,
                                        expectedOutputs ? &*expectedOutputs : nullptr, map, ramp);

    if (result.frames != expected.frames) {
        return ::testing::AssertionFailure() << "frames " << result.frames << ", expected " << expected.frames;
    }
    if (!sameSample(result.peak, expected.peak)) {
        return ::testing::AssertionFailure() << "peak " << result.peak << ", expected " << expected.peak;
    }
    if (!outputs) return ::testing::AssertionSuccess();
    for (std::size_t b = 0; b < outputs->size(); ++b) {
        const auto& got = (*outputs)[b];
        const auto& want = (*expectedOutputs)[b];
        // Goes over every sample, also in skipped buffers and partial frames, where both sides
        // must still hold kUntouched.
        for (std::size_t k = 0; k < got.samples.size(); ++k) {
            if (sameSample(got.samples[k], want.samples[k])) continue;
            // A buffer with zero channels can differ as well, and must not cause a division by
            // zero in the message.
            const std::size_t n = std::max<UInt32>(got.channels, 1);
            return ::testing::AssertionFailure()
                   << "output buffer " << b << ", frame " << k / n << ", channel " << k % n << ": "
                   << got.samples[k] << ", expected " << want.samples[k];
        }
    }
    return ::testing::AssertionSuccess();
}

Buffer randomBuffer(std::mt19937& rng, Mix mix, UInt32 channels, std::size_t samples) {
    Buffer buffer{channels, std::vector<float>(samples), true};
    for (auto& sample : buffer.samples) sample = randomSample(rng, mix);
    // Only whole frames can hold the loud sample, since the path does not read the rest: 603
    // stereo samples leave 602 candidates.
    const std::size_t whole = samples - samples % std::max<UInt32>(channels, 1);
    if (whole == 0 || mix == Mix::nonFinite) return buffer;
    // Drawn even if one of the next two lines replaces it.
    std::size_t loud = std::uniform_int_distribution<std::size_t>(0, whole - 1)(rng);
    if (mix == Mix::plain) loud = whole - 1;
    if (mix == Mix::nan) loud = 0;
    // Negative at odd positions, so a peak search that forgets the absolute value misses it. In
    // plain stereo the last sample is at an odd position, so the loud one is -2.
    buffer.samples[loud] = loud % 2 ? -2.0F : 2.0F;
    return buffer;
}

Buffer outputBuffer(UInt32 channels, std::size_t samples, bool data = true) {
    return {channels, std::vector<float>(samples, kUntouched), data};
}

// A fade from `from` to `to` over `duration` frames, `elapsed` of them rendered.
GainRamp fade(std::int64_t duration, float from, float to, std::int64_t elapsed) {
    // The duration must not be 0. The step is computed in single precision, since exact comparison
    // depends on both renderings using the same step.
    return {duration, from, to, (to - from) / static_cast<float>(duration), elapsed};
}

// Runs the baseline loops, then the AVX2 loops, and leaves the path as the
// processor would choose it.
class BothLoops {
public:
    // Runs however the test ends, so that a forced choice of loops does not leak into later tests.
    ~BothLoops() { TapCopy::useAVX2ForTesting(TapCopy::processorHasAVX2()); }
    template <class Run>
    void run(Run run) {
        for (const bool avx2 : {false, true}) {
            if (avx2 && !TapCopy::processorHasAVX2()) {
                // Returns from run() only. The baseline pass has finished by then, and its
                // failures have already been handed to the log.
                GTEST_SKIP() << "this processor has no AVX2: only the baseline loops were compared";
            }
            TapCopy::useAVX2ForTesting(avx2);
            // Names the loops in a failure raised while run is executing, for code that does not
            // go through a FailureLog.
            SCOPED_TRACE(avx2 ? "AVX2 loops" : "baseline loops");
            run(avx2);
        }
    }
};

// A failing variant tends to fail in hundreds of cases; the first few say enough.
class FailureLog {
public:
    template <class Describe>
    void add(const ::testing::AssertionResult& result, Describe describe) {
        // The description is a callable, so its text is built only for the failures that are
        // printed and not for the many cases that pass.
        if (result) return;
        if (++failures_ <= 8) ADD_FAILURE() << describe() << "\n  " << result.message();
    }
    ~FailureLog() {
        // The rest is reported on destruction, when the total is known: 20 failures print 8 in
        // full and then "12 more cases differ".
        if (failures_ > 8) ADD_FAILURE() << failures_ - 8 << " more cases differ";
    }

private:
    int failures_ = 0;
};

}  // namespace

TEST(TapCopy, EveryVariantRendersLikeThePlainRendering) {
    // A fixed seed keeps the cases the same from run to run, so a failure can be repeated.
    constexpr std::uint32_t kSeed = 20240917;
    // Shapes: the tap's channels and samples, the output buffers (channels,
    // samples, data), the channel map, and buffers ahead of the tap.
    struct OutputShape {
        UInt32 channels;
        std::size_t samples;
        bool data = true;
    };
    struct Shape {
        const char* name;
        UInt32 tapChannels;
        std::size_t tapSamples;
        std::vector<OutputShape> outputs;
        std::optional<std::vector<int>> map;
        std::size_t buffersBeforeTap = 0;
    };
    // In the shape with skipped buffers, the one without data takes channels 0 and 1 and the one
    // with no channels takes none, so the stereo buffer plays 2 and 3 and the last one 4, 5 and 6,
    // of which 6 is silent. In the shape with partial frames the tap has 301 frames and one sample
    // over, the device 290 frames and two samples that must stay untouched.
    const Shape shapes[] = {
        {"stereo tap, stereo device", 2, 512 * 2, {{2, 512 * 2}}, {}},
        {"stereo tap, device with more frames", 2, 300 * 2, {{2, 337 * 2}}, {}},
        {"stereo tap, device with fewer frames", 2, 700 * 2, {{2, 411 * 2}}, {}},
        {"mono tap, stereo device", 1, 700, {{2, 700 * 2}}, {}},
        {"mono tap, mono device", 1, 513, {{1, 513}}, {}},
        {"mono tap, six channels with more frames", 1, 300, {{6, 320 * 6}}, {}},
        {"stereo tap, two devices by map", 2, 512 * 2, {{2, 512 * 2}, {6, 512 * 6}}, {{{0, 1, 0, 1, 2, 3, 4, 5}}}},
        {"six-channel tap, stereo device", 6, 600 * 6, {{2, 600 * 2}}, {}},
        {"six-channel tap, eight channels", 6, 300 * 6, {{8, 300 * 8}}, {}},
        {"stereo tap, 70-channel device", 2, 300 * 2, {{70, 310 * 70}}, {}},
        {"stereo tap, 70-channel device by map", 2, 300 * 2, {{70, 300 * 70}},
         {{{1, 0, -1, 2, 0, 1, 1}}}},
        {"70-channel tap, 70-channel device", 70, 200 * 70, {{70, 200 * 70}}, {}},
        {"stereo tap, map with negative, too large and missing entries", 2, 400 * 2, {{4, 400 * 4}},
         {{{1, -1, 7}}}},
        {"stereo tap, swapped channels", 2, 512 * 2, {{2, 512 * 2}}, {{{1, 0}}}},
        {"stereo tap, two mono devices by map", 2, 256 * 2, {{1, 256}, {1, 256}}, {{{1, 0}}}},
        {"six-channel tap, skipped buffers move the offset", 6, 300 * 6,
         {{2, 300 * 2, false}, {0, 40}, {2, 300 * 2}, {3, 300 * 3}}, {}},
        {"stereo tap after two other input buffers", 2, 300 * 2, {{2, 300 * 2}}, {}, 2},
        {"partial frames in the tap and the device", 2, 301 * 2 + 1, {{3, 290 * 3 + 2}}, {}},
        {"tap with no channel count", 0, 300, {{2, 300 * 2}}, {}},
        {"tap shorter than a frame", 2, 1, {{2, 64 * 2}}, {}},
    };
    struct Ramp {
        const char* name;
        GainRamp ramp;
    };
    // The fourth ramp has 479 of 480 frames behind it, so its first frame already has gain 1.0
    // although it is not complete. The ramps through zero put position 16 at frame 11 (4 + 11 + 1)
    // or at frame 0 (15 + 0 + 1), where 0.5 - 16 * 0.03125 is exactly 0.
    const Ramp ramps[] = {
        {"complete at 1.0", GainRamp::complete(480, 1.0F)},
        {"complete at 0", GainRamp::complete(480, 0.0F)},
        {"complete at 0.3", GainRamp::complete(441, 0.3F)},
        {"at 1.0 from the first frame, not yet complete", fade(480, 0.5F, 1.0F, 479)},
        {"fading down from its start", fade(480, 1.0F, 0.5F, 0)},
        {"ending mid-cycle", fade(441, 0.2F, 0.9F, 300)},
        {"fading up from silence", fade(480, 0.0F, 1.0F, 0)},
        {"fading to silence, ending mid-cycle", fade(480, 0.8F, 0.0F, 400)},
        {"outlasting the cycle", fade(5000, 0.1F, 0.7F, 1000)},
        {"one frame long", fade(1, 0.25F, 0.75F, 0)},
        // Not fades the program makes: they reach exactly 0 at position 16
        // (mid-cycle, or at the first frame) and go negative, which the
        // path's checks for zero gains and for a change of sign must handle.
        {"crossing zero mid-cycle", GainRamp{64, 0.5F, -0.5F, -0.03125F, 4}},
        {"at exactly zero on the first frame", GainRamp{64, 0.5F, -0.5F, -0.03125F, 15}},
        {"rising from exactly zero on the first frame", GainRamp{64, -0.5F, 0.5F, 0.03125F, 15}},
        // A device that reports an absurd sample rate gets a fade this long;
        // its positions no longer fit a float's mantissa, or 32 bits.
        {"longer than 2^24 frames", fade(std::int64_t{1} << 26, 1.0F, 0.5F, (std::int64_t{1} << 25) + 3)},
        {"longer than 2^31 frames", fade(3'000'000'000, 1.0F, 0.5F, 2'500'000'000)},
    };
    const Mix mixes[] = {Mix::plain, Mix::nan, Mix::infinities, Mix::nonFinite};

    FailureLog log;
    BothLoops loops;
    loops.run([&](bool avx2) {
        // Starts again for each set of loops, so both render the same cases under the same seed
        // numbers.
        std::uint32_t seed = kSeed;
        for (const auto& shape : shapes) {
            for (const auto& ramp : ramps) {
                for (const auto mix : mixes) {
                    // Each case has a generator of its own, so the seed in a message is enough to
                    // rebuild that case without those before it.
                    std::mt19937 rng(++seed);
                    CycleCase cycle;
                    cycle.inputs.emplace();
                    for (std::size_t b = 0; b < shape.buffersBeforeTap; ++b) {
                        // These buffers hold loud samples, NaN and infinities, so taking one of
                        // them for the tap, or adding them to the peak, gives a different result.
                        cycle.inputs->push_back(randomBuffer(rng, Mix::infinities, 2, 300 * 2));
                    }
                    cycle.inputs->push_back(randomBuffer(rng, mix, shape.tapChannels, shape.tapSamples));
                    cycle.outputs.emplace();
                    for (const auto& out : shape.outputs) {
                        cycle.outputs->push_back(outputBuffer(out.channels, out.samples, out.data));
                    }
                    cycle.map = shape.map;
                    log.add(rendersPlainly(cycle, ramp.ramp), [&] {
                        return std::string(shape.name) + ", ramp " + ramp.name + ", " + name(mix) + ", seed " +
                               std::to_string(seed) + (avx2 ? ", AVX2" : ", baseline") + "\n  " +
                               describe(cycle, ramp.ramp);
                    });
                }
            }
        }

        // Cycles that carry no tap or want no output.
        std::mt19937 rng(kSeed);
        const auto stereoOut = [] { return std::vector<Buffer>{outputBuffer(2, 64 * 2), outputBuffer(6, 64 * 6)}; };
        // The samples and size are there but the pointer will be null. Placed after a good buffer,
        // it checks that the path gives silence and does not fall back to the earlier one.
        auto tapWithoutData = randomBuffer(rng, Mix::plain, 2, 64 * 2);
        tapWithoutData.data = false;
        // No comparison with NaN is true, so the peak of this tap must stay at 0 while its frames
        // still count.
        const Buffer nanOnly{2, std::vector<float>(64 * 2, -std::numeric_limits<float>::quiet_NaN()), true};
        const std::pair<const char*, CycleCase> degenerate[] = {
            {"no input list", {std::nullopt, stereoOut(), std::nullopt}},
            {"empty input list", {std::vector<Buffer>{}, stereoOut(), std::nullopt}},
            {"tap without data after a buffer with data",
             {std::vector<Buffer>{randomBuffer(rng, Mix::plain, 2, 64 * 2), tapWithoutData}, stereoOut(),
              std::nullopt}},
            {"no output list", {std::vector<Buffer>{randomBuffer(rng, Mix::infinities, 2, 64 * 2)}, std::nullopt,
                                std::nullopt}},
            {"no output list, NaN without infinities",
             {std::vector<Buffer>{randomBuffer(rng, Mix::nan, 6, 300 * 6)}, std::nullopt, std::nullopt}},
            {"a tap of NaN alone", {std::vector<Buffer>{nanOnly}, stereoOut(), std::nullopt}},
        };
        for (const auto& [what, cycle] : degenerate) {
            // One ramp that copies and one that fades, since the early exits have to hold in front
            // of either kind of loop.
            for (const auto& ramp : {GainRamp::complete(480, 1.0F), fade(480, 1.0F, 0.5F, 0)}) {
                log.add(rendersPlainly(cycle, ramp), [&] {
                    return std::string(what) + (avx2 ? ", AVX2" : ", baseline") + "\n  " + describe(cycle, ramp);
                });
            }
        }

        // Random shapes, maps and ramps, for what the table does not think of.
        for (std::uint32_t s = 1; s <= 300; ++s) {
            // The added 100000 keeps these seeds clear of the table's, which count up from kSeed
            // by one for each case.
            std::mt19937 random(kSeed + 100000 + s);
            // Picks one of its arguments with equal chance, so a value written twice is twice as
            // likely. All arguments are evaluated first, so a random draw among them is made even
            // if it is not chosen.
            const auto pick = [&](auto... values) {
                const std::vector<std::common_type_t<decltype(values)...>> choices{values...};
                return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
            };
            const auto between = [&](long low, long high) {
                return std::uniform_int_distribution<long>(low, high)(random);
            };
            const auto mix = pick(Mix::plain, Mix::nan, Mix::infinities, Mix::nonFinite);
            const UInt32 tapChannels = pick(0u, 1u, 2u, 2u, 3u, 6u, 66u);
            const auto inFrames = static_cast<std::size_t>(between(1, 900));
            CycleCase cycle;
            cycle.inputs.emplace();
            if (between(0, 3) == 0) cycle.inputs->push_back(randomBuffer(random, Mix::infinities, 2, 128));
            // Half of the taps are whole frames; the others get up to five extra samples, which
            // may form a partial frame.
            cycle.inputs->push_back(randomBuffer(random, mix, tapChannels,
                                                 inFrames * std::max<UInt32>(tapChannels, 1) +
                                                     static_cast<std::size_t>(between(0, 1) ? 0 : between(0, 5))));
            cycle.outputs.emplace();
            std::size_t deviceChannels = 0;
            for (long b = between(1, 3); b > 0; --b) {
                const UInt32 n = pick(0u, 1u, 2u, 2u, 2u, 3u, 6u, 8u, 65u);
                // In about two cases of three the device has as many frames as the tap, which is
                // where loops without a silent tail apply.
                const auto outFrames = static_cast<std::size_t>(
                    pick(long(inFrames), long(inFrames), between(1, 1000)));
                // At least one sample even with zero channels, so that such a buffer has something
                // to be overwritten by mistake. About one buffer in ten has no data pointer.
                cycle.outputs->push_back(outputBuffer(n, std::max<std::size_t>(outFrames * n, 1), between(0, 9) != 0));
                deviceChannels += n;
            }
            if (between(0, 2) != 0) {
                // The same limit as in renderPlainly, so that a mono tap is also asked for source
                // 1.
                const long limit = tapChannels < 2 ? 2 : static_cast<long>(tapChannels);
                cycle.map.emplace();
                // From no entries at all to two more than there are channels, so maps that are too
                // short and too long both occur.
                const auto length = static_cast<std::size_t>(between(0, static_cast<long>(deviceChannels) + 2));
                for (std::size_t k = 0; k < length; ++k) {
                    // About one entry in six is drawn from -2 to limit + 2 and may name no source;
                    // the others are valid.
                    cycle.map->push_back(static_cast<int>(between(0, 5) == 0 ? between(-2, limit + 2)
                                                                             : between(0, limit - 1)));
                }
            }
            GainRamp ramp;
            const auto level = [&] {
                return pick(0.0F, 1.0F, 0.5F, std::uniform_real_distribution<float>(0, 1)(random));
            };
            const std::int64_t duration = pick(1L, 441L, 480L, 960L, between(1, 3000));
            if (between(0, 3) == 0) {
                ramp = GainRamp::complete(duration, level());
            } else {
                // The elapsed count may equal the duration, which gives a finished fade whose
                // start differs from its target, unlike GainRamp::complete.
                ramp = fade(duration, level(), level(), between(0, duration));
            }
            log.add(rendersPlainly(cycle, ramp), [&] {
                return "random case, seed " + std::to_string(kSeed + 100000 + s) + ", " + name(mix) +
                       (avx2 ? ", AVX2" : ", baseline") + "\n  " + describe(cycle, ramp);
            });
        }
    });
}

namespace {

// The route's render callback from its rules alone: follow the cell with the
// ramp, render plainly, advance, publish unity, and keep the meter's sums.
class PlainCallback {
public:
    // Begins with elapsed equal to the duration, so the first cycle plays at the stored gain
    // without fading in.
    PlainCallback(std::int64_t rampFrames, float gain) : ramp_{rampFrames, gain, gain, 0.0F, rampFrames} {}

    void cycle(float cellGain, const std::vector<Buffer>& inputs, std::vector<Buffer>& outputs,
               const std::vector<int>* map) {
        if (cellGain != ramp_.target) {
            // The gain the last rendered frame had. Starting the new fade here avoids a jump: 256
            // frames into a fade from 1.0 to 0.5 over 480 frames it is about 0.733.
            const float current = ramp_.duration - ramp_.elapsed > 0
                                      ? ramp_.start + ramp_.step * static_cast<float>(ramp_.elapsed)
                                      : ramp_.target;
            ramp_ = {ramp_.duration, current, cellGain, (cellGain - current) / static_cast<float>(ramp_.duration), 0};
        }
        const auto rendered = renderPlainly(&inputs, &outputs, map, ramp_);
        // Limited to what is left, so elapsed never exceeds the duration. A cycle without a tap
        // renders 0 frames and leaves the fade where it was.
        ramp_.elapsed += std::min(ramp_.duration - ramp_.elapsed, rendered.frames);
        // Worked out anew each cycle, while the callback publishes only changes. The two agree as
        // long as nothing else writes the flag, which holds in the test below.
        unity_ = ramp_.elapsed == ramp_.duration && ramp_.target == 1.0F;
        reading_.peak = std::max(reading_.peak, rendered.peak > 0.0F ? rendered.peak : 0.0F);
        reading_.frames += rendered.frames;
        ++reading_.callbacks;
    }
    bool unity() const { return unity_; }
    const GainRamp& ramp() const { return ramp_; }
    // Reading also resets the sums, as Meter::read does, so both meters must be read at the same
    // moments to stay comparable.
    Meter::Reading read() { return std::exchange(reading_, {}); }

private:
    GainRamp ramp_;
    bool unity_ = false;
    Meter::Reading reading_;
};

}  // namespace

TEST(RouteRenderCallback, FollowsThePlainCallbackOverRandomCycles) {
    constexpr std::uint32_t kSeed = 4410;
    struct Route {
        const char* name;
        UInt32 tapChannels;
        std::vector<UInt32> devices;  // channels of each output buffer
        std::optional<std::vector<int>> map;
        std::int64_t rampFrames;
    };
    const Route routes[] = {
        {"stereo tap, stereo device", 2, {2}, {}, 480},
        {"stereo tap, stereo and six-channel devices", 2, {2, 6}, {{{0, 1, 0, 1, 2, 3, 4, 5}}}, 441},
        {"mono tap, stereo device", 1, {2}, {}, 960},
        {"stereo tap, 70-channel device", 2, {70}, {}, 441},
        {"stereo tap, one-frame ramp", 2, {2}, {}, 1},
    };

    FailureLog log;
    BothLoops loops;
    // Each route runs through ten sequences of up to 30 cycles. The callback and its reference
    // live for a whole sequence, so a small error in the ramp's state carries on into later cycles
    // and is noticed there.
    loops.run([&](bool avx2) {
        for (const auto& route : routes) {
            for (std::uint32_t s = 1; s <= 10; ++s) {
                const std::uint32_t seed = kSeed + s;
                std::mt19937 rng(seed);
                // Both ends are included: roll(2) == 0 holds one time in three, and roll(19) != 0
                // fails one time in twenty.
                const auto roll = [&](int high) { return std::uniform_int_distribution<int>(0, high)(rng); };
                const auto level = [&] {
                    const float levels[] = {0.0F, 1.0F, 0.5F, std::uniform_real_distribution<float>(0, 1)(rng)};
                    return levels[roll(3)];
                };
                // Mirrors the gain cell for the reference. The levels lie within 0 to 1, so the
                // cell keeps them unchanged and the two cannot differ through clamping.
                float stored = level();
                auto gain = std::make_shared<AtomicGain>(stored);
                auto meter = std::make_shared<Meter>();
                RouteRenderCallback render(gain, meter, route.map, route.rampFrames);
                PlainCallback plain(route.rampFrames, stored);
                const std::vector<int>* map = route.map ? &*route.map : nullptr;
                for (int c = 0; c < 30; ++c) {
                    // The gain stays put in about two cycles of three, so fades run on across
                    // several cycles and are also cut short by new targets.
                    if (roll(2) == 0) {
                        stored = level();
                        gain->store(stored);
                    }
                    // Mostly 512 frames, otherwise between 1 and 700, so fades also end at odd
                    // places within a cycle.
                    const auto frames = static_cast<std::size_t>(roll(3) ? 512 : 1 + roll(699));
                    const auto mix = static_cast<Mix>(roll(3));
                    std::vector<Buffer> inputs;
                    // Now and then there is no tap. The outputs must be silent, the ramp must
                    // wait, and the meter must count a callback with no frames.
                    if (roll(19) != 0) {
                        inputs.push_back(
                            randomBuffer(rng, mix, route.tapChannels, frames * std::max<UInt32>(route.tapChannels, 1)));
                    }
                    std::vector<Buffer> outputs;
                    const std::size_t outFrames = roll(4) ? frames : frames + static_cast<std::size_t>(roll(64));
                    for (const auto n : route.devices) outputs.push_back(outputBuffer(n, outFrames * n));
                    // Copied while both still hold kUntouched, before either side renders.
                    auto expected = outputs;

                    // A copy, because plain.cycle() changes the ramp before `what` is called to
                    // describe a failure.
                    const GainRamp before = plain.ramp();
                    const auto what = [&] {
                        std::ostringstream text;
                        text << route.name << ", seed " << seed << ", cycle " << c
                             << (avx2 ? ", AVX2" : ", baseline") << ", gain " << stored << ", " << frames
                             << " frames, " << name(mix) << (inputs.empty() ? ", no tap" : "")
                             << ", ramp before {start " << before.start << ", target " << before.target
                             << ", elapsed " << before.elapsed << " of " << before.duration << "}";
                        return text.str();
                    };

                    // These only point at `inputs` and `outputs`, which must not change size until
                    // the comparison is done.
                    BufferList inputList(inputs);
                    BufferList outputList(outputs);
                    render(inputList.list(), outputList.list());
                    plain.cycle(stored, inputs, expected, map);

                    auto result = ::testing::AssertionSuccess();
                    // Checking `result` here ends the outer loop as well, so the message names the
                    // first difference.
                    for (std::size_t b = 0; b < outputs.size() && result; ++b) {
                        for (std::size_t k = 0; k < outputs[b].samples.size(); ++k) {
                            if (sameSample(outputs[b].samples[k], expected[b].samples[k])) continue;
                            result = ::testing::AssertionFailure()
                                     << "output buffer " << b << ", sample " << k << ": " << outputs[b].samples[k]
                                     << ", expected " << expected[b].samples[k];
                            break;
                        }
                    }
                    // Looked at only if the samples agree, since a wrong sample is the more useful
                    // message.
                    if (result && gain->renderedUnity() != plain.unity()) {
                        result = ::testing::AssertionFailure()
                                 << "rendered unity " << gain->renderedUnity() << ", expected " << plain.unity();
                    }
                    // Reading at random cycles lets the sums build up over a varying number of
                    // callbacks. Cycle 29 is the last and always reads, so nothing gathered goes
                    // unchecked.
                    if (result && (roll(3) == 0 || c == 29)) {
                        const auto reading = meter->read();
                        const auto wanted = plain.read();
                        if (!(reading == wanted)) {
                            result = ::testing::AssertionFailure()
                                     << "meter {" << reading.peak << ", " << reading.frames << " frames, "
                                     << reading.callbacks << " callbacks}, expected {" << wanted.peak << ", "
                                     << wanted.frames << ", " << wanted.callbacks << "}";
                        }
                    }
                    if (!result) {
                        log.add(result, what);
                        break;  // the two states have parted; later cycles say nothing new
                    }
                }
            }
        }
    });
}
