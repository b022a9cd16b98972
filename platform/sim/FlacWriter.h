#pragma once
// FlacWriter: a 24-bit FLAC file, written as it is played (libFLAC).
//
// FLAC keeps the stream's length in its STREAMINFO block, which the encoder
// writes at the start and completes only when it finishes. So that a file
// whose program was killed still tells its length, refreshHeader() writes
// the count of samples in the frames written so far into STREAMINFO; the
// frame sizes and the checksum stay "unknown" there until the end, which
// readers accept. Samples beyond ±1 are clipped.
//
// Called from one thread at a time; the destructor finishes the stream.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace sim {

class FlacWriter {
public:
    /// Creates the file, never replacing one; throws RecordingError naming
    /// the file and the reason.
    FlacWriter(const std::filesystem::path& path, unsigned channels, unsigned sampleRate);
    ~FlacWriter();
    FlacWriter(const FlacWriter&) = delete;
    FlacWriter& operator=(const FlacWriter&) = delete;

    /// Appends interleaved frames; throws RecordingError when the file cannot
    /// take them (a full disk).
    void write(const float* interleaved, std::size_t frames);
    /// Writes the length of what is in the file now into its STREAMINFO.
    void refreshHeader();

private:
    /// libFLAC's callbacks, which write through writeAll().
    struct Callbacks;

    void writeAll(const void* bytes, std::size_t size, std::uint64_t offset);

    std::filesystem::path path_;
    int fd_ = -1;
    unsigned channels_;
    void* encoder_ = nullptr;  // FLAC__StreamEncoder
    std::vector<std::int32_t> samples_;
    std::uint64_t position_ = 0;
    /// Samples per channel in the frames the encoder has written.
    std::uint64_t framesInFile_ = 0;
    int writeError_ = 0;
};

}  // namespace sim
