#pragma once
// MultiOutput: the aggregate devices the program builds around several
// output devices. The composition rules shared by the route device of an app
// route and the stacked device that plays the system output on several
// devices: members without duplicates or the program's own devices, wired
// devices first (the first one keeps the clock), and the description
// dictionary the audio hardware is given.

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VantrelAudio/AudioDevice.h"
#include "platform/foundation/PropertyList.h"

class MultiOutput {
public:
    static constexpr std::string_view uidPrefix = "app.qoval.vantrel.";
    static constexpr std::string_view deviceName = "Vantrel";

    /// Keeps the first device of each UID; drops devices whose UID is empty
    /// or unreadable and the program's own devices.
    static std::vector<AudioDevice> distinct(const std::vector<AudioDevice>& devices);

    /// Stable sort by connection: built-in, USB, HDMI and DisplayPort first;
    /// aggregate, virtual and other next; Bluetooth and AirPlay last.
    static std::vector<AudioDevice> orderedForClock(const std::vector<AudioDevice>& devices);
    /// The same order for any elements, given how to read each one's
    /// transport. Each transport is read exactly once, before sorting: a
    /// device can vanish between two reads, and a comparator whose answers
    /// change while the standard library sorts breaks the sort itself.
    template <class Element>
    static std::vector<Element> orderedForClock(
        std::vector<Element> elements, const std::function<AudioDevice::Transport(const Element&)>& transport) {
        std::vector<std::pair<int, std::size_t>> keys;
        keys.reserve(elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i) keys.emplace_back(clockClass(transport(elements[i])), i);
        std::stable_sort(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Element> ordered;
        ordered.reserve(elements.size());
        for (const auto& [key, index] : keys) ordered.push_back(std::move(elements[index]));
        return ordered;
    }

    /// The stacked, public aggregate of `memberUIDs` with the first as clock.
    static PropertyList::Dictionary description(const std::string& uid,
                                                const std::vector<std::string>& memberUIDs);

private:
    static int clockClass(AudioDevice::Transport transport) noexcept;
};
