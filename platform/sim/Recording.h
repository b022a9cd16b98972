#pragma once
// What the simulated devices play, written to sound files (libsndfile) so
// that a person can listen to it.
//
// A target is a folder ("heard": one WAV file per device) or a folder and a
// file-name pattern whose "*" stands for the device's name ("heard/*.flac").
// The extension chooses the format: ".wav" is 32-bit float, written as RF64
// once it passes 4 GiB; ".flac" is 24-bit FLAC (up to 8 channels; a device
// with more is written as WAV instead). A WAV header always describes what
// was written so far, so the file of a program that was killed still plays.
// A file of the same name from an earlier run is replaced.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace sim {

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
};

class Recording {
public:
    /// Creates the file (never replacing a folder); throws RecordingError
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
    struct File;

    std::filesystem::path path_;
    std::unique_ptr<File> file_;
    std::uint64_t maxFrames_;
    std::uint64_t written_ = 0;
};

}  // namespace sim
