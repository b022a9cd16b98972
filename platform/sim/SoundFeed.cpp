/*
 * Converts interleaved float sound between sample rates with libsamplerate, either as a stream
 * through SoundFeed or in one go through convertRate. In a stream, push() appends samples to
 * held_, by way of the converter when the rates differ, and take() copies the next buffer out from
 * start_ onwards. Sizes in held_ and start_ count samples, not frames, so frame counts are
 * multiplied by the channels first. Nothing here locks, so pushing and taking from different
 * threads needs a lock outside.
 */
#include "platform/sim/SoundFeed.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

// Band-limited and clean (97 dB), and cheap enough for many devices at once.
constexpr int kConverterType = SRC_SINC_FASTEST;

// Rounds up and adds 64 frames of room: 441 frames from 44100 to 48000 Hz give 480 + 64 = 544.
std::size_t convertedSize(std::size_t frames, double fromRate, double toRate) {
    return static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * toRate / fromRate)) + 64;
}

std::runtime_error conversionError(int error) {
    return std::runtime_error(std::string("cannot convert between sample rates: ") + src_strerror(error));
}

}  // namespace

struct SoundFeed::Converter {
    SRC_STATE* state = nullptr;
    // src_delete accepts null, which state still holds when src_new failed and the constructor
    // throws.
    ~Converter() { src_delete(state); }
};

SoundFeed::SoundFeed(double fromRate, double toRate, unsigned channels, std::size_t slack)
    : fromRate_(fromRate), toRate_(toRate), channels_(channels), slack_(slack) {
    if (fromRate == toRate) return;
    int error = 0;
    converter_ = std::make_unique<Converter>();
    converter_->state = src_new(kConverterType, static_cast<int>(channels), &error);
    if (!converter_->state) throw conversionError(error);
}

// Defaulted here and not in the header, because unique_ptr needs the complete Converter to delete
// it.
SoundFeed::~SoundFeed() = default;
SoundFeed::SoundFeed(SoundFeed&&) noexcept = default;
SoundFeed& SoundFeed::operator=(SoundFeed&&) noexcept = default;

void SoundFeed::push(const float* frames, std::size_t count) {
    if (!converter_) {
        held_.insert(held_.end(), frames, frames + count * channels_);
    } else {
        converted_.resize(convertedSize(count, fromRate_, toRate_) * channels_);
        // Zeroed, so end_of_input stays 0 and the converter carries its history on into the next
        // push.
        SRC_DATA data{};
        data.data_in = frames;
        data.input_frames = static_cast<long>(count);
        data.data_out = converted_.data();
        data.output_frames = static_cast<long>(converted_.size() / channels_);
        data.src_ratio = toRate_ / fromRate_;
        if (const int error = src_process(converter_->state, &data); error != 0) throw conversionError(error);
        held_.insert(held_.end(), converted_.begin(),
                     converted_.begin() + static_cast<long>(static_cast<std::size_t>(data.output_frames_gen) * channels_));
    }
    // A consumer that stopped taking keeps at most a second.
    const std::size_t limit = static_cast<std::size_t>(toRate_) * channels_;
    // Drops the oldest samples by moving start_; at 48000 Hz in stereo the limit is 96000 samples.
    if (held_.size() - start_ > limit) start_ = held_.size() - limit;
}

const float* SoundFeed::take(std::size_t count) {
    const std::size_t samples = count * channels_;
    if (const std::size_t available = held_.size() - start_; available < samples) {
        // Short: silence for what is missing, and from now on the slack is
        // held back so that the next buffers find enough.
        held_.insert(held_.begin() + static_cast<long>(start_), samples - available + slack_ * channels_, 0.0F);
    }
    // Copied out before the erase below can move the samples.
    taken_.assign(held_.begin() + static_cast<long>(start_), held_.begin() + static_cast<long>(start_ + samples));
    start_ += samples;
    // Erasing only once more than half is used up avoids shifting the rest on each take.
    if (start_ > held_.size() / 2) {
        held_.erase(held_.begin(), held_.begin() + static_cast<long>(start_));
        start_ = 0;
    }
    return taken_.data();
}

std::vector<float> convertRate(const std::vector<float>& interleaved, unsigned channels, double fromRate,
                               double toRate) {
    if (fromRate == toRate || interleaved.empty()) return interleaved;
    const std::size_t frames = interleaved.size() / channels;
    std::vector<float> out(convertedSize(frames, fromRate, toRate) * channels);
    SRC_DATA data{};
    data.data_in = interleaved.data();
    data.input_frames = static_cast<long>(frames);
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size() / channels);
    data.src_ratio = toRate / fromRate;
    if (const int error = src_simple(&data, kConverterType, static_cast<int>(channels)); error != 0) {
        throw conversionError(error);
    }
    // Cuts the spare room off, down to the frames really produced.
    out.resize(static_cast<std::size_t>(data.output_frames_gen) * channels);
    return out;
}

}  // namespace sim
