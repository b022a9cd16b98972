// The simulated hardware's taps, aggregate devices and IO blocks: the
// devices by UID, what aggregates take from their members, and the contract
// calls that create, change and destroy them.

#include <algorithm>
#include <utility>

#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedAudioHardwareCall.h"
#include "platform/sim/SimulatedIOProc.h"

namespace sim {

namespace {

// Creates, changes and destroys taps, aggregate devices and IO blocks. aggregateFrom() parses a
// description dictionary into an Aggregate, and refreshAggregate() derives the streams, sample
// rate and buffer size from whichever members are present. Members are named by UID, so
// deviceUIDs_ and tapUUIDs_ must stay in step with devices_ and taps_. IO blocks live in procs_
// and are made only for aggregates; stopping or destroying them takes ioMutex_ before the call
// begins.
std::string text(const PropertyList::Dictionary& dict, const char* key) {
    const auto it = dict.find(key);
    return it != dict.end() && it->second.string() ? *it->second.string() : std::string();
}

// Accepts a boolean or a number, so "private" may be given as true or as 1. A missing key or a
// value of another type counts as false.
bool flag(const PropertyList::Dictionary& dict, const char* key) {
    const auto it = dict.find(key);
    if (it == dict.end()) return false;
    if (const auto* b = it->second.boolean()) return *b;
    return it->second.number().value_or(0) != 0;
}

// Keeps the order of the list and any duplicates. Entries without a string "uid" are skipped, so
// the result can be shorter than the array.
std::vector<std::string> uidsOf(const PropertyList::Dictionary& dict, const char* key) {
    std::vector<std::string> uids;
    const auto it = dict.find(key);
    if (it == dict.end() || !it->second.array()) return uids;
    for (const auto& entry : *it->second.array()) {
        if (const auto* uid = entry.find("uid"); uid && uid->string()) uids.push_back(*uid->string());
    }
    return uids;
}

// The sub-devices and taps listed under `key` whose "drift" compensation is
// off (it is unless asked for, as on the real system).
void addUncorrected(const PropertyList::Dictionary& dict, const char* key, std::set<std::string>& uncorrected) {
    const auto it = dict.find(key);
    if (it == dict.end() || !it->second.array()) return;
    for (const auto& entry : *it->second.array()) {
        const auto* uid = entry.find("uid");
        const auto* drift = entry.find("drift");
        // "drift" may be a boolean or a number; an entry without it counts as uncorrected.
        // Sub-devices and taps are collected into the same set by aggregateFrom().
        const bool corrected = drift && (drift->boolean() ? *drift->boolean() : drift->number().value_or(0) != 0);
        if (uid && uid->string() && !corrected) uncorrected.insert(*uid->string());
    }
}

}  // namespace

// Returns a copy made under the lock, as the other queries here do, so the caller can go through
// it while taps come and go.
std::vector<AudioObjectID> SimulatedAudioHardware::tapIDs() const {
    std::lock_guard lock(mutex_);
    std::vector<AudioObjectID> ids;
    for (const auto& [id, tap] : taps_) ids.push_back(id);
    return ids;
}

std::optional<CATapDescription> SimulatedAudioHardware::tapDescription(AudioObjectID tap) const {
    std::lock_guard lock(mutex_);
    const auto it = taps_.find(tap);
    if (it == taps_.end()) return std::nullopt;
    return it->second.description;
}

std::vector<AudioObjectID> SimulatedAudioHardware::aggregateIDs() const {
    std::lock_guard lock(mutex_);
    std::vector<AudioObjectID> ids;
    for (const auto& [id, device] : devices_) {
        if (device.aggregate) ids.push_back(id);
    }
    return ids;
}

std::optional<PropertyList::Dictionary> SimulatedAudioHardware::aggregateDescription(AudioObjectID device) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(device);
    if (it == devices_.end() || !it->second.aggregate) return std::nullopt;
    return it->second.aggregate->description;
}

// Counts every IO block that exists, whether started or not.
int SimulatedAudioHardware::ioProcCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(procs_.size());
}

// Takes no lock itself, unlike the queries above. Several devices may share a UID; the first id in
// the set is the one that answers for it.
std::optional<AudioObjectID> SimulatedAudioHardware::findDevice(const std::string& uid) const {
    const auto found = deviceUIDs_.find(uid);
    if (found == deviceUIDs_.end() || found->second.empty()) return std::nullopt;
    return *found->second.begin();
}

// Devices must be added through here, or findDevice() will not see them. The UID is read before
// the device is moved into the table.
void SimulatedAudioHardware::addDeviceEntry(AudioObjectID id, Device device) {
    deviceUIDs_[device.spec.uid].insert(id);
    devices_.emplace(id, std::move(device));
}

// The UID entry goes first, because both its key and the id are read from the device entry that
// the last line erases. A UID whose last device has gone is removed altogether.
void SimulatedAudioHardware::eraseDeviceEntry(std::map<AudioObjectID, Device>::iterator entry) {
    const auto uid = deviceUIDs_.find(entry->second.spec.uid);
    if (uid != deviceUIDs_.end()) {
        uid->second.erase(entry->first);
        if (uid->second.empty()) deviceUIDs_.erase(uid);
    }
    devices_.erase(entry);
}

// Aggregates follow their members: the active list holds the members that
// are present, and the aggregate's streams are theirs, taps last on input.
// A change of one tap or aggregate touches only the aggregates that name it.
void SimulatedAudioHardware::refreshAggregates(const std::optional<std::string>& uid) {
    // Without a UID every aggregate is refreshed. With one, an aggregate is refreshed if that UID
    // is its own, its master's, a sub-device's or a tap's. Its own counts so that addAggregate()
    // can fill in the streams of the aggregate it has just added.
    for (auto& [id, device] : devices_) {
        if (!device.aggregate) continue;
        const Aggregate& aggregate = *device.aggregate;
        if (uid && device.spec.uid != *uid && aggregate.master != *uid &&
            std::find(aggregate.subdeviceUIDs.begin(), aggregate.subdeviceUIDs.end(), *uid) ==
                aggregate.subdeviceUIDs.end() &&
            std::find(aggregate.tapUIDs.begin(), aggregate.tapUIDs.end(), *uid) == aggregate.tapUIDs.end()) {
            continue;
        }
        refreshAggregate(id, device);
    }
}

// Rebuilds everything derived from the members from scratch, so repeating it without a change
// gives the same result and queues nothing.
void SimulatedAudioHardware::refreshAggregate(AudioObjectID id, Device& device) {
    Aggregate& aggregate = *device.aggregate;
    std::vector<AudioObjectID> active;
    for (const auto& uid : aggregate.subdeviceUIDs) {
        // An aggregate may hold another aggregate, never itself.
        const auto member = findDevice(uid);
        // A member that is absent is left out but stays in subdeviceUIDs, so it takes its old
        // place in the order when it returns.
        if (member && *member != id) active.push_back(*member);
    }
    // Compared before the move below replaces the old list. Order matters too: the same members in
    // another order count as a change.
    const bool changedMembers = active != aggregate.active;
    aggregate.active = std::move(active);
    DeviceSpec& spec = device.spec;
    spec.outputStreams.clear();
    spec.inputStreams.clear();
    device.outputStreamIDs.clear();
    device.inputStreamIDs.clear();
    // Streams are joined in member order: outputs {2} and {2, 2} give {2, 2, 2}. at() relies on
    // findDevice() having just found each of these ids.
    for (const auto member : aggregate.active) {
        const Device& m = devices_.at(member);
        spec.outputStreams.insert(spec.outputStreams.end(), m.spec.outputStreams.begin(), m.spec.outputStreams.end());
        spec.inputStreams.insert(spec.inputStreams.end(), m.spec.inputStreams.begin(), m.spec.inputStreams.end());
        device.outputStreamIDs.insert(device.outputStreamIDs.end(), m.outputStreamIDs.begin(), m.outputStreamIDs.end());
        device.inputStreamIDs.insert(device.inputStreamIDs.end(), m.inputStreamIDs.begin(), m.inputStreamIDs.end());
    }
    for (const auto& tapUID : aggregate.tapUIDs) {
        const auto taps = tapUUIDs_.find(tapUID);
        if (taps == tapUUIDs_.end()) continue;
        // Each tap present under the UID adds one input stream of 1 or 2 channels. It has a
        // channel count only, and nothing is added to inputStreamIDs.
        for (const auto tapID : taps->second) spec.inputStreams.push_back(taps_.at(tapID).description.isMono ? 1 : 2);
    }
    // The master gives the rate and buffer size if it is present and not itself an aggregate;
    // otherwise the first active member does. With no active member either, the aggregate keeps
    // its own values. A master at 48000 Hz listed beside a first member at 44100 Hz makes the
    // aggregate run at 48000.
    const auto clock = findDevice(aggregate.master);
    const auto& clockSpec = clock && !devices_.at(*clock).aggregate
                                ? devices_.at(*clock).spec
                                : (aggregate.active.empty() ? spec : devices_.at(aggregate.active.front()).spec);
    spec.sampleRate = clockSpec.sampleRate;
    spec.bufferFrameSize = clockSpec.bufferFrameSize;
    if (changedMembers) {
        changed(id, kAudioAggregateDevicePropertyActiveSubDeviceList);
    }
}

std::vector<AudioObjectID> SimulatedAudioHardware::capturedBy(const CATapDescription& tap) const {
    std::vector<AudioObjectID> captured;
    if (tap.deviceUID) return captured;  // a device tap captures a stream, not processes
    for (const auto id : processOrder_) {
        // The comparison covers both kinds of tap. With process 5 listed, an inclusive tap
        // captures only 5 and an exclusive one captures all but 5. An empty list therefore
        // captures nothing when inclusive and every process when exclusive.
        const bool listed = std::find(tap.processes.begin(), tap.processes.end(), id) != tap.processes.end();
        if (listed != tap.isExclusive) captured.push_back(id);
    }
    return captured;
}

// ---------------------------------------------------------------------------
// Taps, aggregates and IO blocks.

OSStatus SimulatedAudioHardware::createProcessTap(const CATapDescription& description, AudioObjectID* outTap) {
    return Call(*this, HALCall::createProcessTap, 0, 0)([&]() -> OSStatus {
        if (!description.isExclusive) {
            for (const auto process : description.processes) {
                if (!processes_.contains(process)) return kAudioHardwareBadObjectError;
            }
        }
        if (description.deviceUID && !findDevice(*description.deviceUID)) return kAudioHardwareBadDeviceError;
        Tap tap{description};
        // Aggregates refer to a tap by its UUID alone, so one without a UUID could never be used.
        // This is the last check; a refused tap uses up no object id.
        if (tap.description.uuid.empty()) return kAudioHardwareIllegalOperationError;
        const AudioObjectID id = nextID_++;
        // Copied because the tap is moved into the table on the next line and the UUID is needed
        // twice after that.
        const std::string uuid = tap.description.uuid;
        taps_.emplace(id, std::move(tap));
        tapUUIDs_[uuid].insert(id);
        // An aggregate may have named this UUID before the tap existed; it gains the tap's input
        // stream now.
        refreshAggregates(uuid);
        *outTap = id;
        return kAudioHardwareNoError;
    });
}

OSStatus SimulatedAudioHardware::destroyProcessTap(AudioObjectID tap) {
    return Call(*this, HALCall::destroyProcessTap, tap, 0)([&] {
        const auto entry = taps_.find(tap);
        if (entry == taps_.end()) return kAudioHardwareBadObjectError;
        // Copied because the entry that holds it is erased before the UUID is last used.
        const std::string uuid = entry->second.description.uuid;
        taps_.erase(entry);
        // The id must leave tapUUIDs_ before the refresh: refreshAggregate() looks up every id
        // listed there with taps_.at(), which throws for one that is gone.
        if (const auto taps = tapUUIDs_.find(uuid); taps != tapUUIDs_.end()) {
            taps->second.erase(tap);
            if (taps->second.empty()) tapUUIDs_.erase(taps);
        }
        refreshAggregates(uuid);
        return kAudioHardwareNoError;
    });
}

// Only parses: it does not check that the members exist and leaves the active list empty for
// refreshAggregate() to fill. The whole dictionary is kept as well, since the composition property
// hands it back.
SimulatedAudioHardware::Aggregate SimulatedAudioHardware::aggregateFrom(const PropertyList::Dictionary& description) {
    Aggregate aggregate;
    aggregate.description = description;
    aggregate.master = text(description, "master");
    aggregate.subdeviceUIDs = uidsOf(description, "subdevices");
    aggregate.tapUIDs = uidsOf(description, "taps");
    addUncorrected(description, "subdevices", aggregate.uncorrected);
    addUncorrected(description, "taps", aggregate.uncorrected);
    aggregate.isPrivate = flag(description, "private");
    aggregate.stacked = flag(description, "stacked");
    return aggregate;
}

OSStatus SimulatedAudioHardware::addAggregate(const PropertyList::Dictionary& description, AudioObjectID& outDevice) {
    const std::string uid = text(description, "uid");
    // text() gives an empty string for a missing or non-string "uid", so both are refused here, as
    // is a UID that a present device already has.
    if (uid.empty() || findDevice(uid)) return kAudioHardwareIllegalOperationError;
    Device device;
    device.spec.uid = uid;
    device.spec.name = text(description, "name");
    device.spec.transport = kAudioDeviceTransportTypeAggregate;
    device.spec.outputStreams.clear();
    device.aggregate = aggregateFrom(description);
    // A private aggregate is hidden and cannot become the default output; a public one is the
    // opposite in both.
    device.spec.hidden = device.aggregate->isPrivate;
    device.spec.canBeDefaultOutput = !device.aggregate->isPrivate;
    const AudioObjectID id = nextID_++;
    // Read now, because the device is moved away on the next line.
    const bool isPublic = !device.aggregate->isPrivate;
    addDeviceEntry(id, std::move(device));
    // Must follow addDeviceEntry(): it fills in the new aggregate's streams and rate, and adds it
    // to existing aggregates that already name its UID.
    refreshAggregates(uid);
    if (isPublic) {
        // Private aggregates are visible only to the process that made them,
        // and vanish with it; public ones outlive it.
        deviceOrder_.push_back(id);
        changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        persist([kept = AudioSystemState::Aggregate{uid, text(description, "name"), description}](
                    AudioSystemState& state) { state.keep(kept); });
    }
    outDevice = id;
    return kAudioHardwareNoError;
}

OSStatus SimulatedAudioHardware::createAggregateDevice(const PropertyList& description, AudioObjectID* outDevice) {
    return Call(*this, HALCall::createAggregateDevice, 0, 0)([&]() -> OSStatus {
        const auto* dict = description.dictionary();
        if (!dict) return kAudioHardwareIllegalOperationError;
        return addAggregate(*dict, *outDevice);
    });
}

// A new composition keeps the aggregate's identity, its privacy and its IO
// blocks; what it plays follows the new sub-devices from the next cycle on.
void SimulatedAudioHardware::setComposition(AudioObjectID id, const PropertyList::Dictionary& description) {
    Device& device = devices_.at(id);
    Aggregate next = aggregateFrom(description);
    // Carries the old active list over, so that refreshAggregate() compares against it and reports
    // a change only if the members present really differ.
    next.active = device.aggregate->active;
    // The old state is kept to find out below which of the lists changed.
    const Aggregate before = std::exchange(*device.aggregate, std::move(next));
    // The name follows the description, so one without a "name" leaves the aggregate with an empty
    // name.
    if (const auto name = text(description, "name"); name != device.spec.name) {
        device.spec.name = name;
        changed(id, kAudioObjectPropertyName);
    }
    // Called without a UID, so every aggregate is rebuilt, including those that hold this one as a
    // member.
    refreshAggregates();
    // Queued for every new composition, while the sub-device and tap lists are announced only if
    // they differ from before.
    changed(id, kAudioAggregateDevicePropertyComposition);
    if (before.subdeviceUIDs != device.aggregate->subdeviceUIDs) {
        changed(id, kAudioAggregateDevicePropertyFullSubDeviceList);
    }
    if (before.tapUIDs != device.aggregate->tapUIDs) changed(id, kAudioAggregateDevicePropertyTapList);
    if (!device.aggregate->isPrivate) {
        persist([kept = AudioSystemState::Aggregate{device.spec.uid, device.spec.name, description}](
                    AudioSystemState& state) { state.keep(kept); });
    }
}

// Destroying an aggregate that still has IO blocks behaves like the real
// system: its IO stops at once and its IO blocks are gone with it, so a later
// stop or destroy of one of them answers kAudioHardwareBadObjectError. A
// default output that goes with it is replaced, and the replacement is kept.
OSStatus SimulatedAudioHardware::destroyAggregateDevice(AudioObjectID device) {
    // Taken before the call begins, as in stopDevice() and destroyIOProc(). Keep the order the
    // same in all three.
    std::lock_guard io(ioMutex_);
    return Call(*this, HALCall::destroyAggregateDevice, device, 0)([&] {
        const auto it = devices_.find(device);
        if (it == devices_.end() || !it->second.aggregate) return kAudioHardwareBadObjectError;
        dropIOProcs(device);
        // A change still waiting for this device must go too: setComposition() looks its device up
        // with at(), which throws once the entry is erased.
        std::erase_if(pendingChanges_, [&](const PendingChange& change) { return change.object == device; });
        // Both values are copied out of the entry before it is erased, because they are needed
        // afterwards.
        const std::string uid = it->second.spec.uid;
        const bool isPublic = !it->second.aggregate->isPrivate;
        eraseDeviceEntry(it);
        // Only public aggregates are in deviceOrder_, so destroying a private one does not
        // announce a new device list.
        if (std::erase(deviceOrder_, device) > 0) {
            changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        }
        // The device has left the table, but its listeners are still in listeners_ and matched by
        // object id, so they hear of its end.
        changed(device, kAudioDevicePropertyDeviceIsAlive);
        if (isPublic) persist([uid](AudioSystemState& state) { state.forget(uid); });
        // The two defaults are checked separately, as either may point to this device. The
        // replacement is chosen only after the device has left both tables.
        for (const auto selector :
             {kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDefaultSystemOutputDevice}) {
            const auto current =
                selector == kAudioHardwarePropertyDefaultOutputDevice ? defaultOutput_ : defaultSystemOutput_;
            if (current == device) setDefault(selector, replacementDefault());
        }
        return kAudioHardwareNoError;
    });
}

void SimulatedAudioHardware::dropIOProcs(AudioObjectID device) {
    // Removes the device's IO blocks whether they are running or not. Their ids are unknown from
    // then on.
    std::erase_if(procs_, [&](const auto& entry) { return entry.second->device == device; });
}

OSStatus SimulatedAudioHardware::createIOProc(AudioObjectID device, std::shared_ptr<DispatchQueue> queue,
                                              AudioDeviceIOBlock block, AudioDeviceIOProcID* outProc) {
    return Call(*this, HALCall::createIOProc, device, 0)([&]() -> OSStatus {
        const auto it = devices_.find(device);
        if (it == devices_.end()) return kAudioHardwareBadObjectError;
        // Only aggregate devices run IO here; physical devices play what the
        // system and the aggregates give them.
        if (!it->second.aggregate) return kAudioHardwareUnsupportedOperationError;
        auto proc = std::make_shared<VantrelIOProc>();
        proc->device = device;
        proc->queue = std::move(queue);
        proc->block = std::move(block);
        *outProc = proc.get();
        // std::move only casts here; the pointer is taken over inside emplace(). So proc.get()
        // still gives the address, whichever argument is evaluated first.
        procs_.emplace(proc.get(), std::move(proc));
        return kAudioHardwareNoError;
    });
}

OSStatus SimulatedAudioHardware::startDevice(AudioObjectID device, AudioDeviceIOProcID proc) {
    const OSStatus status = Call(*this, HALCall::startDevice, device, 0)([&] {
        // The id is only compared as a key and never followed, so one that was already destroyed
        // is simply not found. An id that belongs to another device is refused as well.
        const auto it = procs_.find(proc);
        if (it == procs_.end() || it->second->device != device) return kAudioHardwareBadObjectError;
        VantrelIOProc& started = *it->second;
        // Starting a block that already runs succeeds and leaves its progress alone. A stopped one
        // begins afresh, with its clock set from the aggregate's present rate and buffer size at
        // the current simulated time.
        if (!started.running) {
            started.restart();
            const DeviceSpec& spec = devices_.at(device).spec;
            started.clock.set(spec.sampleRate, spec.bufferFrameSize, now_);
        }
        started.running = true;
        return kAudioHardwareNoError;
    });
    // The clock is woken after the call has ended, and only if there is something new to run.
    if (status == kAudioHardwareNoError) wakeClock();
    return status;
}

OSStatus SimulatedAudioHardware::stopDevice(AudioObjectID device, AudioDeviceIOProcID proc) {
    std::lock_guard io(ioMutex_);  // a cycle under way finishes first
    return Call(*this, HALCall::stopDevice, device, 0)([&] {
        const auto it = procs_.find(proc);
        if (it == procs_.end() || it->second->device != device) return kAudioHardwareBadObjectError;
        // Stopping a block that is not running succeeds too.
        it->second->running = false;
        it->second->restart();  // what it was reading and playing goes with it
        return kAudioHardwareNoError;
    });
}

OSStatus SimulatedAudioHardware::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) {
    std::lock_guard io(ioMutex_);
    return Call(*this, HALCall::destroyIOProc, device, 0)([&] {
        const auto it = procs_.find(proc);
        if (it == procs_.end() || it->second->device != device) return kAudioHardwareBadObjectError;
        // The block need not be stopped first; erasing it is enough to keep it out of later
        // cycles.
        procs_.erase(it);
        return kAudioHardwareNoError;
    });
}

}  // namespace sim
