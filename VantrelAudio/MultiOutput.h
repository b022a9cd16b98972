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
    template <class Element>
    static std::vector<Element> orderedForClock(
        std::vector<Element> elements, const std::function<AudioDevice::Transport(const Element&)>& transport) {
        std::stable_sort(elements.begin(), elements.end(), [&](const Element& a, const Element& b) {
            return clockClass(transport(a)) < clockClass(transport(b));
        });
        return elements;
    }

    /// The stacked, public aggregate of `memberUIDs` with the first as clock.
    static PropertyList::Dictionary description(const std::string& uid,
                                                const std::vector<std::string>& memberUIDs);

private:
    static int clockClass(AudioDevice::Transport transport) noexcept;
};
