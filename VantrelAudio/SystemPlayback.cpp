/*
 * Resolves the system output into the real devices that play its sound, keyed by UID. A plain
 * device stands for itself, while an aggregate is expanded into its active members, provided it is
 * stacked. The result is all or nothing: one unusable member makes the whole resolution throw.
 */
#include "VantrelAudio/SystemPlayback.h"

#include "VantrelAudio/HAL.h"
#include "VantrelAudio/MultiOutput.h"
#include "VantrelAudio/VantrelAudioError.h"

namespace {

const std::string kMultiPrefix = std::string(MultiOutput::uidPrefix) + "multi.";

// A failed read counts as not alive.
bool alive(const AudioDevice& device) {
    return HAL::scalar<UInt32>(device.id(), HAL::address(kAudioDevicePropertyDeviceIsAlive)).value_or(0) != 0;
}

}  // namespace

// The UID test recognises the program's own multi-output devices even when their transport reads
// as something else.
bool SystemPlayback::isAggregate(const AudioDevice& device) {
    return device.transport() == AudioDevice::Transport::aggregate || device.uid().starts_with(kMultiPrefix);
}

SystemPlayback SystemPlayback::resolve(const std::optional<AudioDevice>& device) {
    const auto unusable = [] { return VantrelAudioError::noSuchDevice("system output"); };
    if (!device) throw unusable();
    if (!alive(*device) || device->outputChannels() < 1) throw unusable();
    const std::string uid = device->uid();
    if (uid.empty()) throw unusable();
    // Of the devices with the program's prefix, only multi-output ones can be the system output
    // here; others are refused.
    if (uid.starts_with(MultiOutput::uidPrefix) && !uid.starts_with(kMultiPrefix)) throw unusable();

    std::map<std::string, AudioDevice> outputs;
    if (isAggregate(*device)) {
        const auto composition = HAL::object<PropertyList::Dictionary>(
            device->id(), HAL::address(kAudioAggregateDevicePropertyComposition));
        // An unreadable composition, or one without a numeric "stacked" entry, leaves this false,
        // and aggregateOutputs then throws.
        bool stacked = false;
        if (composition) {
            if (const auto it = composition->find("stacked"); it != composition->end()) {
                stacked = it->second.number().value_or(0) != 0;
            }
        }
        // The active list is used rather than the composition's own, so members that are
        // configured but not active do not count.
        const auto ids = HAL::array<AudioObjectID>(
            device->id(), HAL::address(kAudioAggregateDevicePropertyActiveSubDeviceList), 0);
        const std::vector<AudioDevice> members(ids.begin(), ids.end());
        outputs = aggregateOutputs(stacked, members, [](const AudioDevice& d) { return d.uid(); });
    } else {
        outputs.emplace(uid, *device);
    }
    return {*device, uid, std::move(outputs)};
}

std::map<std::string, AudioDevice> SystemPlayback::aggregateOutputs(
    bool stacked, const std::vector<AudioDevice>& members,
    const std::function<std::string(const AudioDevice&)>& readUID) {
    // This is checked before any member is looked at: only a stacked aggregate plays the same
    // channels on each member, so another layout can't be followed device by device.
    if (!stacked) {
        throw VantrelAudioError::coreAudio("follow the system aggregate's channel layout",
                                           kAudioDeviceUnsupportedFormatError);
    }
    std::map<std::string, AudioDevice> outputs;
    for (const auto& member : members) {
        const std::string uid = readUID(member);
        // The aggregate may list itself; whatever `readUID` reports, the
        // member's own transport and UID tell that it is an aggregate (the
        // aggregate itself or another).
        const bool usable = !isAggregate(member) && alive(member) && member.outputChannels() >= 1 &&
                            !uid.starts_with(kMultiPrefix) && !uid.starts_with(MultiOutput::uidPrefix) &&
                            !uid.empty() && !outputs.contains(uid);
        // Skipping a bad member would leave a device that plays without being followed, so it
        // throws instead. Members A and B give two entries; A, B, A throws at the third because A
        // is already in the map.
        if (!usable) throw VantrelAudioError::noSuchDevice("active system output member");
        outputs.emplace(uid, member);
    }
    // An empty member list passes the loop without an error, so it is refused here.
    if (outputs.empty()) throw VantrelAudioError::noSuchDevice("active system output members");
    return outputs;
}
