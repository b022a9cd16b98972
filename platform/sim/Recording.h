#pragma once
// What the simulated devices play, written to sound files (libsndfile) so
// that a person can listen to it.
//
// A target is a folder ("heard": one WAV file per device) or a folder and a
// file-name pattern whose "*" stands for the device's name ("heard/*.flac").
// The extension chooses the format: ".wav" is 32-bit float, written as RF64
// once it passes 4 GiB (WaveWriter.h); ".flac" is 24-bit FLAC (up to 8
// channels; a device with more is written as WAV instead; FlacWriter.h).
// The header tells the length of what was written every two seconds of
// sound, so the file of a program that was killed plays and tells its
// length. A file from an earlier run is never replaced: the new one takes a
// number (unusedFileFor()).
//
// A recording writes from the simulated hardware's clock thread, as the
// devices play, never from an IO block's queue.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace sim {

class FlacWriter;
class WaveWriter;

class RecordingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RecordingTarget {
    std::filesystem::path folder;
    std::string extension = ".wav";

    /// Throws RecordingError naming what is wrong with `path`.
    static RecordingTarget parse(const std::filesystem::path& path);
    /// The file for a device of `channels` channels named `name`.
    std::filesystem::path fileFor(const std::string& name, unsigned channels) const;
    /// fileFor() while no file of that name or a numbered one ("USB Audio
    /// DAC (2).flac") is in the folder, else the name numbered one past the
    /// highest there: the newest recording has the highest number.
    std::filesystem::path unusedFileFor(const std::string& name, unsigned channels) const;
};

class Recording {
public:
    /// Creates the file, never replacing anything; throws RecordingError
    /// naming the file and the reason.
    Recording(const std::filesystem::path& path, unsigned channels, double sampleRate, std::uint64_t maxFrames);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    const std::filesystem::path& path() const { return path_; }
    /// Appends interleaved frames, as many as the length cap allows; false
    /// once the cap is reached. Throws RecordingError when the file cannot
    /// take them (a full disk).
    bool write(const float* interleaved, std::size_t frames);
    bool full() const { return written_ >= maxFrames_; }

private:
    std::filesystem::path path_;
    std::unique_ptr<WaveWriter> wave_;
    std::unique_ptr<FlacWriter> flac_;
    std::uint64_t maxFrames_;
    std::uint64_t written_ = 0;
    std::uint64_t refreshEvery_;
    std::uint64_t sinceRefresh_ = 0;
};

}  // namespace sim
