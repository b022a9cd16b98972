/*
 * Turns blocks of float samples into 24-bit FLAC on disk, with libFLAC calling back for its
 * output. write() converts samples to integers and hands them to the encoder, whose finished bytes
 * arrive in Callbacks::write and go through writeAll() at position_. That callback also counts the
 * frames written, and refreshHeader() patches the count into the start of the file at an offset of
 * its own, leaving position_ alone. A failed write leaves its errno in writeError_, from which
 * write() and the constructor word their exceptions.
 */
#include "platform/sim/FlacWriter.h"

#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/sim/Recording.h"

namespace sim {

namespace {

constexpr unsigned kBitsPerSample = 24;
// Full scale is symmetric: 1.0 becomes 8388607 and -1.0 becomes -8388607, so -2^23, which 24 bits
// could hold, does not occur.
constexpr float kFullScale = 8388607.0F;  // 2^23 - 1
constexpr std::size_t kChunkFrames = 4096;
// STREAMINFO follows "fLaC" and its block header; its total-samples field
// takes the low four bits of byte 21 (the high four end the bits-per-sample
// field) and bytes 22 to 25.
constexpr std::uint64_t kTotalSamplesOffset = 4 + 4 + 13;

FLAC__StreamEncoder* encoderOf(void* encoder) { return static_cast<FLAC__StreamEncoder*>(encoder); }

}  // namespace

struct FlacWriter::Callbacks {
    static FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                                uint32_t samples, uint32_t, void* client) {
        auto& writer = *static_cast<FlacWriter*>(client);
        // An exception must not pass through libFLAC's C code, so it ends here as a status.
        // writeError_ keeps the reason for the caller that drove the encoder.
        try {
            writer.writeAll(buffer, bytes, writer.position_);
        } catch (const RecordingError&) {
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        }
        writer.position_ += bytes;
        writer.framesInFile_ += samples;  // 0 for metadata
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    static FLAC__StreamEncoderSeekStatus seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
        // Only the number moves: writeAll() gives pwrite an offset each time, so the descriptor's
        // own position plays no part.
        static_cast<FlacWriter*>(client)->position_ = offset;
        return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    }
    static FLAC__StreamEncoderTellStatus tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
        *offset = static_cast<FlacWriter*>(client)->position_;
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    }
};

FlacWriter::FlacWriter(const std::filesystem::path& path, unsigned channels, unsigned sampleRate)
    : path_(path), channels_(channels), samples_(kChunkFrames * channels) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) throw RecordingError(path.string() + ": " + std::strerror(errno));
    auto* encoder = FLAC__stream_encoder_new();
    bool set = encoder && FLAC__stream_encoder_set_channels(encoder, channels) &&
               FLAC__stream_encoder_set_bits_per_sample(encoder, kBitsPerSample) &&
               FLAC__stream_encoder_set_sample_rate(encoder, sampleRate) &&
               FLAC__stream_encoder_set_compression_level(encoder, 5);
    const auto status = set ? FLAC__stream_encoder_init_stream(encoder, Callbacks::write, Callbacks::seek,
                                                               Callbacks::tell, nullptr, this)
                            : FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR;
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        const std::string reason = writeError_ ? std::strerror(writeError_)
                                               : std::string("the FLAC encoder refused it (") +
                                                     FLAC__StreamEncoderInitStatusString[status] + ")";
        // The destructor does not run for a constructor that throws, so the encoder and the
        // descriptor are released here.
        if (encoder) FLAC__stream_encoder_delete(encoder);
        ::close(fd_);
        throw RecordingError(path.string() + ": " + reason);
    }
    encoder_ = encoder;
}

FlacWriter::~FlacWriter() {
    // Finishing writes the last samples and completes STREAMINFO; a failure
    // there was said when the writing first failed.
    FLAC__stream_encoder_finish(encoderOf(encoder_));
    FLAC__stream_encoder_delete(encoderOf(encoder_));
    ::close(fd_);
}

void FlacWriter::write(const float* interleaved, std::size_t frames) {
    while (frames > 0) {
        // samples_ has room for kChunkFrames frames, so a longer block goes in pieces: 10000
        // frames as 4096, 4096 and 1808.
        const std::size_t count = std::min(frames, kChunkFrames);
        for (std::size_t k = 0; k < count * channels_; ++k) {
            const float sample = interleaved[k];
            // NaN plays as silence, as it would on a device.
            const float clipped = std::isnan(sample) ? 0.0F : std::clamp(sample, -1.0F, 1.0F);
            samples_[k] = static_cast<std::int32_t>(std::lrint(clipped * kFullScale));
        }
        if (!FLAC__stream_encoder_process_interleaved(encoderOf(encoder_), samples_.data(),
                                                      static_cast<uint32_t>(count))) {
            const auto state = FLAC__stream_encoder_get_state(encoderOf(encoder_));
            throw RecordingError(path_.string() + ": " +
                                 (writeError_ ? std::strerror(writeError_) : FLAC__StreamEncoderStateString[state]));
        }
        interleaved += count * channels_;
        frames -= count;
    }
}

void FlacWriter::refreshHeader() {
    // The first byte is shared: its high half repeats the low four bits of 23 (bits per sample
    // less one), which is 7, and its low half takes bits 32 to 35 of the count. 96000 frames
    // (0x17700) give 70 00 01 77 00.
    const std::array<unsigned char, 5> field{
        static_cast<unsigned char>(((kBitsPerSample - 1) & 0x0F) << 4 | ((framesInFile_ >> 32) & 0x0F)),
        static_cast<unsigned char>(framesInFile_ >> 24), static_cast<unsigned char>(framesInFile_ >> 16),
        static_cast<unsigned char>(framesInFile_ >> 8), static_cast<unsigned char>(framesInFile_)};
    writeAll(field.data(), field.size(), kTotalSamplesOffset);
}

void FlacWriter::writeAll(const void* bytes, std::size_t size, std::uint64_t offset) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        const auto done = ::pwrite(fd_, at, size, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        // pwrite may take less than it was given, so the loop goes on from where it stopped. A
        // result of 0 sets no errno and is reported as a full disk, which also keeps the loop from
        // spinning.
        if (done <= 0) {
            writeError_ = done < 0 ? errno : ENOSPC;
            throw RecordingError(path_.string() + ": " + std::strerror(writeError_));
        }
        at += done;
        size -= static_cast<std::size_t>(done);
        offset += static_cast<std::uint64_t>(done);
    }
}

}  // namespace sim
