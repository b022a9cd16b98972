/*
 * Writes float samples to a WAV file whose header stays correct in place while the file grows. The
 * constructor lays down a full header with zero lengths, write() puts samples behind it, and
 * refreshHeader() overwrites the parts that depend on the frame count, which the destructor does
 * one last time. All output goes through writeAll() at explicit offsets, so updating the header
 * never moves the place where the next samples go.
 */
#include "platform/sim/WaveWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/sim/Recording.h"

namespace sim {

namespace {

// WAV fields and samples are little-endian, and both the header and the audio are copied out
// without swapping bytes.
static_assert(std::endian::native == std::endian::little, "samples are written as they are in memory");

constexpr std::uint16_t kIEEEFloat = 3;
constexpr std::uint32_t kBytesPerSample = 4;
// RIFF header, JUNK (later ds64) of 28 bytes, fmt of 18, fact of 4, data's header.
constexpr std::size_t kHeaderSize = 12 + 8 + 28 + 8 + 18 + 8 + 4 + 8;
constexpr std::uint32_t kUnknown32 = 0xFFFF'FFFF;

class Header {
public:
    void text(std::string_view fourCC) {
        std::memcpy(bytes_.data() + at_, fourCC.data(), 4);
        at_ += 4;
    }
    // The argument's type sets the width of the field, so callers cast to exactly the size the
    // format wants; a wrong width would shift every field after it.
    template <class Number>
    void number(Number value) {
        std::memcpy(bytes_.data() + at_, &value, sizeof value);
        at_ += sizeof value;
    }
    const std::array<unsigned char, kHeaderSize>& bytes() const { return bytes_; }

private:
    std::array<unsigned char, kHeaderSize> bytes_{};
    std::size_t at_ = 0;
};

}  // namespace

WaveWriter::WaveWriter(const std::filesystem::path& path, unsigned channels, unsigned sampleRate)
    : path_(path), channels_(channels) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) throw RecordingError(path.string() + ": " + std::strerror(errno));
    Header header;
    header.text("RIFF");
    header.number(std::uint32_t{0});
    header.text("WAVE");
    header.text("JUNK");
    header.number(std::uint32_t{28});
    for (int i = 0; i < 7; ++i) header.number(std::uint32_t{0});
    header.text("fmt ");
    header.number(std::uint32_t{18});
    header.number(kIEEEFloat);
    header.number(static_cast<std::uint16_t>(channels));
    header.number(static_cast<std::uint32_t>(sampleRate));
    // Bytes per second, then bytes per frame: stereo at 48000 gives 384000 and 8.
    header.number(static_cast<std::uint32_t>(sampleRate * channels * kBytesPerSample));
    header.number(static_cast<std::uint16_t>(channels * kBytesPerSample));
    header.number(static_cast<std::uint16_t>(8 * kBytesPerSample));
    header.number(std::uint16_t{0});  // cbSize: no extension
    header.text("fact");
    header.number(std::uint32_t{4});
    header.number(std::uint32_t{0});
    header.text("data");
    header.number(std::uint32_t{0});
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here.
    try {
        writeAll(header.bytes().data(), header.bytes().size(), 0);
    } catch (const RecordingError&) {
        ::close(fd_);
        throw;
    }
}

WaveWriter::~WaveWriter() {
    try {
        // An exception must not leave a destructor, so a failure here is swallowed and the
        // descriptor is still closed.
        refreshHeader();
    } catch (const RecordingError&) {
        // What a header that cannot be written leaves is what the last
        // refresh wrote; the error was said when the writing failed.
    }
    ::close(fd_);
}

void WaveWriter::write(const float* interleaved, std::size_t frames) {
    const std::uint64_t bytes = std::uint64_t{frames} * channels_ * kBytesPerSample;
    // The offset comes from the frames counted so far, and the count grows only after everything
    // is written. When writeAll() throws, the next write starts at the same place and the header
    // never counts the partial frames.
    writeAll(interleaved, bytes, kHeaderSize + frames_ * channels_ * kBytesPerSample);
    frames_ += frames;
}

void WaveWriter::refreshHeader() {
    const std::uint64_t data = frames_ * channels_ * kBytesPerSample;
    // A RIFF length leaves out its own first 8 bytes: 100 stereo frames are 800 bytes of data, so
    // 94 - 8 + 800 = 886.
    const std::uint64_t riff = kHeaderSize - 8 + data;
    Header header;
    if (riff <= riffLimit_) {
        header.text("RIFF");
        header.number(static_cast<std::uint32_t>(riff));
        header.text("WAVE");
        header.text("JUNK");
        header.number(std::uint32_t{28});
        for (int i = 0; i < 7; ++i) header.number(std::uint32_t{0});
    } else {
        // RF64: the 64-bit lengths live in ds64, the 32-bit ones say so.
        header.text("RF64");
        header.number(kUnknown32);
        header.text("WAVE");
        header.text("ds64");
        header.number(std::uint32_t{28});
        // These three 64-bit values and the 32-bit zero fill the 28 bytes JUNK had reserved, so
        // nothing behind them moves.
        header.number(riff);
        header.number(data);
        header.number(frames_);
        header.number(std::uint32_t{0});  // no table of further lengths
    }
    // The fmt chunk never changes; the fact and data lengths follow it.
    const std::uint32_t factFrames = riff <= riffLimit_ ? static_cast<std::uint32_t>(frames_) : kUnknown32;
    const std::uint32_t dataBytes = riff <= riffLimit_ ? static_cast<std::uint32_t>(data) : kUnknown32;
    // The first 48 bytes are 12 of RIFF, 8 of chunk header and 28 of JUNK or ds64. The fact value
    // follows at 48 + 8 + 18 + 8 = 82, and the data length at 82 + 4 + 4 = 90. These offsets must
    // change together with the constructor's layout.
    writeAll(header.bytes().data(), 48, 0);
    writeAll(&factFrames, sizeof factFrames, 82);
    writeAll(&dataBytes, sizeof dataBytes, 90);
}

void WaveWriter::writeAll(const void* bytes, std::size_t size, std::uint64_t offset) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        const auto done = ::pwrite(fd_, at, size, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        // A write that takes nothing sets no errno, so it is reported as a full disk instead of
        // being retried forever.
        if (done <= 0) throw RecordingError(path_.string() + ": " + std::strerror(done < 0 ? errno : ENOSPC));
        // pwrite may take only part of the bytes; the loop goes on with the rest.
        at += done;
        size -= static_cast<std::size_t>(done);
        offset += static_cast<std::uint64_t>(done);
    }
}

}  // namespace sim
