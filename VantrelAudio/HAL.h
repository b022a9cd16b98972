#pragma once
// HAL: typed, failure-tolerant reads of audio object properties.
//
// Reads never throw: a failed read yields nothing (or the empty list, or 0),
// so that device and process lists can be built while devices come and go.
// The helpers keep no state and may be called from any thread except the
// real-time IO thread.

#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "platform/hal/AudioHardware.h"

namespace HAL {

constexpr AudioObjectPropertyAddress address(
    AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
    AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) {
    return {selector, scope, element};
}

/// One fixed-size value: UInt32 (also for Booleans, non-zero meaning true),
/// Float32 or Float64.
template <class T>
std::optional<T> scalar(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    static_assert(std::is_same_v<T, UInt32> || std::is_same_v<T, Float32> ||
                  std::is_same_v<T, Float64>);
    T value{};
    UInt32 size = sizeof(T);
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != 0) {
        return std::nullopt;
    }
    return value;
}

/// A property-list object property, taken over from the hardware.
std::optional<PropertyList> objectValue(AudioObjectID object,
                                        const AudioObjectPropertyAddress& address);

/// A text property.
std::optional<std::string> string(AudioObjectID object, const AudioObjectPropertyAddress& address);

/// An object property cast to the wanted type: a list of texts
/// (std::vector<std::string>), a dictionary, or the property list itself.
template <class T>
std::optional<T> object(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    auto value = objectValue(object, address);
    if (!value) return std::nullopt;
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return value->strings();
    } else if constexpr (std::is_same_v<T, PropertyList::Dictionary>) {
        if (const auto* dict = value->dictionary()) return *dict;
        return std::nullopt;
    } else {
        static_assert(std::is_same_v<T, PropertyList>);
        return value;
    }
}

namespace detail {
// Far beyond any real list (four million object IDs or stream entries); a
// larger size is a broken answer, not a list to make room for.
constexpr UInt32 kMaxListBytes = 16U << 20;

// Raw list read with the retry rules; returns the bytes of whole elements.
std::vector<unsigned char> arrayBytes(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address,
                                      std::size_t elementSize, const void* zero);
}  // namespace detail

/// A list of fixed-size elements (object ids). A list that grows between the
/// size query and the read is read again, three attempts in all; anything
/// else that goes wrong yields the empty list.
template <class T>
std::vector<T> array(AudioObjectID object, const AudioObjectPropertyAddress& address, T zero) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto bytes = detail::arrayBytes(object, address, sizeof(T), &zero);
    std::vector<T> elements(bytes.size() / sizeof(T), zero);
    if (!bytes.empty()) std::memcpy(elements.data(), bytes.data(), bytes.size());
    return elements;
}

/// Far beyond any real device; more is a broken answer, and a device's
/// channels are walked one by one (its volume elements), so believing it
/// would stall the program.
constexpr int kMaxChannels = 1024;

/// The total number of channels of a device's streams in `scope`; 0 when
/// it has none, they cannot be read or they add up past kMaxChannels.
int channelCount(AudioObjectID device, AudioObjectPropertyScope scope);

/// Ends what a tap-fed aggregate device holds, each part only when present
/// and reset as it goes: the IO block first (stopped, if running, then
/// destroyed), so that no cycle runs on a destroyed device, then the device,
/// then the tap. The caller is done with them whatever the audio system
/// answers; a part whose removal it refuses is kept among the refused
/// removals below. A second call does nothing.
void closeTapDevice(bool& running, AudioDeviceIOProcID& proc, AudioObjectID& aggregate, AudioObjectID& tap) noexcept;

/// The objects whose removal the audio system refused when their owner let
/// them go. Left alone, such a tap would keep capturing its processes beside
/// the tap of the route that follows. They are tried again every 3 s on the
/// main queue for a minute, then left to the audio system with a log line.
struct RefusedRemovals {
    std::vector<std::pair<AudioObjectID, AudioDeviceIOProcID>> ioBlocks;  // device, block
    std::vector<AudioObjectID> aggregates;
    std::vector<AudioObjectID> taps;
    bool empty() const noexcept { return ioBlocks.empty() && aggregates.empty() && taps.empty(); }
};

/// Whether a removal is over: done now, or the object had gone before.
bool removalDone(OSStatus status) noexcept;

/// Tries again to remove every refused object: IO blocks, then devices, then
/// taps. An object that is gone by now is forgotten. True when nothing is
/// left.
bool retryRefusedRemovals() noexcept;
RefusedRemovals refusedRemovalsForTesting();

}  // namespace HAL
