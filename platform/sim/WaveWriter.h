#pragma once
// WaveWriter: a 32-bit float WAV file, written as it is played.
//
// The header is WAVE_FORMAT_IEEE_FLOAT with its fmt chunk whole (the cbSize
// field that every format but plain PCM carries, here 0) and a fact chunk
// with the frame count, which every reader takes without a warning. (The
// sound file library writes float WAV without cbSize, and its RF64 files in
// the extensible form, which sox reads only with a warning.) A JUNK chunk
// keeps room for the ds64 chunk: a file that passes 4 GiB becomes RF64 in
// place.
//
// The lengths in the header are what refreshHeader() last wrote, so a file
// whose program was killed plays what it held then. Called from one thread
// at a time; the destructor writes the final header.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace sim {

class WaveWriter {
public:
    /// Creates the file, never replacing one; throws RecordingError naming
    /// the file and the reason.
    WaveWriter(const std::filesystem::path& path, unsigned channels, unsigned sampleRate);
    ~WaveWriter();
    WaveWriter(const WaveWriter&) = delete;
    WaveWriter& operator=(const WaveWriter&) = delete;

    /// Appends interleaved frames; throws RecordingError when the file cannot
    /// take them (a full disk).
    void write(const float* interleaved, std::size_t frames);
    /// Writes the lengths of what is in the file now into its header.
    void refreshHeader();

    /// Where the file turns RF64 (the largest size a RIFF header can hold);
    /// smaller in tests.
    void setRiffLimitForTesting(std::uint64_t bytes) { riffLimit_ = bytes; }

private:
    void writeAll(const void* bytes, std::size_t size, std::uint64_t offset);

    std::filesystem::path path_;
    int fd_ = -1;
    unsigned channels_;
    std::uint64_t frames_ = 0;
    std::uint64_t riffLimit_ = 0xFFFF'FFFF;
};

}  // namespace sim
