// What the simulated hardware plays: each device on its own clock, aggregates
// on their clock device's, conversions between rates, device taps, and the
// sound files it records.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <set>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SystemLog.h"
#include "tests/support/SimulatedMac.h"
#include "tests/support/TemporaryHome.h"

namespace {

using namespace std::chrono_literals;

/// The frequency of the tone in `frames`, from its rising zero crossings.
double frequencyOf(const std::vector<float>& frames, double rate) {
    // Holds the frame indices where the sound goes from below zero to zero or above. A recording
    // that starts at exactly zero gets no crossing there, because the frame before must be
    // negative.
    std::vector<std::size_t> rising;
    for (std::size_t j = 1; j < frames.size(); ++j) {
        if (frames[j - 1] < 0 && frames[j] >= 0) rising.push_back(j);
    }
    // Fewer than two crossings hold no whole period, so silence or a very short recording gives 0
    // instead of a division by zero.
    if (rising.size() < 2) return 0;
    // N crossings span N - 1 periods. At 48 kHz a 440 Hz tone crosses about every 109.09 frames,
    // so 441 crossings lie 48000 frames apart and give 440 * 48000 / 48000 = 440. Crossings are
    // whole frames, so each end can be off by up to one frame and longer recordings measure more
    // finely.
    return static_cast<double>(rising.size() - 1) * rate / static_cast<double>(rising.back() - rising.front());
}

/// How many times the sound in `frames` jumps: a step between neighbouring
/// frames larger than a tone of `frequency` and `level` can make at `rate`.
int jumpsIn(const std::vector<float>& frames, double frequency, float level, double rate) {
    // A sine's steepest slope is 2 * pi * frequency * level per second. For 440 Hz at level 0.5
    // and 48 kHz that is 0.0288 a frame, and with the 20% margin and the 0.001 for rounding the
    // limit is 0.0356. One frame lost near a zero crossing makes a step of about 0.058 and counts;
    // one lost at a crest, where the tone is nearly flat, can pass unseen.
    const double largest = 2 * std::numbers::pi * frequency / rate * level * 1.2 + 1e-3;
    int jumps = 0;
    for (std::size_t j = 1; j < frames.size(); ++j) {
        if (std::fabs(frames[j] - frames[j - 1]) > largest) ++jumps;
    }
    return jumps;
}

// Skips the first `from` frames. A recording no longer than `from` gives 0, the same as silence,
// so check the length separately where that matters.
float peakOf(const std::vector<float>& frames, std::size_t from = 0) {
    float peak = 0;
    for (std::size_t j = from; j < frames.size(); ++j) peak = std::max(peak, std::fabs(frames[j]));
    return peak;
}

// The device as JSON text for a world. `output` is pasted in as a JSON array of channel counts,
// one for each stream: "[2, 2]" is two stereo streams. The uid doubles as the name and is not
// escaped, so it must hold no quotes or backslashes.
std::string device(const std::string& uid, double rate, int frames, const std::string& output = "[2]") {
    return R"({"uid": ")" + uid + R"(", "name": ")" + uid + R"(", "output": )" + output +
           R"(, "sampleRate": )" + std::to_string(rate) + R"(, "bufferFrameSize": )" + std::to_string(frames) + "}";
}

// A process that plays from the start, as JSON text. Its bundle ID comes from its pid, "p10" for
// 10, so pids must differ within a world for both to be unique.
std::string sine(int pid, double frequency, float level = 0.5F) {
    return R"({"pid": )" + std::to_string(pid) + R"(, "bundleID": "p)" + std::to_string(pid) +
           R"(", "playing": true, "signal": {"kind": "sine", "frequency": )" + std::to_string(frequency) +
           R"(, "level": )" + std::to_string(level) + "}}";
}

struct SoundInfo {
    int rate = 0;
    int channels = 0;
    std::int64_t frames = 0;
    // Only the container, such as SF_FORMAT_WAV or SF_FORMAT_FLAC, without the sample encoding.
    int format = 0;
};

// Gives nullopt when the file is missing or libsndfile cannot read it, so callers assert on the
// result before they look inside.
std::optional<SoundInfo> soundInfo(const std::filesystem::path& path) {
    // libsndfile wants the format field zero when it opens an ordinary file for reading, hence the
    // braces.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return std::nullopt;
    sf_close(file);
    // The mask drops the subtype bits, so a WAV compares equal to SF_FORMAT_WAV whatever its
    // sample encoding.
    return SoundInfo{info.samplerate, info.channels, info.frames, info.format & SF_FORMAT_TYPEMASK};
}

// An aggregate of `members` clocked by the first, with an IO block that
// copies its last input buffer (its tap, when it has one) to every output.
// The taps have drift compensation, the other members when asked.
class Aggregate {
public:
    // Creates the device, then its IO proc, then starts it, so IO is on once the constructor
    // returns. `members` must not be empty, since its first entry is the clock. `hw` is kept by
    // reference and must outlive the object.
    Aggregate(sim::SimulatedAudioHardware& hw, std::vector<std::string> members, std::vector<std::string> taps = {},
              bool driftCompensation = true)
        : hw_(hw), queue_(DispatchQueue::makeSerial("io")) {
        const int drift = driftCompensation ? 1 : 0;
        PropertyList::Array subdevices;
        for (const auto& uid : members) {
            // The clock device has nothing to be corrected against, so its drift flag stays 0
            // whatever the caller asks.
            subdevices.push_back(PropertyList::Dictionary{{"uid", uid}, {"drift", uid == members.front() ? 0 : drift}});
        }
        PropertyList::Array tapList;
        for (const auto& uid : taps) tapList.push_back(PropertyList::Dictionary{{"uid", uid}, {"drift", 1}});
        // The uid comes from the first member, so two aggregates alive at once need different
        // clock devices. The tests that hold two use "out" and "rec", or destroy the first before
        // they build the second.
        const PropertyList description(PropertyList::Dictionary{
            {"uid", "aggregate-" + members.front()}, {"name", "Aggregate"}, {"master", members.front()},
            {"subdevices", subdevices}, {"taps", tapList}, {"private", true}});
        EXPECT_EQ(hw.createAggregateDevice(description, &id_), 0);
        // The block holds `this`, so the object must stay at its address until the destructor has
        // stopped the IO. That is why the tests keep it as a local or behind a unique_ptr.
        const auto block = [this](const AudioTimeStamp* now, const AudioBufferList* input, const AudioTimeStamp*,
                                  AudioBufferList* output, const AudioTimeStamp*) {
            sampleTimes.push_back(now->mSampleTime);
            // Bytes to frames: 2048 bytes of stereo float are 2048 / 4 / 2 = 256 frames. Only the
            // first output buffer is measured, and a cycle without outputs is noted as 0.
            frames.push_back(output->mNumberBuffers > 0 ? output->mBuffers[0].mDataByteSize / sizeof(float) /
                                                              output->mBuffers[0].mNumberChannels
                                                        : 0);
            // An aggregate with no inputs still notes its cycles above, but its outputs stay as
            // they were handed in.
            if (input->mNumberBuffers == 0) return;
            // With several taps only the last is copied; the others are not mixed in.
            const AudioBuffer& tap = input->mBuffers[input->mNumberBuffers - 1];
            const auto* heard = static_cast<const float*>(tap.mData);
            for (UInt32 b = 0; b < output->mNumberBuffers; ++b) {
                auto* out = static_cast<float*>(output->mBuffers[b].mData);
                const UInt32 n = output->mBuffers[b].mNumberChannels;
                // The count comes from the output buffer alone, so the input buffer must hold at
                // least as many frames.
                const std::size_t count = output->mBuffers[b].mDataByteSize / sizeof(float) / n;
                for (std::size_t j = 0; j < count; ++j) {
                    for (UInt32 c = 0; c < n; ++c) {
                        // A stereo input gives its left channel to output 0 and its right to every
                        // later one, so a ten-channel output has right on channels 1 to 9. Any
                        // other input is read as mono: for frame 3 of a stereo output, out[6] and
                        // out[7] both take heard[3].
                        out[j * n + c] = tap.mNumberChannels == 2 ? heard[j * 2 + std::min<UInt32>(c, 1)] : heard[j];
                    }
                }
            }
        };
        EXPECT_EQ(hw.createIOProc(id_, queue_, block, &proc_), 0);
        EXPECT_EQ(hw.startDevice(id_, proc_), 0);
    }
    // Undoes the constructor in reverse: the IO stops before its proc goes, and the proc goes
    // before the device it belongs to. The taps stay, as whoever created them destroys them.
    ~Aggregate() {
        hw_.stopDevice(id_, proc_);
        hw_.destroyIOProc(id_, proc_);
        hw_.destroyAggregateDevice(id_);
    }

    // One entry a cycle, in step with `frames`. The block appends to both on `queue_` and the
    // tests read them without a lock, so read them only after runFor has returned.
    std::vector<Float64> sampleTimes;
    std::vector<std::size_t> frames;

private:
    sim::SimulatedAudioHardware& hw_;
    std::shared_ptr<DispatchQueue> queue_;
    AudioObjectID id_ = 0;
    AudioDeviceIOProcID proc_ = nullptr;
};

}  // namespace

TEST(SimulatedSound, EveryDevicePlaysAtItsOwnRateAndBufferSize) {
    struct Case {
        double rate;
        int frames;
    };
    // The sizes are chosen so that a second is a whole number of buffers in one case only: 96000 /
    // 256 = 375. The other three end in the middle of a buffer.
    for (const auto c : {Case{48000, 512}, Case{44100, 512}, Case{96000, 256}, Case{22050, 100}}) {
        SCOPED_TRACE(c.rate);
        SimulatedMac mac(sim::World::parse(R"({"devices": [)" + device("out", c.rate, c.frames) +
                                           R"(], "defaultOutput": "out", "processes": [)" + sine(10, 440) + "]}"));
        auto& hw = mac.hardware();
        // Set before the clock runs, so the recording holds the second from its first frame, as
        // the exact size below needs.
        hw.setRecordLimit(1 << 20);
        hw.runFor(1s);
        const auto played = hw.played(*hw.deviceWithUID("out"), 0);
        // A second's frames, whole buffers of the device's size.
        const auto cycles = static_cast<std::size_t>(std::ceil(c.rate / c.frames));
        EXPECT_EQ(played.size(), cycles * static_cast<std::size_t>(c.frames));
        // Leaves out the first tenth of a second, 4800 frames at 48 kHz, so that only the steady
        // tone is measured and not its start.
        const std::vector<float> settled(played.begin() + static_cast<long>(c.rate / 10), played.end());
        EXPECT_NEAR(frequencyOf(settled, c.rate), 440, 0.5);
        EXPECT_NEAR(peakOf(settled), 0.5F, 0.01F);
        EXPECT_EQ(jumpsIn(settled, 440, 0.5F, c.rate), 0);
    }
}

TEST(SimulatedSound, ASoundFileOfAnotherRatePlaysAtItsPitch) {
    TemporaryHome home;
    const auto file = home.root() / "tone.wav";
    {
        // A second of a 1 kHz tone at 44.1 kHz, 16-bit mono.
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
        ASSERT_NE(out, nullptr);
        std::vector<float> tone(44100);
        for (std::size_t j = 0; j < tone.size(); ++j) {
            tone[j] = 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(j) / 44100));
        }
        // Counts frames, not samples; the two are equal here because the file is mono. libsndfile
        // turns the floats into 16-bit values.
        sf_writef_float(out, tone.data(), static_cast<sf_count_t>(tone.size()));
        // Closing completes the file's header, so it has to come before the signal is loaded.
        sf_close(out);
    }
    const auto signal = sim::Signal::soundFile(file);
    // The samples are interleaved stereo even though the file is mono, hence the division by 2.
    // The tolerance leaves the converter a frame or two at the ends.
    EXPECT_NEAR(static_cast<double>(signal.samples.size() / 2), 48000, 2) << "a second at 48 kHz";
    std::vector<float> left;
    for (std::size_t j = 0; j < signal.samples.size(); j += 2) left.push_back(signal.samples[j]);
    // Frames taken over without conversion would read as 1000 * 48000 / 44100, about 1088 Hz, far
    // outside the tolerance.
    EXPECT_NEAR(frequencyOf(left, 48000), 1000, 1);
}

TEST(SimulatedSound, AnAggregateRunsOnItsClockDeviceAndEachMemberHearsItAtItsRate) {
    // The three buffer sizes all differ, so the cycle count and size below can only come from the
    // DAC and not from another device.
    SimulatedMac mac(sim::World::parse(R"({"devices": [)" + device("dac", 96000, 256) + "," +
                                       device("phones", 48000, 480) + "," + device("speakers", 48000, 512) +
                                       R"(], "defaultOutput": "speakers", "processes": [)" + sine(10, 440) + "]}"));
    auto& hw = mac.hardware();
    hw.setRecordLimit(1 << 20);
    const auto process = *hw.processWithPID(10);
    auto tap = CATapDescription::stereoMixdownOfProcesses({process});
    // Silences the process at the default output while the tap is being read, so "speakers" should
    // fall silent while the aggregate's members play the tone.
    tap.muteBehavior = CATapDescription::MuteBehavior::mutedWhenTapped;
    // One channel, so the IO block takes its mono branch and copies each tap frame to every output
    // channel.
    tap.isMono = true;
    AudioObjectID tapID = 0;
    ASSERT_EQ(hw.createProcessTap(tap, &tapID), 0);
    auto aggregate = std::make_unique<Aggregate>(hw, std::vector<std::string>{"dac", "phones"},
                                                 std::vector<std::string>{tap.uuid});
    hw.runFor(500ms);

    // The IO block runs every 256 frames of the DAC's 96 kHz.
    ASSERT_EQ(aggregate->frames.size(), 188U);
    EXPECT_EQ(aggregate->frames.front(), 256U);
    // Sample time starts at 0 and moves on by one buffer a cycle, so cycle 100 starts at frame
    // 25600.
    EXPECT_EQ(aggregate->sampleTimes[100], 100 * 256.0);
    for (const auto& [uid, rate] : {std::pair{"dac", 96000.0}, std::pair{"phones", 48000.0}}) {
        SCOPED_TRACE(uid);
        const auto played = hw.played(*hw.deviceWithUID(uid), 0);
        // The tolerance allows for whole buffers: the DAC's 188 cycles make 48128 frames, 128 more
        // than half a second.
        EXPECT_NEAR(static_cast<double>(played.size()), rate / 2, 512);
        const std::vector<float> settled(played.begin() + static_cast<long>(rate / 10), played.end());
        EXPECT_NEAR(frequencyOf(settled, rate), 440, 0.5);
        EXPECT_NEAR(peakOf(settled), 0.5F, 0.01F);
        EXPECT_EQ(jumpsIn(settled, 440, 0.5F, rate), 0);
    }
    // Starts at frame 4096, about 85 ms in, so a moment of sound before the mute takes hold does
    // not count.
    EXPECT_EQ(peakOf(hw.played(*hw.deviceWithUID("speakers"), 0), 4096), 0.0F) << "muted at its own output";

    // Without drift compensation the headphones take the DAC's 96 kHz frames
    // as they come: at half speed, an octave down, and the rest are lost.
    aggregate.reset();
    // Comes after the first aggregate is gone and before the next is built, so the recording read
    // below holds only the run without compensation.
    hw.clearRecordings();
    aggregate = std::make_unique<Aggregate>(hw, std::vector<std::string>{"dac", "phones"},
                                            std::vector<std::string>{tap.uuid}, false);
    hw.runFor(500ms);
    const auto phones = hw.played(*hw.deviceWithUID("phones"), 0);
    const std::vector<float> settled(phones.begin() + 4800, phones.end());
    // Frames made for 96 kHz and played at 48 kHz give 440 * 48000 / 96000 = 220 Hz.
    EXPECT_NEAR(frequencyOf(settled, 48000), 220, 0.5);
    aggregate.reset();
    hw.destroyProcessTap(tapID);
}

TEST(SimulatedSound, ADeviceTapHearsItsStreamWithRoutesAndWithoutTheProcessesItLeavesOut) {
    // "out" has two stereo streams; the system plays to the first. A route
    // plays a third tone to both.
    SimulatedMac mac(sim::World::parse(R"({"devices": [)" + device("out", 48000, 512, "[2, 2]") + "," +
                                       device("rec", 48000, 512) + "," + device("silent", 48000, 512) +
                                       R"(], "defaultOutput": "out", "processes": [)" + sine(10, 440) + "," +
                                       sine(11, 1000) + "," + sine(12, 3000, 0.25F) + "]}"));
    auto& hw = mac.hardware();
    hw.setRecordLimit(1 << 20);
    const auto routed = *hw.processWithPID(12);
    auto routeTap = CATapDescription::stereoMixdownOfProcesses({routed});
    // Without the mute, process 12 would also reach the first stream directly, and its tone there
    // would not prove that the route is heard.
    routeTap.muteBehavior = CATapDescription::MuteBehavior::mutedWhenTapped;
    AudioObjectID routeTapID = 0;
    ASSERT_EQ(hw.createProcessTap(routeTap, &routeTapID), 0);
    // The IO block copies to every output buffer, which is how the 3 kHz tone gets to both of the
    // device's streams. The route runs through all the cases below.
    Aggregate route(hw, {"out"}, {routeTap.uuid});

    struct Case {
        const char* name;
        // Index of the stream on "out", counted from 0.
        UInt32 stream;
        // Pids as the world gives them; the loop looks up the audio object IDs the tap description
        // needs.
        std::vector<SInt32> leftOut;
        std::vector<double> heard;  // tones
        std::vector<double> notHeard;
    };
    const Case cases[] = {
        {"the first stream", 0, {}, {440, 1000, 3000}, {}},
        {"the first stream without one process", 0, {11}, {440, 3000}, {1000}},
        {"the second stream: the route only", 1, {}, {3000}, {440, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AudioObjectID> leftOut;
        for (const auto pid : c.leftOut) leftOut.push_back(*hw.processWithPID(pid));
        const auto tap = CATapDescription::excludingProcesses(leftOut, "out", c.stream);
        AudioObjectID tapID = 0;
        ASSERT_EQ(hw.createProcessTap(tap, &tapID), 0);
        // Drops what the case before recorded, whose tones would otherwise show up in this one.
        hw.clearRecordings();
        {
            // Plays the tap to "rec", a device nothing else plays to, so its recording is the
            // tap's sound alone. The scope stops the IO before the recording is read.
            Aggregate mirror(hw, {"rec"}, {tap.uuid});
            hw.runFor(1s);
        }
        const auto played = hw.played(*hw.deviceWithUID("rec"), 0);
        // Makes sure there is sound to judge, and that skipping 4800 frames below stays within the
        // recording.
        ASSERT_GT(played.size(), 24000U);
        const std::vector<float> settled(played.begin() + 4800, played.end());
        // A tone is there when the recording correlates with it.
        const auto strength = [&](double frequency) {
            double re = 0, im = 0;
            for (std::size_t j = 0; j < settled.size(); ++j) {
                const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(j) / 48000;
                re += settled[j] * std::cos(phase);
                im += settled[j] * std::sin(phase);
            }
            return 2 * std::hypot(re, im) / static_cast<double>(settled.size());
        };
        // The limit lies just under 0.25, the level of the quietest tone in the world.
        for (const auto f : c.heard) EXPECT_GT(strength(f), 0.2) << f << " Hz";
        for (const auto f : c.notHeard) EXPECT_LT(strength(f), 0.01) << f << " Hz";
        hw.destroyProcessTap(tapID);
    }
    hw.destroyProcessTap(routeTapID);
}

TEST(SimulatedSound, RecordsEachDeviceToAFileNamedAfterIt) {
    TemporaryHome home;
    struct Case {
        // Relative to the home folder. A bare folder name records as WAV, and a pattern such as
        // "*.flac" picks the format by its extension.
        const char* target;
        const char* folder;
        // The slash in the name becomes an underscore, as it would otherwise start a folder, and
        // the second device of the same name gets a 2.
        const char* a;
        const char* b;
        const char* c;
        int format;
    };
    const Case cases[] = {
        {"wav", "wav", "Desk_Speakers.wav", "Desk_Speakers 2.wav", "Wall.wav", SF_FORMAT_WAV},
        // FLAC holds eight channels: the ten-channel device is written as WAV.
        {"flac/*.flac", "flac", "Desk_Speakers.flac", "Desk_Speakers 2.flac", "Wall.wav", SF_FORMAT_FLAC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        {
            SimulatedMac mac(sim::World::parse(
                R"({"devices": [{"uid": "a", "name": "Desk/Speakers", "output": [2], "sampleRate": 44100},
                               {"uid": "b", "name": "Desk/Speakers", "output": [1]},
                               {"uid": "c", "name": "Wall", "output": [10], "sampleRate": 96000,
                                "bufferFrameSize": 256}],
                    "defaultOutput": "a", "processes": [)" + sine(10, 440) + "]}"));
            // Set before any time passes, so the files hold every frame from the first and the
            // exact counts below can be met.
            mac.hardware().recordTo(home.root() / c.target);
            mac.hardware().runFor(1s);
        }  // FLAC files are complete once closed
        const auto folder = home.root() / c.folder;
        const auto a = soundInfo(folder / c.a);
        const auto b = soundInfo(folder / c.b);
        const auto wall = soundInfo(folder / c.c);
        // All three must have opened before any is dereferenced.
        ASSERT_TRUE(a && b && wall);
        EXPECT_EQ(a->format, c.format);
        EXPECT_EQ(wall->format, SF_FORMAT_WAV) << "WAV holds many channels";
        EXPECT_EQ(a->rate, 44100);
        EXPECT_EQ(a->channels, 2);
        // The world gives this device no buffer size, and it plays buffers of 512: 44100 / 512 =
        // 86.1, so 87 whole buffers or 44544 frames.
        EXPECT_EQ(a->frames, 87 * 512) << "every frame played in a second";
        EXPECT_EQ(b->channels, 1);
        EXPECT_EQ(wall->rate, 96000);
        EXPECT_EQ(wall->channels, 10);
        // A second is exactly 375 buffers here, so nothing is rounded up.
        EXPECT_EQ(wall->frames, 375 * 256);
    }
}

// Each run writes files of its own: a name an earlier run's file holds gets
// a number, one past the highest there, so the newest run has the highest.
TEST(SimulatedSound, ARecordingNeverReplacesAnEarlierRunsFile) {
    TemporaryHome home;
    const std::string world = R"({"devices": [{"uid": "a", "name": "Desk", "output": [2]},
                                              {"uid": "b", "name": "Desk", "output": [2]}],
                                  "defaultOutput": "a", "processes": [)" + sine(10, 440) + "]}";
    const auto folder = home.root() / "heard";
    // Each call builds a new Mac, so the files on disk are all that one run knows of another. The
    // Mac is destroyed on return, which closes the FLAC files before anything reads them.
    const auto run = [&] {
        SimulatedMac mac(sim::World::parse(world));
        mac.hardware().recordTo(folder / "*.flac");
        mac.hardware().runFor(200ms);
    };
    // A file that cannot be opened gives an empty string, so the first contents are checked for
    // that before they serve as the reference.
    const auto contents = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // A set, because a folder's entries come in no particular order.
    const auto names = [&] {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) found.insert(entry.path().filename());
        return found;
    };
    run();
    EXPECT_EQ(names(), (std::set<std::string>{"Desk.flac", "Desk 2.flac"}));
    const auto first = contents(folder / "Desk.flac");
    ASSERT_FALSE(first.empty());
    run();
    // Two kinds of number: the plain 2 tells apart two devices of one name within a run, and the
    // one in brackets tells apart the runs.
    EXPECT_EQ(names(), (std::set<std::string>{"Desk.flac", "Desk 2.flac", "Desk (2).flac", "Desk 2 (2).flac"}));
    EXPECT_EQ(contents(folder / "Desk.flac"), first) << "the first run's file as it was";
    // Frees the plain name and sets up a gap. The next run must neither take "Desk.flac" again nor
    // fill in 3, but go one past the highest: 7 gives 8. "Desk 2" counts on its own and goes from
    // 2 to 3.
    std::filesystem::remove(folder / "Desk.flac");
    std::ofstream(folder / "Desk (7).flac") << "kept by hand";
    run();
    EXPECT_EQ(names(), (std::set<std::string>{"Desk 2.flac", "Desk (2).flac", "Desk 2 (2).flac", "Desk (7).flac",
                                              "Desk (8).flac", "Desk 2 (3).flac"}));
    EXPECT_EQ(contents(folder / "Desk (7).flac"), "kept by hand");
    const auto newest = soundInfo(folder / "Desk (8).flac");
    ASSERT_TRUE(newest);
    EXPECT_GT(newest->frames, 0);
}

TEST(SimulatedSound, ARecordingStopsAtItsLengthLimitWithOneLine) {
    TemporaryHome home;
    SimulatedMac mac(sim::World::parse(R"({"devices": [)" + device("out", 48000, 512) +
                                       R"(], "defaultOutput": "out", "processes": [)" + sine(10, 440) + "]}"));
    SystemLog::Capture log;
    mac.hardware().recordTo(home.root() / "heard", 2s);
    mac.hardware().runFor(5s);
    // The Mac is still alive here, so the file must have been completed when the limit was reached
    // and not when the hardware is destroyed.
    const auto info = soundInfo(home.root() / "heard" / "out.wav");
    ASSERT_TRUE(info);
    // 2 s * 48000 = 96000 frames, which is 187.5 buffers of 512: the last buffer is cut in the
    // middle to meet the limit exactly.
    EXPECT_EQ(info->frames, 96000);
    // What was written is the tone, whole.
    SF_INFO format{};
    SNDFILE* file = sf_open((home.root() / "heard" / "out.wav").c_str(), SFM_READ, &format);
    ASSERT_NE(file, nullptr);
    // Room for 96000 interleaved stereo frames; sf_readf_float counts in frames, so the buffer
    // must be twice that long.
    std::vector<float> frames(96000 * 2);
    EXPECT_EQ(sf_readf_float(file, frames.data(), 96000), 96000);
    sf_close(file);
    std::vector<float> left;
    for (std::size_t j = 0; j < frames.size(); j += 2) left.push_back(frames[j]);
    EXPECT_NEAR(frequencyOf(left, 48000), 440, 0.5);
    EXPECT_EQ(jumpsIn(left, 440, 0.5F, 48000), 0);
    const std::string line = "[recording] " + (home.root() / "heard" / "out.wav").string() +
                             " reached the length limit of 2 s; out is no longer recorded";
    const auto lines = log.lines();
    // The clock runs three seconds past the limit, so a line written for each later buffer would
    // show up as a higher count.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << lines.size();
}

TEST(SimulatedSound, ATargetThatCannotBeUsedIsSaidAndNothingIsWritten) {
    TemporaryHome home;
    std::ofstream(home.root() / "a-file") << "x";
    SimulatedMac mac(sim::World::parse(R"({"devices": [)" + device("out", 48000, 512) + R"(], "defaultOutput": "out"})"));
    struct Case {
        std::filesystem::path target;
        std::string line;
    };
    const Case cases[] = {
        {home.root() / "a-file", "[recording] Not recording: " + (home.root() / "a-file").string() + " is not a folder"},
        {home.root() / "heard" / "*.mp3", "[recording] Not recording: " + (home.root() / "heard" / "*.mp3").string() +
                                               ": recordings are written as \"*.wav\" or \"*.flac\", not \"*.mp3\""},
        {home.root() / "a-file" / "inside", "[recording] Not recording: cannot write to " +
                                                 (home.root() / "a-file" / "inside").string() + ": Not a directory"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the exact comparison below sees only that case's line.
        SystemLog::Capture log;
        mac.hardware().recordTo(c.target);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.target;
        // A refused target must not count as a recording, or the real-time clock would run for
        // nothing.
        EXPECT_FALSE(mac.hardware().needsRealTimeClockForTesting()) << c.target;
    }
    mac.hardware().runFor(100ms);
    // The refused "*.mp3" target lies in this folder, so even the folder must not have been
    // created.
    EXPECT_FALSE(std::filesystem::exists(home.root() / "heard"));
}

TEST(SimulatedSound, TheRealTimeClockIsNeededOnlyWhileIORunsOrARecordingIsOn) {
    TemporaryHome home;
    SimulatedMac mac(sim::World::parse(R"({"devices": [)" + device("out", 48000, 512) +
                                       R"(], "defaultOutput": "out", "processes": [)" + sine(10, 440) + "]}"));
    auto& hw = mac.hardware();
    EXPECT_FALSE(hw.needsRealTimeClockForTesting()) << "a process plays, nobody listens";
    {
        // No taps, so the IO block returns early. The IO running is enough to need the clock,
        // whether or not it copies sound.
        Aggregate aggregate(hw, {"out"});
        EXPECT_TRUE(hw.needsRealTimeClockForTesting()) << "IO runs";
    }
    EXPECT_FALSE(hw.needsRealTimeClockForTesting()) << "IO stopped";
    hw.recordTo(home.root() / "heard", 1s);
    EXPECT_TRUE(hw.needsRealTimeClockForTesting()) << "recording";
    // Runs a second past the limit, so the recording ends by itself while `hw` is still in use.
    hw.runFor(2s);
    EXPECT_FALSE(hw.needsRealTimeClockForTesting()) << "every recording reached its limit";
}

TEST(SimulatedSound, LevelMeteringKeepsEachDevicesPeakSinceItWasLastTaken) {
    SimulatedMac mac(sim::World::parse(R"({"devices": [)" + device("out", 44100, 256) + "," +
                                       device("quiet", 48000, 512) + R"(], "defaultOutput": "out", "processes": [)" +
                                       sine(10, 440, 0.25F) + "]}"));
    auto& hw = mac.hardware();
    const auto out = *hw.deviceWithUID("out");
    const auto quiet = *hw.deviceWithUID("quiet");
    hw.runFor(100ms);
    EXPECT_EQ(hw.takePeakLevel(out), 0.0F) << "nothing is metered before metering is on";

    hw.setLevelMetering(true);
    EXPECT_TRUE(hw.needsRealTimeClockForTesting()) << "the levels are watched with nothing else playing";
    hw.runFor(100ms);
    EXPECT_NEAR(hw.takePeakLevel(out), 0.25F, 0.01F) << "the default output plays the tone";
    EXPECT_EQ(hw.takePeakLevel(quiet), 0.0F) << "another device plays nothing";
    // No time passes between the two takes, so a peak that was only read and not reset would still
    // be 0.25 here.
    EXPECT_EQ(hw.takePeakLevel(out), 0.0F) << "taking the peak starts the next one";

    hw.setProcessPlaying(*hw.processWithPID(10), false);
    hw.runFor(100ms);
    // The converter between the rates still lets out the last few frames.
    hw.takePeakLevel(out);
    hw.runFor(100ms);
    EXPECT_EQ(hw.takePeakLevel(out), 0.0F) << "the tone stopped";

    // The tone plays again, so the zero at the end comes from metering being off and not from
    // silence.
    hw.setProcessPlaying(*hw.processWithPID(10), true);
    hw.setLevelMetering(false);
    EXPECT_FALSE(hw.needsRealTimeClockForTesting()) << "metering off";
    hw.runFor(100ms);
    EXPECT_EQ(hw.takePeakLevel(out), 0.0F) << "metering off";
}

TEST(SimulatedSound, AnAirPlayReceiverThatComesBackHasANewSessionUID) {
    SimulatedMac mac(sim::World::parse(R"({"devices": [{"uid": "11111111-2222-3333-4444-555555555555-1-Audio",
        "name": "Living Room", "transport": "airplay", "output": [2],
        "receiver": {"id": "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", "name": "Living Room"}}]})"));
    auto& hw = mac.hardware();
    const auto first = hw.deviceIDs().front();
    // A copy, taken before the removal because the lookup finds nothing afterwards. It is also
    // what the receiver reconnects with.
    const auto spec = *hw.deviceSpec(first);
    hw.removeDevice(first);
    EXPECT_FALSE(hw.deviceSpec(first)) << "unplugged";
    const auto back = hw.connectAirPlay(spec);
    const auto again = hw.deviceSpec(back);
    ASSERT_TRUE(again);
    // The UID changes from one session to the next while the receiver's ID stays, so only the ID
    // can recognise a receiver that comes back.
    EXPECT_NE(again->uid, spec.uid);
    EXPECT_TRUE(again->uid.ends_with("-Audio")) << again->uid;
    EXPECT_EQ(again->name, "Living Room");
    ASSERT_TRUE(again->airPlayReceiver);
    EXPECT_EQ(again->airPlayReceiver->id, "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE") << "the same receiver";
}

TEST(SimulatedSound, ClocksOfEveryRateAndSizeReadTheProcessesTogetherWhileTheyComeAndGo) {
    // A one-second buffer at 8 kHz reads far ahead of the others; a process
    // that starts between two reads is heard from then on.
    SimulatedMac mac(sim::World::parse(R"({"devices": [)" + device("out", 48000, 512) + "," +
                                       device("slow", 8000, 8192) + "," + device("rec", 44100, 64) +
                                       R"(], "defaultOutput": "out", "processes": [)" + sine(10, 440) + "]}"));
    auto& hw = mac.hardware();
    hw.setRecordLimit(1 << 20);
    auto tap = CATapDescription::excludingProcesses({}, "slow", 0);
    // Takes away the device from a description that leaves out no process, which turns the device
    // tap into one of all processes.
    tap.deviceUID.reset();  // a tap of every process
    AudioObjectID tapID = 0;
    ASSERT_EQ(hw.createProcessTap(tap, &tapID), 0);
    {
        // The clock is "rec" with its 64-frame buffers, while "slow" takes 8192 / 8000 = 1.024 s
        // at a time, so one aggregate holds both extremes.
        Aggregate aggregate(hw, {"rec", "slow"}, {tap.uuid});
        hw.runFor(1s);
        sim::ProcessSpec later;
        later.pid = 11;
        later.bundleID = "later";
        later.playing = true;
        later.signal = sim::Signal::sine(1000, 0.25F);
        // Added a second in, when the slow device may already have read past this moment.
        hw.addProcess(later);
        hw.runFor(3s);
    }
    const auto out = hw.played(*hw.deviceWithUID("out"), 0);
    ASSERT_GE(out.size(), 4U * 48000);
    // From 0.1 s to 1 s, before the second process starts, so the sound is a single tone and can
    // be measured as one.
    const std::vector<float> before(out.begin() + 4800, out.begin() + 48000);
    EXPECT_EQ(jumpsIn(before, 440, 0.5F, 48000), 0);
    EXPECT_NEAR(frequencyOf(before, 48000), 440, 0.5);
    // Levels add where the crests meet: 0.5 + 0.25 = 0.75. The two tones' common pattern repeats
    // 40 times a second, so the last second has many chances to come close to that.
    EXPECT_NEAR(peakOf(std::vector<float>(out.end() - 48000, out.end())), 0.75F, 0.01F) << "both are heard";
    const auto rec = hw.played(*hw.deviceWithUID("rec"), 0);
    // The same stretch of time as for "out", counted at this device's rate: 4410 frames are a
    // tenth of a second at 44.1 kHz.
    const std::vector<float> recBefore(rec.begin() + 4410, rec.begin() + 44100);
    EXPECT_EQ(jumpsIn(recBefore, 440, 0.5F, 44100), 0);
    EXPECT_NEAR(frequencyOf(recBefore, 44100), 440, 0.5);
    EXPECT_NEAR(peakOf(std::vector<float>(rec.end() - 44100, rec.end())), 0.75F, 0.02F) << "the tap hears both";
    hw.destroyProcessTap(tapID);
}
