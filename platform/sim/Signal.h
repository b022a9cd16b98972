#pragma once
// What a simulated process plays: silence, a sine of a frequency and level,
// noise of a level, or samples (looped) from memory or a WAV file.
// Processes render at 48 kHz, interleaved stereo; the simulated hardware
// does not resample.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace sim {

inline constexpr double kProcessSampleRate = 48000;
/// A WAV file is held in memory whole, as floats (twice the size of 16-bit
/// samples): 256 MiB is over twenty minutes of 16-bit stereo at 48 kHz.
inline constexpr std::size_t kMaxWavFileBytes = std::size_t{256} << 20;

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
    /// PCM 16-bit or 32-bit float WAV, mono or stereo, of at most
    /// kMaxWavFileBytes; throws SignalError naming the file and the reason.
    static Signal wavFile(const std::filesystem::path& path);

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
    std::uint64_t position() const noexcept { return position_; }

private:
    std::uint64_t position_ = 0;
    std::uint32_t noise_ = 0x9E3779B9u;
};

}  // namespace sim

namespace sim {

/// Writes 32-bit float WAV audio as it comes. The header always describes
/// what was written so far, so a file from a process that was killed still
/// plays.
class WavWriter {
public:
    WavWriter(const std::filesystem::path& path, std::uint32_t channels, std::uint32_t sampleRate);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool isOpen() const { return file_ != nullptr; }
    /// Appends interleaved frames.
    void write(const float* interleaved, std::size_t frames);

private:
    void patchSizes();

    std::FILE* file_ = nullptr;
    std::uint32_t channels_;
    std::uint64_t dataBytes_ = 0;
};

}  // namespace sim
