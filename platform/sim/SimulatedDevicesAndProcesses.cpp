// The simulated hardware's world: the devices that are plugged in, the
// default outputs, volumes and mutes, and the processes that have opened
// audio, changed from outside as a person or another program would.

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/OSLogStore.h"
#include "platform/foundation/UUID.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedAudioHardwareCall.h"

namespace sim {

// ---------------------------------------------------------------------------
// The world.

AudioObjectID SimulatedAudioHardware::addDevice(DeviceSpec spec) {
    AudioObjectID id = 0;
    mutate([&] {
        // Devices, streams and processes draw their ids from this one counter, so an id never
        // names two kinds of object. With nextID_ at 10, a device with two output streams and one
        // input stream becomes 10, its outputs 11 and 12, its input 13.
        id = nextID_++;
        Device device;
        device.spec = std::move(spec);
        for (std::size_t i = 0; i < device.spec.outputStreams.size(); ++i) {
            const AudioObjectID stream = nextID_++;
            streams_[stream] = Stream{id, device.spec.streamLatency};
            device.outputStreamIDs.push_back(stream);
        }
        for (std::size_t i = 0; i < device.spec.inputStreams.size(); ++i) {
            const AudioObjectID stream = nextID_++;
            streams_[stream] = Stream{id, 0};
            device.inputStreamIDs.push_back(stream);
        }
        // Asked before the next line moves `device` into its entry; afterwards the local no longer
        // holds the spec.
        const bool canBeDefault = canBeDefaultOutput(device);
        addDeviceEntry(id, std::move(device));
        deviceOrder_.push_back(id);
        changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        refreshAggregates();
        // The audio system has a default output whenever a device can be
        // one: the first to arrive after the last one left becomes it. Like
        // a replacement for an unplugged default, it is not kept as the
        // user's choice.
        if (canBeDefault) {
            // Each default is judged separately, so a newcomer may fill one and leave the other.
            // Assigning directly instead of through setDefault is what keeps this choice out of
            // the persisted state.
            for (auto* current : {&defaultOutput_, &defaultSystemOutput_}) {
                if (*current != kAudioObjectUnknown) continue;
                *current = id;
                changed(kAudioObjectSystemObject, current == &defaultOutput_
                                                      ? kAudioHardwarePropertyDefaultOutputDevice
                                                      : kAudioHardwarePropertyDefaultSystemOutputDevice);
            }
        }
    });
    // Must stay outside mutate: the clock thread takes mutex_ while it holds clockMutex_, and
    // wakeClock takes clockMutex_, so calling it under mutex_ could deadlock.
    wakeClock();  // a recording may have something to write again
    return id;
}

// An unknown id changes and announces nothing. For a known one the order matters: the stream lists
// are read while the entry still exists, and the device leaves both devices_ and deviceOrder_
// before a replacement default is looked for.
void SimulatedAudioHardware::removeDevice(AudioObjectID device) {
    mutate([&] {
        const auto it = devices_.find(device);
        if (it == devices_.end()) return;
        for (auto stream : it->second.outputStreamIDs) streams_.erase(stream);
        for (auto stream : it->second.inputStreamIDs) streams_.erase(stream);
        // An aggregate's IO blocks go with it.
        dropIOProcs(device);
        eraseDeviceEntry(it);
        // replacementDefault looks up each listed id with at(), which throws for an id that is
        // missing from devices_, so the list and the map have to shrink together.
        std::erase(deviceOrder_, device);
        changed(device, kAudioDevicePropertyDeviceIsAlive);
        refreshAggregates();
        changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        if (defaultOutput_ == device) {
            // Assigned without setDefault, so the persisted choice still names the device that
            // left. The result is kAudioObjectUnknown when no device qualifies, and addDevice
            // fills that gap when one arrives.
            defaultOutput_ = replacementDefault();
            changed(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
        }
        if (defaultSystemOutput_ == device) {
            defaultSystemOutput_ = replacementDefault();
            changed(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultSystemOutputDevice);
        }
    });
}

// Decides which devices may become a default automatically; setDefault does not consult it, so an
// explicit choice is not bound by these conditions.
bool SimulatedAudioHardware::canBeDefaultOutput(const Device& device) {
    const auto& spec = device.spec;
    return !device.aggregate && spec.canBeDefaultOutput && !spec.hidden && !spec.outputStreams.empty();
}

// Takes the first that qualifies in deviceOrder_, to which addDevice appends. With 10, 14 and 17
// listed and 14 hidden, removing 10 gives 17. The caller holds the lock.
AudioObjectID SimulatedAudioHardware::replacementDefault() const {
    for (auto id : deviceOrder_) {
        if (canBeDefaultOutput(devices_.at(id))) return id;
    }
    return kAudioObjectUnknown;
}

// The device comes back as a new object with a new id and a new uid. If it was the default, the
// removal hands that role to a replacement, and the reconnected device regains it only if none was
// found. An unknown id throws std::out_of_range from at().
AudioObjectID SimulatedAudioHardware::reconnectAirPlay(AudioObjectID device) {
    DeviceSpec spec;
    {
        std::lock_guard lock(mutex_);
        // Copied before removeDevice destroys the entry, and in a scope of its own because
        // removeDevice takes the same mutex through mutate.
        spec = devices_.at(device).spec;
    }
    removeDevice(device);
    return connectAirPlay(std::move(spec));
}

AudioObjectID SimulatedAudioHardware::connectAirPlay(DeviceSpec spec) {
    // One counter serves every instance in the program, and being atomic it needs no lock. The
    // first uid ends in "-5000-Audio", the next in "-5001-Audio". Volumes and mutes are persisted
    // by uid, so each connection starts under a fresh key.
    static std::atomic<unsigned> session{5000};
    spec.uid = UUID::make() + "-" + std::to_string(session++) + "-Audio";
    return addDevice(std::move(spec));
}

std::optional<DeviceSpec> SimulatedAudioHardware::deviceSpec(AudioObjectID device) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(device);
    if (it == devices_.end()) return std::nullopt;
    return it->second.spec;
}

AudioObjectID SimulatedAudioHardware::defaultOutput() const {
    std::lock_guard lock(mutex_);
    return defaultOutput_;
}

std::optional<AudioObjectID> SimulatedAudioHardware::deviceWithUID(const std::string& uid) const {
    std::lock_guard lock(mutex_);
    return findDevice(uid);
}

std::vector<AudioObjectID> SimulatedAudioHardware::deviceIDs() const {
    std::lock_guard lock(mutex_);
    return deviceOrder_;
}

// Besides switching the default, choosing an AirPlay device writes the log entries that go with
// it. Choosing the current default again does neither.
void SimulatedAudioHardware::setDefaultOutput(AudioObjectID device) {
    std::optional<std::pair<std::string, AirPlayReceiver>> airPlay;
    mutate([&] {
        if (defaultOutput_ == device) return;
        setDefault(kAudioHardwarePropertyDefaultOutputDevice, device);
        const auto it = devices_.find(device);
        if (it != devices_.end() && it->second.spec.airPlayReceiver) {
            // Copied out under the lock, because the device's entry may be gone by the time the
            // log is written. An empty `airPlay` afterwards means there is nothing to log.
            airPlay.emplace(it->second.spec.uid, *it->second.spec.airPlayReceiver);
        }
    });
    if (!airPlay) return;
    const auto& [uid, receiver] = *airPlay;
    // Read once, so that all four entries carry the same time and only their order of writing
    // tells them apart.
    const auto date = RunLoop::main().date();
    auto& log = OSLogStore::local();
    const auto controlCenter = [&](std::string message) {
        log.write({date, "ControlCenter", "com.apple.controlcenter", "sound", std::move(message)});
    };
    controlCenter("AVAudioController set output device: " + receiver.name + " -> " + receiver.id);
    controlCenter("AVAudioController: merging output device: " + receiver.name + ": " + receiver.id +
                  ", id: " + receiver.id + ", features: 0");
    log.write({date, "coreaudiod", "com.apple.audio", "device",
               "HALS_Device::Activate: activating device " + std::to_string(device) + " " + uid +
                   " Transport Type: airp"});
    controlCenter("AVAudioController set output completed");
}

void SimulatedAudioHardware::setDefaultSystemOutput(AudioObjectID device) {
    mutate([&] {
        if (defaultSystemOutput_ == device) return;
        setDefault(kAudioHardwarePropertyDefaultSystemOutputDevice, device);
    });
}

// Runs under the lock, inside a mutate or a contract call, which delivers the announcement
// afterwards. Any selector other than the default output's is taken to mean the system output.
void SimulatedAudioHardware::setDefault(AudioObjectPropertySelector selector, AudioObjectID device) {
    auto& target = selector == kAudioHardwarePropertyDefaultOutputDevice ? defaultOutput_ : defaultSystemOutput_;
    // Only a real change is announced, but the choice is persisted either way: a device that
    // became the default automatically is recorded once it is set through here.
    if (target != device) {
        target = device;
        changed(kAudioObjectSystemObject, selector);
    }
    const auto it = devices_.find(device);
    // The uid is stored because object ids are just handed out in order of arrival. An id with no
    // device leaves this empty, which clears the stored choice.
    std::optional<std::string> uid;
    if (it != devices_.end()) uid = it->second.spec.uid;
    persist([selector, uid](AudioSystemState& state) {
        (selector == kAudioHardwarePropertyDefaultOutputDevice ? state.defaultOutput : state.defaultSystemOutput) = uid;
    });
}

void SimulatedAudioHardware::setVolume(AudioObjectID device, UInt32 element, Float32 value) {
    mutate([&] {
        const auto it = devices_.find(device);
        // The check also keeps the operator[] below from creating a control that the device does
        // not have.
        if (it == devices_.end() || !it->second.spec.volumes.contains(element)) return;
        // A value of 1.5 is stored as 1.0 and -0.2 as 0.0; the clamped value is also the one
        // persisted.
        const Float32 clamped = std::clamp(value, 0.0F, 1.0F);
        it->second.spec.volumes[element].value = clamped;
        changed(device, kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, element);
        persist([uid = it->second.spec.uid, element, clamped](AudioSystemState& state) {
            state.volumes[uid][element] = clamped;
        });
    });
}

void SimulatedAudioHardware::setMuted(AudioObjectID device, bool muted) {
    mutate([&] {
        const auto it = devices_.find(device);
        // A device without a mute control ignores the request; one that has it announces the
        // change even if the state was already the same.
        if (it == devices_.end() || !it->second.spec.mute) return;
        it->second.spec.mute->muted = muted;
        changed(device, kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput);
        persist([uid = it->second.spec.uid, muted](AudioSystemState& state) { state.mutes[uid] = muted; });
    });
}

AudioObjectID SimulatedAudioHardware::addProcess(ProcessSpec spec) {
    AudioObjectID id = 0;
    mutate([&] {
        id = nextID_++;
        Process process;
        process.spec = std::move(spec);
        processes_.emplace(id, std::move(process));
        processOrder_.push_back(id);
        changed(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    });
    return id;
}

void SimulatedAudioHardware::removeProcess(AudioObjectID process) {
    mutate([&] {
        if (processes_.erase(process) == 0) return;
        // processWithPID looks up every id in this list with at(), so an id left behind here would
        // make it throw.
        std::erase(processOrder_, process);
        changed(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    });
}

void SimulatedAudioHardware::setProcessPlaying(AudioObjectID process, bool playing) {
    mutate([&] {
        const auto it = processes_.find(process);
        // Repeating the current state is silent, so listeners hear only of actual starts and
        // stops.
        if (it == processes_.end() || it->second.spec.playing == playing) return;
        it->second.spec.playing = playing;
        changed(process, kAudioProcessPropertyIsRunningOutput);
    });
}

std::optional<AudioObjectID> SimulatedAudioHardware::processWithPID(SInt32 pid) const {
    std::lock_guard lock(mutex_);
    for (const auto id : processOrder_) {
        // If several processes share a pid, the one added first is returned.
        if (processes_.at(id).spec.pid == pid) return id;
    }
    return std::nullopt;
}

std::vector<AudioObjectID> SimulatedAudioHardware::processIDs() const {
    std::lock_guard lock(mutex_);
    return processOrder_;
}

std::optional<ProcessSpec> SimulatedAudioHardware::processSpec(AudioObjectID process) const {
    std::lock_guard lock(mutex_);
    const auto it = processes_.find(process);
    if (it == processes_.end()) return std::nullopt;
    const ProcessSpec& spec = it->second.spec;
    // Built field by field rather than copied whole: of the signal only kind, frequency and level
    // are carried over, and whatever else it holds stays at its default in the result.
    ProcessSpec copy{spec.pid, spec.bundleID, spec.playing, {}};
    copy.signal.kind = spec.signal.kind;
    copy.signal.frequency = spec.signal.frequency;
    copy.signal.level = spec.signal.level;
    return copy;
}

// An unknown device and a missing element both give nullopt, so the caller cannot tell them apart.
std::optional<Float32> SimulatedAudioHardware::volumeOf(AudioObjectID device, UInt32 element) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(device);
    if (it == devices_.end()) return std::nullopt;
    const auto control = it->second.spec.volumes.find(element);
    if (control == it->second.spec.volumes.end()) return std::nullopt;
    return control->second.value;
}

}  // namespace sim
