#include "platform/sim/Signal.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <span>
#include <string>

#include "platform/sim/FileContents.h"

namespace sim {

namespace {

std::uint32_t readU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t readU16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

Signal Signal::wavFile(const std::filesystem::path& path) {
    std::string content;
    try {
        content = fileContents(path, kMaxWavFileBytes);
    } catch (const FileError& e) {
        throw SignalError(e.what());
    }
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(content.data()),
                                               content.size());
    const auto bad = [&](const std::string& why) { return SignalError(path.string() + ": " + why); };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        throw bad("not a WAV file");
    }
    std::uint16_t format = 0, channels = 0, bits = 0;
    const unsigned char* data = nullptr;
    std::size_t dataSize = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::size_t size = readU32(&bytes[at + 4]);
        const std::size_t body = at + 8;
        if (size > bytes.size() - body) throw bad("truncated chunk");
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && size >= 16) {
            format = readU16(&bytes[body]);
            channels = readU16(&bytes[body + 2]);
            bits = readU16(&bytes[body + 14]);
        } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
            data = &bytes[body];
            dataSize = size;
        }
        at = body + size + (size & 1);
    }
    if (!data || channels < 1 || channels > 2) throw bad("needs a mono or stereo data chunk");
    const bool pcm16 = format == 1 && bits == 16;
    const bool float32 = format == 3 && bits == 32;
    if (!pcm16 && !float32) throw bad("only 16-bit PCM and 32-bit float samples are read");
    const std::size_t sampleBytes = bits / 8;
    const std::size_t frames = dataSize / (sampleBytes * channels);
    std::vector<float> stereo(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < 2; ++c) {
            const std::size_t source = f * channels + (channels == 2 ? c : 0);
            const unsigned char* p = data + source * sampleBytes;
            float value = 0;
            if (pcm16) {
                value = static_cast<float>(static_cast<std::int16_t>(readU16(p))) / 32768.0F;
            } else {
                const std::uint32_t word = readU32(p);
                std::memcpy(&value, &word, sizeof value);
            }
            stereo[f * 2 + c] = value;
        }
    }
    return stereoSamples(std::move(stereo));
}

float Signal::sampleAt(std::uint64_t frame, int channel) const noexcept {
    switch (kind) {
        case Kind::sine:
            return level * static_cast<float>(std::sin(2 * std::numbers::pi * frequency *
                                                       static_cast<double>(frame) / kProcessSampleRate));
        case Kind::samples:
            if (samples.size() < 2) return 0;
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
            const float value = signal.level * (static_cast<float>(noise_) / 2147483648.0F - 1.0F);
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

namespace sim {

namespace {

void putU32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void putU16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace

WavWriter::WavWriter(const std::filesystem::path& path, std::uint32_t channels, std::uint32_t sampleRate)
    : channels_(channels) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return;
    unsigned char header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    putU32(header + 16, 16);
    putU16(header + 20, 3);  // IEEE float
    putU16(header + 22, static_cast<std::uint16_t>(channels));
    putU32(header + 24, sampleRate);
    putU32(header + 28, sampleRate * channels * 4);
    putU16(header + 32, static_cast<std::uint16_t>(channels * 4));
    putU16(header + 34, 32);
    std::memcpy(header + 36, "data", 4);
    std::fwrite(header, 1, sizeof header, file_);
    patchSizes();
}

WavWriter::~WavWriter() {
    if (file_) std::fclose(file_);
}

void WavWriter::write(const float* interleaved, std::size_t frames) {
    if (!file_) return;
    const std::size_t samples = frames * channels_;
    std::fseek(file_, 0, SEEK_END);
    std::fwrite(interleaved, sizeof(float), samples, file_);
    dataBytes_ += samples * sizeof(float);
    patchSizes();
}

void WavWriter::patchSizes() {
    unsigned char size[4];
    putU32(size, static_cast<std::uint32_t>(36 + dataBytes_));
    std::fseek(file_, 4, SEEK_SET);
    std::fwrite(size, 1, 4, file_);
    putU32(size, static_cast<std::uint32_t>(dataBytes_));
    std::fseek(file_, 40, SEEK_SET);
    std::fwrite(size, 1, 4, file_);
    std::fflush(file_);
}

}  // namespace sim
