/*
 * The tests run an output meter on the simulated Mac and check what it reads, how it is built and
 * how it is taken down. Constructing an AudioOutputMeter makes a process tap, a private device
 * around it and a callback that feeds a Meter; runCycles() drives that callback and the tests then
 * read the Meter. Faults injected into single hardware calls show that a construction that fails
 * half way undoes its earlier steps. The last two tests need no hardware: one hands record() a
 * buffer list built by hand, the other feeds SilenceWatch a list of seconds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "VantrelAudio/AudioOutputMeter.h"
#include "tests/support/ExpectError.h"
#include "tests/support/RouteFixture.h"

namespace {

using sim::Fault;
using sim::HALCall;
using OutputMeterTest = RouteFixture;

}  // namespace

TEST_F(OutputMeterTest, HearsWhatEveryProcessPlaysWithoutMutingIt) {
    AudioOutputMeter meter;
    hw().runCycles(3);
    const auto reading = meter.meter().read();
    EXPECT_NEAR(reading.peak, 0.5F, 1e-3F);
    EXPECT_EQ(reading.callbacks, 3);
    EXPECT_EQ(reading.frames, 3 * 512);
    EXPECT_TRUE(playedSine(speakers(), 0, 1536)) << "the music is still heard where it plays";
    const auto tap = *hw().tapDescription(hw().tapIDs().front());
    EXPECT_EQ(tap.name, "Vantrel Output Meter");
    // An exclusive tap hears the processes it does not list, so exclusive with an empty list means
    // the whole system.
    EXPECT_TRUE(tap.isExclusive && tap.processes.empty() && tap.isPrivate);
    EXPECT_EQ(tap.muteBehavior, CATapDescription::MuteBehavior::unmuted);
    const auto description = *hw().aggregateDescription(hw().aggregateIDs().front());
    EXPECT_TRUE(description.at("uid").string()->starts_with("app.qoval.vantrel.meter."));
    EXPECT_EQ(description.at("tapautostart").number(), 1);
    EXPECT_FALSE(description.contains("subdevices"));
    // Private: no other program lists it, and it is never offered as an output.
    const auto aggregate = meter.aggregateIDForTesting();
    EXPECT_TRUE(std::ranges::none_of(AudioDevice::all(), [&](const AudioDevice& d) { return d.id() == aggregate; }));
    const auto isPrivate = description.find("private");
    ASSERT_NE(isPrivate, description.end());
    EXPECT_EQ(isPrivate->second.number(), 1);
}

TEST_F(OutputMeterTest, NothingPlayingReadsSilenceWhileTheCyclesCount) {
    hw().setProcessSignal(music, sim::Signal::silence());
    AudioOutputMeter meter;
    // The second round shows that read() starts the counts over: running totals would give 4
    // callbacks and 2048 frames there.
    for (int i = 0; i < 2; ++i) {
        hw().runCycles(2);
        const auto reading = meter.meter().read();
        EXPECT_EQ(reading.peak, 0.0F);
        EXPECT_EQ(reading.peakDBFS(), -std::numeric_limits<double>::infinity());
        EXPECT_EQ(reading.callbacks, 2);
        EXPECT_EQ(reading.frames, 1024);
    }
}

TEST_F(OutputMeterTest, AFailedCreationLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        VantrelAudioError error;
    };
    // Each wrong in one way only, so that every test of the format is
    // needed to refuse it.
    const UInt32 packed = kAudioFormatFlagIsPacked;
    const AudioStreamBasicDescription integer16{48000, kAudioFormatLinearPCM, packed, 4, 1, 4, 2, 16, 0};
    // Two channels of 4 bytes make the 8 bytes per frame, as for floats; the missing float flag is
    // what rules it out.
    const AudioStreamBasicDescription integer32{48000, kAudioFormatLinearPCM, packed, 8, 1, 8, 2, 32, 0};
    const AudioStreamBasicDescription notPCM{48000, FourCC("aac "), kAudioFormatFlagIsFloat | packed, 8, 1, 8, 2, 32, 0};
    // An unreadable format ends in this same error, so the -2 injected for it below never reaches
    // the caller.
    const auto unsupported =
        VantrelAudioError::coreAudio("read output meter format", kAudioDeviceUnsupportedFormatError);
    // The last two numbers of a Fault are the status the call fails with and how many times it
    // does so.
    const Case cases[] = {
        {"tap", [&] { hw().inject(Fault{HALCall::createProcessTap, {}, {}, -1, 1}); },
         VantrelAudioError::coreAudio("create output meter tap", -1)},
        {"16-bit samples", [&] { hw().setTapFormat(integer16); }, unsupported},
        {"32-bit integer samples", [&] { hw().setTapFormat(integer32); }, unsupported},
        {"32-bit floats that are not linear PCM", [&] { hw().setTapFormat(notPCM); }, unsupported},
        {"unreadable format", [&] { hw().inject(Fault{HALCall::getPropertyData, {}, kAudioTapPropertyFormat, -2, 1}); },
         unsupported},
        {"device", [&] { hw().inject(Fault{HALCall::createAggregateDevice, {}, {}, -3, 1}); },
         VantrelAudioError::coreAudio("create output meter device", -3)},
        {"callback", [&] { hw().inject(Fault{HALCall::createIOProc, {}, {}, -4, 1}); },
         VantrelAudioError::coreAudio("create output meter callback", -4)},
        {"start", [&] { hw().inject(Fault{HALCall::startDevice, {}, {}, -5, 1}); },
         VantrelAudioError::coreAudio("start output meter", -5)},
    };
    for (const auto& c : cases) {
        c.fault();
        // A constructor that throws gets no destructor call, so what was already made has to be
        // undone on the way out.
        expectError([] { AudioOutputMeter meter; }, c.error, c.name);
        EXPECT_TRUE(hw().tapIDs().empty()) << c.name;
        EXPECT_TRUE(hw().aggregateIDs().empty()) << c.name;
        EXPECT_EQ(hw().ioProcCount(), 0) << c.name;
        hw().clearFaults();
        hw().setTapFormat(std::nullopt);
    }
}

TEST_F(OutputMeterTest, ReleasingItStopsTheBlockBeforeTheDeviceAndTheTapGo) {
    std::vector<std::string> order;
    for (const auto& [call, name] : {std::pair{HALCall::stopDevice, "stop"}, std::pair{HALCall::destroyIOProc, "block"},
                                     std::pair{HALCall::destroyAggregateDevice, "device"},
                                     std::pair{HALCall::destroyProcessTap, "tap"}}) {
        hw().afterCall(call, 0, [&order, name = std::string(name)] { order.push_back(name); });
    }
    {
        // The inner scope destroys the meter before the order is compared.
        AudioOutputMeter meter;
        hw().runCycles(1);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"stop", "block", "device", "tap"}));
    EXPECT_TRUE(hw().tapIDs().empty());
    EXPECT_TRUE(hw().aggregateIDs().empty());
}

TEST(OutputMeterRecord, TakesTheLargestMagnitudeAndTheLongestBuffer) {
    // The four samples are 2 frames of two channels. The peak comes from -0.75 by magnitude, and
    // the NaN must not win or spoil the comparison.
    float stereo[] = {0.25F, -0.75F, std::nanf(""), 0.5F};  // 2 frames
    float mono[] = {0.1F, 0.2F, 0.3F};                       // 3 frames, 0 channels counted as 1
    // AudioBufferList declares a single buffer at its end, so three of them need storage sized by
    // hand.
    std::byte storage[AudioBufferListSize(3)];
    auto* list = reinterpret_cast<AudioBufferList*>(storage);
    list->mNumberBuffers = 3;
    list->mBuffers[0] = AudioBuffer{2, sizeof stereo, stereo};
    list->mBuffers[1] = AudioBuffer{0, sizeof mono, mono};
    // A buffer without data is passed over: its 64 bytes would otherwise count as 8 stereo frames
    // and be read through null.
    list->mBuffers[2] = AudioBuffer{2, 64, nullptr};
    Meter meter;
    AudioOutputMeter::record(meter, list);
    const auto reading = meter.read();
    EXPECT_EQ(reading.peak, 0.75F);
    // The buffers run side by side in one cycle, so the longest counts, not the sum of 2 and 3.
    EXPECT_EQ(reading.frames, 3);
    EXPECT_EQ(reading.callbacks, 1);
}

TEST(SilenceWatch, ReportsOnceOnTheThresholdthSilentSecond) {
    struct Call {
        float peak;
        bool playing;
        bool expected;
    };
    const float nan = std::nanf("");
    // Counted from 0, calls 2, 7 and 13 report. The NaN of call 10 breaks the stretch begun at
    // call 9: taken as silence it would bring the report forward to call 11, and merely skipped,
    // to call 12.
    const std::vector<Call> calls{
        {0, true, false}, {0, true, false}, {0, true, true}, {0, true, false},           // once per stretch
        {0.1F, true, false}, {0, true, false}, {0, true, false}, {0, true, true},        // sound restarts it
        {0, false, false}, {0, true, false}, {nan, true, false}, {0, true, false},       // so do not playing and NaN
        {0, true, false}, {0, true, true},
    };
    SilenceWatch watch(3);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(watch.feed(calls[i].peak, calls[i].playing), calls[i].expected) << "call " << i;
    }
}
