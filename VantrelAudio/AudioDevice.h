#pragma once
// AudioDevice: the program's handle on one audio device — a value holding
// only the device's object id. Every property is a fresh read at the moment
// of the call with a neutral fallback, so a value may outlive its device and
// still be read safely. Values are freely copied between threads; never used
// on the real-time IO thread.
//
// SystemOutput reads and sets the system's default output.

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hal/CoreAudioTypes.h"

/// What a list of outputs needs to know of each element to search it.
class OutputDeviceDescription {
public:
    virtual ~OutputDeviceDescription() = default;
    virtual std::string uid() const = 0;
    virtual std::string name() const = 0;
    virtual int outputChannels() const = 0;
};

/// Every device the program creates has a UID with this prefix.
inline constexpr std::string_view kOwnDeviceUIDPrefix = "app.qoval.vantrel.";

class AudioDevice final : public OutputDeviceDescription {
public:
    /// How a device is connected; the raw values are stable texts.
    enum class Transport {
        builtIn,
        bluetooth,
        bluetoothLE,
        usb,
        hdmi,
        displayPort,
        airPlay,
        aggregate,
        virtualDevice,
        other,
    };
    static std::string_view rawValue(Transport transport) noexcept;
    static std::optional<Transport> transportFromRawValue(std::string_view text) noexcept;

    explicit AudioDevice(AudioObjectID id) noexcept : id_(id) {}
    AudioObjectID id() const noexcept { return id_; }

    bool operator==(const AudioDevice& other) const noexcept { return id_ == other.id_; }

    std::string uid() const override;
    std::string name() const override;
    Transport transport() const;
    int outputChannels() const override;
    int inputChannels() const;
    bool isOutput() const { return outputChannels() > 0; }
    bool isAlive() const;
    bool isHidden() const;
    bool canBeDefaultOutput() const;
    Float64 nominalSampleRate() const;
    UInt32 outputLatencyFrames() const;
    Float64 outputLatencyMs() const;
    /// The output-scope elements whose volume the program can set: [0] when
    /// the main element has a settable volume, else the settable ones among
    /// 1 ... max(channels, 2).
    std::vector<UInt32> volumeElements() const;
    bool hasVolume() const { return !volumeElements().empty(); }
    std::optional<Float32> volume() const;
    std::optional<bool> isMuted() const;
    bool canMute() const;
    /// Whether the device may be offered as an output: it has output
    /// channels, can be the default output, is not hidden and is not one of
    /// the program's own devices.
    bool isListedOutput() const;

    /// Sets every volume element to `value` clamped to 0...1; a device without
    /// volume control is left alone. Throws VantrelAudioError.
    void setVolume(Float32 value) const;
    /// Throws VantrelAudioError; a device without a settable mute is left alone.
    void setMuted(bool muted) const;

    static std::vector<AudioDevice> all();
    static std::vector<AudioDevice> outputs();
    static std::optional<AudioDevice> find(const std::string& uid);
    /// The output whose UID is `query`, else the first output whose name
    /// contains it (case-insensitively). Throws noSuchDevice.
    static AudioDevice findOutput(const std::string& query);
    template <class Description>
    static const Description& findOutput(const std::string& query,
                                         const std::vector<Description>& list);

private:
    static std::size_t findOutputIndex(
        const std::string& query,
        const std::vector<std::reference_wrapper<const OutputDeviceDescription>>& list);

    AudioObjectID id_;
};

template <class Description>
const Description& AudioDevice::findOutput(const std::string& query,
                                           const std::vector<Description>& list) {
    std::vector<std::reference_wrapper<const OutputDeviceDescription>> views(list.begin(), list.end());
    return list[findOutputIndex(query, views)];
}

template <>
struct std::hash<AudioDevice> {
    std::size_t operator()(const AudioDevice& device) const noexcept {
        return std::hash<AudioObjectID>{}(device.id());
    }
};

namespace SystemOutput {

std::optional<AudioDevice> current();
/// The device alert sounds play on.
std::optional<AudioDevice> systemSounds();
/// Asks for `device` as the default output; the change may show later.
/// Throws VantrelAudioError ("set default output").
void set(const AudioDevice& device);

}  // namespace SystemOutput
