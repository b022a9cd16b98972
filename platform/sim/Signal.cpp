/*
 * Turns a sound file into looped 48 kHz stereo samples, and computes a signal's values frame by
 * frame. Signal::soundFile() reads the whole file into a string, lets libsndfile decode it through
 * the callbacks below, which share one read position, and converts the rate. sampleAt() depends on
 * nothing but the signal, the frame and the channel, while SignalPlayer::render() keeps what must
 * carry over from block to block: the position and the state of the noise generator.
 */
#include "platform/sim/Signal.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>

#include "platform/foundation/FileContents.h"
#include "platform/sim/SoundFeed.h"

namespace sim {

namespace {

// libsndfile reads the file from memory: the bytes come through the same
// checks as every file the program reads (a regular file, a size limit).
struct Bytes {
    // Borrowed, so the string must stay alive and unchanged until the SNDFILE is closed.
    const std::string& content;
    sf_count_t at = 0;
};

sf_count_t bytesLength(void* data) { return static_cast<sf_count_t>(static_cast<Bytes*>(data)->content.size()); }

sf_count_t bytesSeek(sf_count_t offset, int whence, void* data) {
    auto& bytes = *static_cast<Bytes*>(data);
    const auto size = static_cast<sf_count_t>(bytes.content.size());
    const sf_count_t base = whence == SEEK_CUR ? bytes.at : whence == SEEK_END ? size : 0;
    // Kept within 0 to size, so that bytesRead() cannot arrive at a negative count: in 100 bytes,
    // SEEK_END with -10 gives 90 and SEEK_SET with 150 gives 100.
    bytes.at = std::clamp<sf_count_t>(base + offset, 0, size);
    return bytes.at;
}

sf_count_t bytesRead(void* out, sf_count_t count, void* data) {
    auto& bytes = *static_cast<Bytes*>(data);
    const auto n = std::min(count, static_cast<sf_count_t>(bytes.content.size()) - bytes.at);
    std::memcpy(out, bytes.content.data() + bytes.at, static_cast<std::size_t>(n));
    bytes.at += n;
    return n;
}

sf_count_t bytesWrite(const void*, sf_count_t, void*) { return 0; }

sf_count_t bytesTell(void* data) { return static_cast<Bytes*>(data)->at; }

}  // namespace

Signal Signal::soundFile(const std::filesystem::path& path) {
    std::string content;
    try {
        content = FileContents::read(path, {kMaxSoundFileBytes, true});
    } catch (const FileContents::Error& e) {
        throw SignalError(e.what());
    }
    const auto bad = [&](const std::string& why) { return SignalError(path.string() + ": " + why); };
    Bytes bytes{content};
    SF_VIRTUAL_IO io{bytesLength, bytesSeek, bytesRead, bytesWrite, bytesTell};
    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &bytes);
    if (!file) throw bad(std::string("cannot be read as sound: ") + sf_strerror(nullptr));
    // Declared after `bytes` and `io`, so that on every throw below the handle closes while they
    // still exist.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> closer(file, sf_close);
    if (info.channels < 1 || info.channels > 2) throw bad("needs mono or stereo sound");
    if (info.samplerate < 1) throw bad("has no sample rate");
    // Decoded as stereo floats, and held as such at 48 kHz: neither may
    // take more than kMaxSoundFileBytes.
    const double frames = static_cast<double>(info.frames);
    // Computed in double, so that a huge frame count in the header cannot overflow. At 48 kHz a
    // frame takes 8 bytes, so 33,554,432 frames, about 699 s, just fit.
    const double held = frames * std::max(1.0, kProcessSampleRate / info.samplerate) * 2 * sizeof(float);
    if (held > static_cast<double>(kMaxSoundFileBytes)) {
        throw bad("holds more sound than the " + std::to_string(kMaxSoundFileBytes >> 20) +
                  " MiB of samples a signal may take");
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> stereo(static_cast<std::size_t>(info.frames) * 2);
    std::vector<float> block(4096 * channels);
    std::size_t read = 0;
    while (read < static_cast<std::size_t>(info.frames)) {
        const auto got = static_cast<std::size_t>(sf_readf_float(file, block.data(), 4096));
        if (got == 0) break;
        for (std::size_t f = 0; f < got && read + f < static_cast<std::size_t>(info.frames); ++f) {
            stereo[(read + f) * 2] = block[f * channels];
            // With one channel this is the same index as for the left side, so mono plays on both.
            stereo[(read + f) * 2 + 1] = block[f * channels + channels - 1];
        }
        read += got;
    }
    // A file shorter than its header claims ends the loop early; the silent rest is cut off here.
    stereo.resize(std::min(read, static_cast<std::size_t>(info.frames)) * 2);
    // The handle reads from `content`, so it closes first; the string is then freed before the
    // conversion needs memory.
    closer.reset();
    content.clear();
    content.shrink_to_fit();
    return stereoSamples(convertRate(stereo, 2, info.samplerate, kProcessSampleRate));
}

float Signal::sampleAt(std::uint64_t frame, int channel) const noexcept {
    switch (kind) {
        case Kind::sine:
            return level * static_cast<float>(std::sin(2 * std::numbers::pi * frequency *
                                                       static_cast<double>(frame) / kProcessSampleRate));
        case Kind::samples:
            if (samples.size() < 2) return 0;
            // With 3 frames held, frame 7 on channel 1 is sample (7 % 3) * 2 + 1 = 3.
            return samples[(frame % (samples.size() / 2)) * 2 + static_cast<std::size_t>(channel)];
        case Kind::silence:
        case Kind::noise:
            return 0;
    }
    return 0;
}

void SignalPlayer::render(const Signal& signal, float* stereo, std::size_t frames) noexcept {
    for (std::size_t j = 0; j < frames; ++j) {
        if (signal.kind == Signal::Kind::noise) {
            noise_ ^= noise_ << 13;  // xorshift32: cheap and repeatable
            noise_ ^= noise_ >> 17;
            noise_ ^= noise_ << 5;
            // Maps 0 to 2^32 onto -level to level; 2^31 gives 0.
            const float value = signal.level * (static_cast<float>(noise_) / 2147483648.0F - 1.0F);
            stereo[j * 2] = value;
            stereo[j * 2 + 1] = value;
        } else if (signal.kind == Signal::Kind::sine) {
            const float value = signal.sampleAt(position_ + j, 0);  // the same on both channels
            stereo[j * 2] = value;
            stereo[j * 2 + 1] = value;
        } else {
            stereo[j * 2] = signal.sampleAt(position_ + j, 0);
            stereo[j * 2 + 1] = signal.sampleAt(position_ + j, 1);
        }
    }
    position_ += frames;
}

}  // namespace sim
