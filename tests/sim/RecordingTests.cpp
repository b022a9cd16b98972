// The sound files the simulated devices are recorded to: their headers as
// readers take them, while they are written and once they are done.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>

#include "platform/sim/Recording.h"
#include "platform/sim/WaveWriter.h"
#include "tests/support/TemporaryHome.h"

namespace {

std::vector<unsigned char> contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t le32(const std::vector<unsigned char>& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

std::uint16_t le16(const std::vector<unsigned char>& bytes, std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
}

// The chunks of a RIFF WAVE file: name → (offset of the data, size).
std::map<std::string, std::pair<std::size_t, std::uint32_t>> chunksOf(const std::vector<unsigned char>& bytes) {
    std::map<std::string, std::pair<std::size_t, std::uint32_t>> chunks;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string name(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4);
        const auto size = le32(bytes, at + 4);
        chunks[name] = {at + 8, size};
        if (name == "data") break;
        at += 8 + size + (size & 1);
    }
    return chunks;
}

// Interleaved frames of a 440 Hz tone at half level on every channel.
std::vector<float> tone(std::size_t frames, unsigned channels, double rate, std::size_t from = 0) {
    std::vector<float> samples(frames * channels);
    for (std::size_t j = 0; j < frames; ++j) {
        const auto value = static_cast<float>(
            0.5 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(from + j) / rate));
        for (unsigned c = 0; c < channels; ++c) samples[j * channels + c] = value;
    }
    return samples;
}

struct Read {
    SF_INFO info{};
    std::vector<float> samples;
};

std::optional<Read> readAll(const std::filesystem::path& path) {
    Read read;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &read.info);
    if (!file) return std::nullopt;
    // Read to the end, whatever the header says.
    std::vector<float> block(4096 * static_cast<std::size_t>(read.info.channels));
    while (const auto got = sf_readf_float(file, block.data(), 4096)) {
        read.samples.insert(read.samples.end(), block.begin(),
                            block.begin() + got * static_cast<sf_count_t>(read.info.channels));
    }
    sf_close(file);
    return read;
}

}  // namespace

// Float samples are WAVE_FORMAT_IEEE_FLOAT, whose fmt chunk carries cbSize
// (0: no extension), with a fact chunk: the form every reader takes without
// a warning, whatever the number of channels.
TEST(Recording, AWavFilesFormatChunkIsWhole) {
    TemporaryHome home;
    for (const unsigned channels : {1U, 2U, 8U, 10U}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const auto path = home.root() / ("out-" + std::to_string(channels) + ".wav");
        {
            sim::Recording recording(path, channels, 44100, 1'000'000);
            const auto samples = tone(1000, channels, 44100);
            recording.write(samples.data(), 1000);
        }
        const auto bytes = contentsOf(path);
        ASSERT_GE(bytes.size(), 12U);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
        EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
        EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WAVE");
        const auto chunks = chunksOf(bytes);
        ASSERT_TRUE(chunks.contains("fmt ") && chunks.contains("fact") && chunks.contains("data"));
        const auto [fmt, fmtSize] = chunks.at("fmt ");
        EXPECT_EQ(fmtSize, 18U) << "the 16 bytes of every format and cbSize";
        EXPECT_EQ(le16(bytes, fmt), 3) << "WAVE_FORMAT_IEEE_FLOAT";
        EXPECT_EQ(le16(bytes, fmt + 2), channels);
        EXPECT_EQ(le32(bytes, fmt + 4), 44100U);
        EXPECT_EQ(le32(bytes, fmt + 8), 44100U * 4 * channels) << "bytes per second";
        EXPECT_EQ(le16(bytes, fmt + 12), 4 * channels) << "bytes per frame";
        EXPECT_EQ(le16(bytes, fmt + 14), 32) << "bits per sample";
        EXPECT_EQ(le16(bytes, fmt + 16), 0) << "cbSize";
        EXPECT_EQ(le32(bytes, chunks.at("fact").first), 1000U) << "frames";
        EXPECT_EQ(chunks.at("data").second, 1000U * 4 * channels);
        EXPECT_EQ(chunks.at("data").first + chunks.at("data").second, bytes.size());
        const auto read = readAll(path);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        EXPECT_EQ(read->samples, tone(1000, channels, 44100)) << "what was written, as it was";
    }
}

// The file of a program that was killed is the file as it was when the
// program last refreshed its header, every two seconds of sound: it plays
// and tells its length, at most two seconds (and a FLAC frame) short,
// whenever it is killed.
TEST(Recording, AnUnfinishedRecordingTellsItsLengthEveryTwoSeconds) {
    TemporaryHome home;
    constexpr double rate = 48000;
    constexpr std::size_t buffer = 512;
    constexpr std::size_t halfSecond = 24000;
    // Two seconds, and the buffer that crosses the mark; FLAC's encoder keeps
    // up to one frame of 4096 before it writes it out.
    constexpr std::size_t mostShort = 96000 + buffer + 4096;
    for (const char* name : {"out.wav", "out.flac"}) {
        SCOPED_TRACE(name);
        const auto path = home.root() / name;
        sim::Recording recording(path, 2, rate, 1'000'000);
        std::size_t written = 0;
        int looks = 0;
        // Eight seconds, looked at as if killed every half second from the
        // first refresh on (a FLAC file tells no length before it); nothing
        // closes the file before it is looked at.
        while (written < 8 * 48000) {
            const auto samples = tone(buffer, 2, rate, written);
            ASSERT_TRUE(recording.write(samples.data(), buffer));
            written += buffer;
            if (written < 96000 || written / halfSecond == (written - buffer) / halfSecond) continue;
            const auto killed = home.root() / ("killed-" + std::to_string(++looks) + "-" + name);
            std::filesystem::copy_file(path, killed);
            const auto read = readAll(killed);
            ASSERT_TRUE(read) << sf_strerror(nullptr) << " after " << written << " frames";
            const auto frames = static_cast<std::size_t>(read->info.frames);
            EXPECT_LE(frames, written);
            EXPECT_GE(frames + mostShort, written) << "the length as of the last refresh, after " << written;
            ASSERT_EQ(read->samples.size(), frames * 2) << "every frame it tells of is there";
            const auto expected = tone(frames, 2, rate);
            float largest = 0;
            for (std::size_t k = 0; k < expected.size(); ++k) {
                largest = std::max(largest, std::fabs(read->samples[k] - expected[k]));
            }
            EXPECT_LT(largest, 1e-6F) << "the tone, whole, after " << written;
        }
        EXPECT_EQ(looks, 13);  // at 2, 2.5, … 8 seconds
    }
}

// A file that passes the largest size a RIFF header holds becomes RF64 in
// place, with the same samples.
TEST(Recording, AWavFilePastTheRiffLimitBecomesRF64) {
    TemporaryHome home;
    const auto path = home.root() / "long.wav";
    const auto samples = tone(300, 2, 48000);
    {
        sim::WaveWriter writer(path, 2, 48000);
        writer.setRiffLimitForTesting(1000);
        writer.write(samples.data(), 100);
        writer.refreshHeader();
        EXPECT_EQ(readAll(path)->info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT) << "800 bytes of sound still fit";
        writer.write(samples.data() + 200, 200);
    }
    const auto read = readAll(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->info.format, SF_FORMAT_RF64 | SF_FORMAT_FLOAT);
    EXPECT_EQ(read->info.frames, 300);
    EXPECT_EQ(read->samples, samples);
}

TEST(Recording, AFileIsNeverReplaced) {
    TemporaryHome home;
    for (const char* name : {"taken.wav", "taken.flac"}) {
        const auto path = home.root() / name;
        std::ofstream(path) << "an earlier run's";
        try {
            sim::Recording recording(path, 2, 48000, 1000);
            ADD_FAILURE() << name << " was opened";
        } catch (const sim::RecordingError& e) {
            EXPECT_EQ(std::string(e.what()), path.string() + ": File exists") << name;
        }
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "an earlier run's") << name;
    }
}
