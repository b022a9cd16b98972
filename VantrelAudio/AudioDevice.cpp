/*
 * Reads and writes the Core Audio properties of a device through its id. The getters ask the HAL
 * on each call, so two answers in a row may differ. A failed read turns into a plain default or an
 * empty optional, while a failed write throws. The volume and mute setters first look for a
 * settable control and do nothing where there is none. The find functions and SystemOutput lead
 * from a query or a system setting to a device.
 */
#include "VantrelAudio/AudioDevice.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "VantrelAudio/HAL.h"
#include "VantrelAudio/VantrelAudioError.h"
#include "platform/foundation/LocalizedText.h"

namespace {

constexpr auto kOutput = kAudioObjectPropertyScopeOutput;

bool flag(AudioObjectID id, AudioObjectPropertySelector selector,
          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    // A property that cannot be read counts as false, so a device that has vanished is reported as
    // not alive.
    return HAL::scalar<UInt32>(id, HAL::address(selector, scope)).value_or(0) != 0;
}

bool settableProperty(AudioObjectID id, const AudioObjectPropertyAddress& address) {
    // Asks for existence first; an error from the second question also means not settable.
    if (!AudioObjectHasProperty(id, &address)) return false;
    Boolean settable = 0;
    return AudioObjectIsPropertySettable(id, &address, &settable) == 0 && settable != 0;
}

}  // namespace

std::string_view AudioDevice::rawValue(Transport transport) noexcept {
    switch (transport) {
        case Transport::builtIn: return "built-in";
        case Transport::bluetooth: return "bluetooth";
        case Transport::bluetoothLE: return "bluetooth-le";
        case Transport::usb: return "usb";
        case Transport::hdmi: return "hdmi";
        case Transport::displayPort: return "displayport";
        case Transport::airPlay: return "airplay";
        case Transport::aggregate: return "aggregate";
        case Transport::virtualDevice: return "virtual";
        case Transport::other: return "other";
    }
    // Reached only by a value outside the enumerators, which a cast from an integer can produce.
    return "other";
}

std::optional<AudioDevice::Transport> AudioDevice::transportFromRawValue(std::string_view text) noexcept {
    // Inverts rawValue() by trying each number, so a transport is found only if it lies between 0
    // and Transport::other. An enumerator placed after other would be missed.
    for (int i = 0; i <= static_cast<int>(Transport::other); ++i) {
        const auto transport = static_cast<Transport>(i);
        if (rawValue(transport) == text) return transport;
    }
    return std::nullopt;
}

std::string AudioDevice::uid() const {
    return HAL::string(id_, HAL::address(kAudioDevicePropertyDeviceUID)).value_or("");
}

std::string AudioDevice::name() const {
    return HAL::string(id_, HAL::address(kAudioObjectPropertyName)).value_or("");
}

AudioDevice::Transport AudioDevice::transport() const {
    const auto type = HAL::scalar<UInt32>(id_, HAL::address(kAudioDevicePropertyTransportType));
    // An unreadable type and one without a case below both end as other.
    if (!type) return Transport::other;
    switch (*type) {
        case kAudioDeviceTransportTypeBuiltIn: return Transport::builtIn;
        case kAudioDeviceTransportTypeBluetooth: return Transport::bluetooth;
        case kAudioDeviceTransportTypeBluetoothLE: return Transport::bluetoothLE;
        case kAudioDeviceTransportTypeUSB: return Transport::usb;
        case kAudioDeviceTransportTypeHDMI: return Transport::hdmi;
        case kAudioDeviceTransportTypeDisplayPort: return Transport::displayPort;
        case kAudioDeviceTransportTypeAirPlay: return Transport::airPlay;
        case kAudioDeviceTransportTypeAggregate: return Transport::aggregate;
        case kAudioDeviceTransportTypeVirtual: return Transport::virtualDevice;
        default: return Transport::other;
    }
}

int AudioDevice::outputChannels() const { return HAL::channelCount(id_, kOutput); }
int AudioDevice::inputChannels() const { return HAL::channelCount(id_, kAudioObjectPropertyScopeInput); }
bool AudioDevice::isAlive() const { return flag(id_, kAudioDevicePropertyDeviceIsAlive); }
bool AudioDevice::isHidden() const { return flag(id_, kAudioDevicePropertyIsHidden); }
bool AudioDevice::canBeDefaultOutput() const {
    return flag(id_, kAudioDevicePropertyDeviceCanBeDefaultDevice, kOutput);
}

Float64 AudioDevice::nominalSampleRate() const {
    return HAL::scalar<Float64>(id_, HAL::address(kAudioDevicePropertyNominalSampleRate)).value_or(0);
}

// Adds up the device latency, the safety offset, one IO buffer and the latency of the first output
// stream. A part that cannot be read adds 0, so the sum may be too low but is still usable.
UInt32 AudioDevice::outputLatencyFrames() const {
    const auto part = [&](AudioObjectID object, AudioObjectPropertySelector selector,
                          AudioObjectPropertyScope scope) {
        return HAL::scalar<UInt32>(object, HAL::address(selector, scope)).value_or(0);
    };
    UInt32 frames = part(id_, kAudioDevicePropertyLatency, kOutput) +
                    part(id_, kAudioDevicePropertySafetyOffset, kOutput) +
                    part(id_, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal);
    const auto streams = HAL::array<AudioObjectID>(id_, HAL::address(kAudioDevicePropertyStreams, kOutput), 0);
    // Only the first stream counts, even on a device with several.
    if (!streams.empty()) {
        frames += part(streams.front(), kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal);
    }
    return frames;
}

Float64 AudioDevice::outputLatencyMs() const {
    const auto rate = HAL::scalar<Float64>(id_, HAL::address(kAudioDevicePropertyNominalSampleRate));
    // Without a positive rate frames cannot be turned into time, and the division must not run.
    if (!rate || !(*rate > 0)) return 0;
    // 960 frames at 48000 Hz give 20 ms; the Float64 rate keeps the division from being cut to
    // whole numbers.
    return outputLatencyFrames() / *rate * 1000;
}

std::vector<UInt32> AudioDevice::volumeElements() const {
    // Element 0 is the main control. Where it can be set it stands alone, so the channels are not
    // written as well.
    if (settableProperty(id_, HAL::address(kAudioDevicePropertyVolumeScalar, kOutput))) return {0};
    std::vector<UInt32> elements;
    // Tries at least elements 1 and 2, even if the device reports fewer output channels.
    const UInt32 last = static_cast<UInt32>(std::max(outputChannels(), 2));
    for (UInt32 element = 1; element <= last; ++element) {
        if (settableProperty(id_, HAL::address(kAudioDevicePropertyVolumeScalar, kOutput, element))) {
            elements.push_back(element);
        }
    }
    return elements;
}

std::optional<Float32> AudioDevice::volume() const {
    const auto elements = volumeElements();
    if (elements.empty()) return std::nullopt;
    // Reads the first element only; channels set to different levels elsewhere do not show.
    return HAL::scalar<Float32>(id_, HAL::address(kAudioDevicePropertyVolumeScalar, kOutput, elements.front()));
}

std::optional<bool> AudioDevice::isMuted() const {
    const auto value = HAL::scalar<UInt32>(id_, HAL::address(kAudioDevicePropertyMute, kOutput));
    // Empty means that there is no mute state to read, which is not the same as unmuted.
    if (!value) return std::nullopt;
    return *value != 0;
}

bool AudioDevice::canMute() const {
    return settableProperty(id_, HAL::address(kAudioDevicePropertyMute, kOutput));
}

bool AudioDevice::isListedOutput() const {
    // A device must have output channels, be allowed as default output and be visible. The prefix
    // test keeps the program's own devices out of the list.
    return outputChannels() > 0 && canBeDefaultOutput() && !isHidden() &&
           !uid().starts_with(kOwnDeviceUIDPrefix);
}

void AudioDevice::setVolume(Float32 value) const {
    const auto elements = volumeElements();
    if (elements.empty()) return;
    const Float32 clamped = std::clamp(value, 0.0F, 1.0F);
    // Every element gets the same value, so differences between channels are lost. An error ends
    // the loop, and the elements before it keep the new level.
    for (const UInt32 element : elements) {
        const auto address = HAL::address(kAudioDevicePropertyVolumeScalar, kOutput, element);
        // The name is read only for the error: a volume drag writes often.
        if (const OSStatus status = AudioObjectSetPropertyData(id_, &address, 0, nullptr, sizeof clamped, &clamped);
            status != kAudioHardwareNoError) {
            throw VantrelAudioError::coreAudio("set volume of " + name(), status);
        }
    }
}

void AudioDevice::setMuted(bool muted) const {
    const auto address = HAL::address(kAudioDevicePropertyMute, kOutput);
    // A device without a settable mute is left alone without an error; canMute() makes the same
    // test beforehand.
    if (!settableProperty(id_, address)) return;
    const UInt32 value = muted ? 1 : 0;
    if (const OSStatus status = AudioObjectSetPropertyData(id_, &address, 0, nullptr, sizeof value, &value);
        status != kAudioHardwareNoError) {
        throw VantrelAudioError::coreAudio(std::string(muted ? "mute" : "unmute") + " " + name(), status);
    }
}

std::vector<AudioDevice> AudioDevice::all() {
    const auto ids = HAL::array<AudioObjectID>(kAudioObjectSystemObject,
                                               HAL::address(kAudioHardwarePropertyDevices), 0);
    return {ids.begin(), ids.end()};
}

std::vector<AudioDevice> AudioDevice::outputs() {
    auto devices = all();
    std::erase_if(devices, [](const AudioDevice& device) { return !device.isListedOutput(); });
    return devices;
}

std::optional<AudioDevice> AudioDevice::find(const std::string& uid) {
    // uid() gives empty text when it cannot be read, so an empty query would match such a device.
    if (uid.empty()) return std::nullopt;
    for (const auto& device : all()) {
        if (device.uid() == uid) return device;
    }
    return std::nullopt;
}

// Searches all devices, including those that outputs() leaves out, such as hidden ones.
AudioDevice AudioDevice::findOutput(const std::string& query) { return findOutput(query, all()); }

// Looks for an exact UID in the whole list before it tries names, so a name that happens to
// contain the query cannot win over the device meant. Throws when nothing fits or the query is
// empty.
std::size_t AudioDevice::findOutputIndex(
    const std::string& query,
    const std::vector<std::reference_wrapper<const OutputDeviceDescription>>& list) {
    if (query.empty()) throw VantrelAudioError::noSuchDevice(query);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].get().uid() != query) continue;
        if (list[i].get().outputChannels() > 0) return i;
        // The UID named a device without output, so the search ends here and does not slip to
        // another device by name.
        throw VantrelAudioError::noSuchDevice(query);
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& element = list[i].get();
        // Part of a name is enough and case does not matter: "desk" finds "Desk Speakers". The
        // first match in list order wins.
        if (element.outputChannels() > 0 && LocalizedText::containsIgnoringCase(element.name(), query)) return i;
    }
    throw VantrelAudioError::noSuchDevice(query);
}

namespace SystemOutput {

namespace {
std::optional<AudioDevice> defaultDevice(AudioObjectPropertySelector selector) {
    const auto id = HAL::scalar<UInt32>(kAudioObjectSystemObject, HAL::address(selector));
    // The system answers with the unknown object when no device is set; that is no device to hand
    // out.
    if (!id || *id == kAudioObjectUnknown) return std::nullopt;
    return AudioDevice(*id);
}
}  // namespace

std::optional<AudioDevice> current() { return defaultDevice(kAudioHardwarePropertyDefaultOutputDevice); }
std::optional<AudioDevice> systemSounds() {
    return defaultDevice(kAudioHardwarePropertyDefaultSystemOutputDevice);
}

// Changes the default output only; the device for system sounds is a separate property and is not
// written here.
void set(const AudioDevice& device) {
    const auto address = HAL::address(kAudioHardwarePropertyDefaultOutputDevice);
    // A named copy, because the call needs the address of the id.
    const AudioObjectID id = device.id();
    VantrelAudioError::check(
        AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof id, &id),
        "set default output");
}

}  // namespace SystemOutput
