// The simulated hardware's lasting state: what it writes through to the
// state file every process of the user shares, and what it takes from it.

#include "platform/foundation/SystemLog.h"
#include "platform/sim/SimulatedAudioHardware.h"

namespace sim {

// stateMutex_ is held throughout, so a saveState() on another thread cannot run halfway. A fresh
// start overwrites the file with the hardware's current state; otherwise the file's state is
// applied to the hardware. stateFile_ is set last: on a first call it is still null during
// restore(), so persist() drops what restoring reports instead of queueing it for the file it came
// from.
void SimulatedAudioHardware::keepStateIn(const std::filesystem::path& path, bool fresh) {
    auto file = std::make_unique<AudioSystemStateFile>(path);
    std::lock_guard saving(stateMutex_);
    if (fresh) {
        // lastingState() locks mutex_ itself, so it is called before this method takes that lock.
        file->replace(lastingState());
    } else {
        const auto state = file->read();
        std::vector<Notification> out;
        {
            std::lock_guard lock(mutex_);
            restore(state);
            // The queued notifications are taken out under mutex_ and delivered once it is
            // released, so deliver() does not run inside that lock.
            out.swap(pending_);
        }
        deliver(std::move(out));
    }
    std::lock_guard lock(mutex_);
    stateFile_ = std::move(file);
}

std::optional<std::filesystem::path> SimulatedAudioHardware::stateFile() const {
    std::lock_guard lock(mutex_);
    if (!stateFile_) return std::nullopt;
    return stateFile_->path();
}

// Takes no lock, although saveState() and keepStateIn() guard unsaved_ and stateFile_ with mutex_,
// so the caller has to hold it.
void SimulatedAudioHardware::persist(StateChange change) {
    if (stateFile_) unsaved_.push_back(std::move(change));
}

// Lock order is stateMutex_, then mutex_. The second is held just for the swap, so the file is
// updated without blocking the hardware, while the first keeps two batches from overtaking each
// other.
void SimulatedAudioHardware::saveState() {
    std::lock_guard saving(stateMutex_);
    std::vector<StateChange> changes;
    {
        std::lock_guard lock(mutex_);
        changes.swap(unsaved_);
    }
    // Also covers a missing state file: persist() queues nothing without one, so past this point
    // stateFile_ is set.
    if (changes.empty()) return;
    stateFile_->update([&](AudioSystemState& state) {
        for (const auto& change : changes) change(state);
    });
}

// Private aggregates are left out, and volumes and mutes stay empty here. A default whose id
// matches no device is stored as absent.
AudioSystemState SimulatedAudioHardware::lastingState() const {
    std::lock_guard lock(mutex_);
    AudioSystemState state;
    for (const auto id : deviceOrder_) {
        const Device& device = devices_.at(id);
        if (device.aggregate && !device.aggregate->isPrivate) {
            state.aggregates.push_back({device.spec.uid, device.spec.name, device.aggregate->description});
        }
    }
    const auto uidOf = [&](AudioObjectID id) -> std::optional<std::string> {
        const auto it = devices_.find(id);
        if (it == devices_.end()) return std::nullopt;
        return it->second.spec.uid;
    };
    state.defaultOutput = uidOf(defaultOutput_);
    state.defaultSystemOutput = uidOf(defaultSystemOutput_);
    return state;
}

// Expects mutex_ to be held. Aggregates come first because the defaults, volumes and mutes may
// name one by UID. Entries that do not fit the present devices are skipped.
void SimulatedAudioHardware::restore(const AudioSystemState& state) {
    for (const auto& aggregate : state.aggregates) {
        const auto leftOut = [&](const std::string& why) {
            SystemLog::log("[audio-system] Not creating the aggregate device " + aggregate.uid +
                           " kept in the audio system's state again: " + why);
        };
        if (findDevice(aggregate.uid)) {
            leftOut("a device of this world has its UID");
            continue;
        }
        if (aggregateFrom(aggregate.composition).isPrivate) {
            leftOut("it is private");
            continue;
        }
        AudioObjectID id = 0;
        addAggregate(aggregate.composition, id);
    }
    for (const auto& [selector, uid] :
         {std::pair{kAudioHardwarePropertyDefaultOutputDevice, state.defaultOutput},
          std::pair{kAudioHardwarePropertyDefaultSystemOutputDevice, state.defaultSystemOutput}}) {
        if (!uid) continue;
        const auto id = findDevice(*uid);
        if (!id) continue;
        const DeviceSpec& spec = devices_.at(*id).spec;
        if (spec.outputStreams.empty() || !spec.canBeDefaultOutput) continue;
        setDefault(selector, *id);
    }
    for (const auto& [uid, elements] : state.volumes) {
        const auto id = findDevice(uid);
        if (!id) continue;
        for (const auto& [element, value] : elements) {
            auto& controls = devices_.at(*id).spec.volumes;
            // Checked first because the subscript below would otherwise add a control the device
            // does not have.
            if (!controls.contains(element)) continue;
            controls[element].value = value;
            changed(*id, kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, element);
        }
    }
    for (const auto& [uid, muted] : state.mutes) {
        const auto id = findDevice(uid);
        if (!id || !devices_.at(*id).spec.mute) continue;
        devices_.at(*id).spec.mute->muted = muted;
        changed(*id, kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput);
    }
}

}  // namespace sim
