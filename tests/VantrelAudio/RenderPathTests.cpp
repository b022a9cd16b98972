#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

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
    Cycle(std::vector<UInt32> outputChannels, std::size_t outFrames, UInt32 tapChannels, std::vector<float> tap)
        : tap_(std::move(tap)) {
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
    vantrel_meter_record(meter.storage(), std::bit_cast<std::uint32_t>(0.8F), 512);
    vantrel_meter_record(meter.storage(), std::bit_cast<std::uint32_t>(0.3F), 512);
    EXPECT_EQ(meter.read(), (Meter::Reading{0.8F, 1024, 2}));
    EXPECT_EQ(meter.read(), (Meter::Reading{0.0F, 0, 0}));
}

TEST(Cells, PeakInDecibels) {
    EXPECT_EQ((Meter::Reading{0.0F, 0, 0}).peakDBFS(), -std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ((Meter::Reading{1.0F, 0, 0}).peakDBFS(), 0.0);
    EXPECT_NEAR((Meter::Reading{0.5F, 0, 0}).peakDBFS(), -6.0206, 1e-4);
}

TEST(Cells, GainIsSanitisedAndUnityReported) {
    const std::vector<std::pair<float, float>> cases{
        {1.7F, 1.0F}, {-0.2F, 0.0F}, {std::nanf(""), 1.0F},
        {std::numeric_limits<float>::infinity(), 1.0F}, {0.25F, 0.25F}, {1.0F, 1.0F}};
    for (const auto& [given, stored] : cases) {
        AtomicGain gain(given);
        EXPECT_EQ(gain.load(), stored) << given;
        gain.store(0.5F);
        gain.store(given);
        EXPECT_EQ(gain.load(), stored) << given;
    }
    AtomicGain gain(1.0F);
    EXPECT_FALSE(gain.renderedUnity());
    gain.reportUnity(true);
    EXPECT_TRUE(gain.renderedUnity());
}

TEST(GainRamp, RetargetMidFadeStartsAFullFadeFromWhereItWas) {
    auto ramp = GainRamp::complete(480, 1.0F);
    ramp.retarget(0.5F);
    EXPECT_FLOAT_EQ(ramp.gainAt(1), 1.0F - 0.5F / 480);
    ramp.advance(240);
    ramp.retarget(1.0F);
    EXPECT_FLOAT_EQ(ramp.start, 0.75F);
    EXPECT_EQ(ramp.elapsed, 0);
    EXPECT_EQ(ramp.duration, 480);
    ramp.retarget(1.0F);  // the same target keeps the fade going
    ramp.advance(479);
    EXPECT_FALSE(ramp.isComplete());
    ramp.advance(100);
    EXPECT_TRUE(ramp.isComplete());
    EXPECT_EQ(ramp.gainAt(ramp.elapsed), 1.0F);
}

TEST(TapCopy, UnityCopiesTheTapToTheFirstTwoChannelsOfEveryDevice) {
    const auto tap = stereoRamp(64);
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
        const float g = j + 1 < 480 ? 1.0F + (-0.5F / 480) * static_cast<float>(j + 1) : 0.5F;
        ASSERT_EQ(cycle.out(0, j, 1), tap[j * 2 + 1] * g) << "frame " << j;
    }
    EXPECT_EQ(cycle.out(0, 479, 0), tap[479 * 2] * 0.5F);
}

TEST(TapCopy, EdgeShapes) {
    // Gain 0 silences even NaN input.
    {
        Cycle cycle({2}, 4, 2, {std::nanf(""), 1, 2, 3, 4, 5, 6, 7});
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
        Cycle c({2}, 256, 2, tap);
        render(c.inputs(), c.outputs());
    };
    cycle();
    EXPECT_TRUE(gain->renderedUnity()) << "a complete ramp at 1.0 reports at once";
    gain->store(0.5F);
    cycle();
    EXPECT_FALSE(gain->renderedUnity());
    gain->store(1.0F);
    cycle();  // a new 480-frame fade starts from where the old one got to
    EXPECT_FALSE(gain->renderedUnity()) << "256 of 480 frames";
    cycle();
    EXPECT_TRUE(gain->renderedUnity());
    gain->reportUnity(false);
    cycle();
    EXPECT_FALSE(gain->renderedUnity()) << "published on transitions only";
    const auto reading = meter->read();
    EXPECT_EQ(reading.callbacks, 5);
    EXPECT_EQ(reading.frames, 5 * 256);
    EXPECT_FLOAT_EQ(reading.peak, 0.512F);
}
