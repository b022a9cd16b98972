#pragma once
// Carries interleaved frames from one clock to another. What a producer
// delivers at its rate is converted to the consumer's rate (libsamplerate) and held
// until the consumer takes it, a buffer at a time. Between two clocks of one
// rate nothing is converted and nothing is delayed.

#include <cstddef>
#include <memory>
#include <vector>

namespace sim {

class SoundFeed {
public:
    /// `slack`: frames (at the consumer's rate) held back once the consumer
    /// first runs short, so that the producer's own rhythm and the
    /// converter's delay do not leave gaps later.
    SoundFeed(double fromRate, double toRate, unsigned channels, std::size_t slack);
    ~SoundFeed();
    SoundFeed(SoundFeed&&) noexcept;
    SoundFeed& operator=(SoundFeed&&) noexcept;

    unsigned channels() const { return channels_; }
    double fromRate() const { return fromRate_; }
    double toRate() const { return toRate_; }

    void push(const float* frames, std::size_t count);
    /// The next `count` frames. When fewer are held, silence comes first.
    /// Valid until the next call.
    const float* take(std::size_t count);

private:
    struct Converter;

    double fromRate_;
    double toRate_;
    unsigned channels_;
    std::size_t slack_;
    std::unique_ptr<Converter> converter_;  // null between equal rates
    std::vector<float> held_;
    std::size_t start_ = 0;  // first held sample
    std::vector<float> converted_;
    std::vector<float> taken_;
};

/// Converts a whole interleaved recording from one rate to another.
std::vector<float> convertRate(const std::vector<float>& interleaved, unsigned channels, double fromRate,
                               double toRate);

}  // namespace sim
