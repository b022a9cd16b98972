/*
 * Prepares the parts of a multi-output device: it filters the chosen devices, ranks transports for
 * the clock choice and writes the dictionary that describes the aggregate. The order of the member
 * UIDs carries meaning, since the first one becomes the clock master.
 */
#include <set>

#include "VantrelAudio/MultiOutput.h"

// The first device with a given UID wins and the input order is kept, so A, B, A gives A, B.
// Devices without a UID and those with the program's own prefix are dropped.
std::vector<AudioDevice> MultiOutput::distinct(const std::vector<AudioDevice>& devices) {
    std::vector<AudioDevice> kept;
    std::set<std::string> seen;
    for (const auto& device : devices) {
        const auto uid = device.uid();
        if (uid.empty() || uid.starts_with(uidPrefix) || !seen.insert(uid).second) continue;
        kept.push_back(device);
    }
    return kept;
}

int MultiOutput::clockClass(AudioDevice::Transport transport) noexcept {
    using T = AudioDevice::Transport;
    // There is no default case, so the compiler can warn when a transport is added. The return
    // after the switch covers values outside the enumeration.
    switch (transport) {
        case T::builtIn:
        case T::usb:
        case T::hdmi:
        case T::displayPort:
            return 0;
        case T::aggregate:
        case T::virtualDevice:
        case T::other:
            return 1;
        case T::bluetooth:
        case T::bluetoothLE:
        case T::airPlay:
            return 2;
    }
    return 1;
}

std::vector<AudioDevice> MultiOutput::orderedForClock(const std::vector<AudioDevice>& devices) {
    return orderedForClock<AudioDevice>(devices, [](const AudioDevice& d) { return d.transport(); });
}

// For members A, B, C the master is A and the drift values are 0, 1, 1: the master is the time
// reference, so only the others are corrected. An empty list gives an empty master and no
// subdevices.
PropertyList::Dictionary MultiOutput::description(const std::string& uid,
                                                  const std::vector<std::string>& memberUIDs) {
    PropertyList::Array subdevices;
    for (std::size_t i = 0; i < memberUIDs.size(); ++i) {
        subdevices.push_back(PropertyList::Dictionary{{"uid", memberUIDs[i]}, {"drift", i == 0 ? 0 : 1}});
    }
    return {
        {"name", std::string(deviceName)},
        {"uid", uid},
        {"master", memberUIDs.empty() ? std::string() : memberUIDs.front()},
        {"subdevices", std::move(subdevices)},
        {"stacked", 1},
        {"private", 0},
    };
}
