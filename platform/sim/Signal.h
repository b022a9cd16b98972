#pragma once
// What a simulated process plays: silence, a sine of a frequency and level,
// noise of a level, or samples (looped) from memory or a sound file.
// Processes render at 48 kHz, interleaved stereo; a sound file of another
// rate is converted when it is read, and each device converts what it is
// sent to its own rate.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace sim {

inline constexpr double kProcessSampleRate = 48000;
/// A sound file may hold 256 MiB. It is held in memory whole, as 48 kHz
/// stereo floats, of which there may be as many again.
inline constexpr std::size_t kMaxSoundFileBytes = std::size_t{256} << 20;

struct Signal {
    enum class Kind { silence, sine, noise, samples };

    Kind kind = Kind::silence;
    double frequency = 440;
    float level = 0.5F;
    /// Interleaved stereo frames, looped.
    std::vector<float> samples;

    static Signal silence() { return {}; }
    static Signal sine(double frequency, float level) { return {Kind::sine, frequency, level, {}}; }
    static Signal noise(float level) { return {Kind::noise, 0, level, {}}; }
    static Signal stereoSamples(std::vector<float> interleaved) {
        return {Kind::samples, 0, 1.0F, std::move(interleaved)};
    }
    /// A sound file libsndfile reads (WAV, FLAC, AIFF, Ogg ...), mono or
    /// stereo, of at most kMaxSoundFileBytes, converted to 48 kHz; throws
    /// SignalError naming the file and the reason.
    static Signal soundFile(const std::filesystem::path& path);

    /// The sample at `frame` on `channel` (0 or 1) for the deterministic
    /// kinds; noise gives 0 here (it is drawn while rendering).
    float sampleAt(std::uint64_t frame, int channel) const noexcept;
};

class SignalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Plays a signal from its start, one block at a time.
class SignalPlayer {
public:
    void render(const Signal& signal, float* stereo, std::size_t frames) noexcept;
    /// Moves on by `frames` as if they had been rendered.
    void skip(std::uint64_t frames) noexcept { position_ += frames; }
    std::uint64_t position() const noexcept { return position_; }

private:
    std::uint64_t position_ = 0;
    std::uint32_t noise_ = 0x9E3779B9u;
};

}  // namespace sim
