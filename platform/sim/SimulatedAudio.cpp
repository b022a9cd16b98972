// The simulated hardware's audio side: signals, process taps, aggregate
// devices, IO blocks and the IO cycle that ties them together.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedAudioHardwareCall.h"

// One registered IO block. Its address is the AudioDeviceIOProcID that callers hold, and procs_
// owns it through a shared_ptr that a running cycle shares. sampleTime counts the frames of the
// cycles it took part in; stopping and starting again does not reset it.
struct VantrelIOProc {
    AudioObjectID device = 0;
    std::shared_ptr<DispatchQueue> queue;
    AudioDeviceIOBlock block;
    bool running = false;
    Float64 sampleTime = 0;
};

namespace sim {

namespace {

// True on a thread while it runs an IO block. Being per thread, it tells isInsideIOBlock() about
// its caller alone, not whether a block runs somewhere else.
thread_local bool insideIOBlock = false;

// An AudioBufferList with room for its buffers, and the buffers' samples.
class BufferListStorage {
public:
    // Room for one buffer is kept even when there are none, so that the header itself always fits;
    // mNumberBuffers still says 0. Samples are interleaved and start as silence: a stereo buffer
    // of 512 frames holds 1024 floats, or 4096 bytes. The list points into samples_, and those
    // pointers survive a move of the whole object but not a reallocation of one of its vectors.
    BufferListStorage(const std::vector<UInt32>& channels, UInt32 frames)
        : header_(new std::byte[AudioBufferListSize(static_cast<UInt32>(std::max<std::size_t>(channels.size(), 1)))]),
          samples_(channels.size()) {
        auto* list = this->list();
        list->mNumberBuffers = static_cast<UInt32>(channels.size());
        for (std::size_t b = 0; b < channels.size(); ++b) {
            samples_[b].assign(static_cast<std::size_t>(channels[b]) * frames, 0.0F);
            list->mBuffers[b] = AudioBuffer{channels[b], static_cast<UInt32>(samples_[b].size() * sizeof(float)),
                                            samples_[b].data()};
        }
    }
    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(header_.get()); }
    std::vector<float>& samples(std::size_t buffer) { return samples_[buffer]; }

private:
    std::unique_ptr<std::byte[]> header_;
    std::vector<std::vector<float>> samples_;
};

// A missing key and a value that is not a string both give an empty text, so callers need to test
// only for that.
std::string text(const PropertyList::Dictionary& dict, const char* key) {
    const auto it = dict.find(key);
    return it != dict.end() && it->second.string() ? *it->second.string() : std::string();
}

// Accepts a boolean or a number, where non-zero means true. A missing key or a value with neither
// reads as false.
bool flag(const PropertyList::Dictionary& dict, const char* key) {
    const auto it = dict.find(key);
    if (it == dict.end()) return false;
    if (const auto* b = it->second.boolean()) return *b;
    return it->second.number().value_or(0) != 0;
}

std::vector<std::string> uidsOf(const PropertyList::Dictionary& dict, const char* key) {
    std::vector<std::string> uids;
    const auto it = dict.find(key);
    if (it == dict.end() || !it->second.array()) return uids;
    for (const auto& entry : *it->second.array()) {
        // Entries without a string "uid" are passed over; the others keep their order, which later
        // sets the order of the aggregate's streams.
        if (const auto* uid = entry.find("uid"); uid && uid->string()) uids.push_back(*uid->string());
    }
    return uids;
}

// Channels in one frame of a device's interleaved samples: streams of 2, 2 and 1 channels make 5.
UInt32 totalChannels(const std::vector<UInt32>& streams) {
    UInt32 sum = 0;
    for (auto c : streams) sum += c;
    return sum;
}

}  // namespace

// The clock thread runs cycles on this object's members, so it must have ended before they are
// destroyed.
SimulatedAudioHardware::~SimulatedAudioHardware() { stopRealTimeClock(); }

bool SimulatedAudioHardware::isInsideIOBlock() noexcept { return insideIOBlock; }

// An unknown process is ignored. The player is left alone, so the new signal carries on at the
// position the old one had reached.
void SimulatedAudioHardware::setProcessSignal(AudioObjectID process, Signal signal) {
    std::lock_guard lock(mutex_);
    if (auto it = processes_.find(process); it != processes_.end()) it->second.spec.signal = std::move(signal);
}

void SimulatedAudioHardware::setCycleFrames(UInt32 frames) {
    std::lock_guard lock(mutex_);
    // A cycle has at least one frame: with 0 the clock's period would be zero and it would run
    // without pause.
    cycleFrames_ = std::max<UInt32>(frames, 1);
}

UInt32 SimulatedAudioHardware::cycleFrames() const {
    std::lock_guard lock(mutex_);
    return cycleFrames_;
}

// Takes effect when the next cycle records; what is already held is not shortened here.
void SimulatedAudioHardware::setRecordLimit(std::size_t frames) {
    std::lock_guard lock(mutex_);
    recordLimit_ = frames;
}

// Returns a copy, so later cycles do not alter it. An unknown device or a channel it has no record
// for gives an empty list; cycles record physical devices only, not aggregates.
std::vector<float> SimulatedAudioHardware::played(AudioObjectID device, UInt32 channel) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(device);
    if (it == devices_.end() || channel >= it->second.played.size()) return {};
    return it->second.played[channel];
}

// Empties the samples held in memory; a device's sound file stays open and keeps what it has.
void SimulatedAudioHardware::clearRecordings() {
    std::lock_guard lock(mutex_);
    for (auto& [id, device] : devices_) {
        for (auto& channel : device.played) channel.clear();
    }
}

void SimulatedAudioHardware::recordTo(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::lock_guard lock(mutex_);
    recordFolder_ = folder;
}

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

// Taken from devices_ and not from deviceOrder_, so private aggregates are listed too.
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

int SimulatedAudioHardware::ioProcCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(procs_.size());
}

// Takes no lock of its own; the caller must hold the model's. Private aggregates are found as
// well, which keeps their UIDs from being used twice.
std::optional<AudioObjectID> SimulatedAudioHardware::findDevice(const std::string& uid) const {
    for (const auto& [id, device] : devices_) {
        if (device.spec.uid == uid) return id;
    }
    return std::nullopt;
}

// Aggregates follow their members: the active list holds the members that
// are present, and the aggregate's streams are theirs, taps last on input.
void SimulatedAudioHardware::refreshAggregates() {
    for (auto& [id, device] : devices_) {
        if (!device.aggregate) continue;
        Aggregate& aggregate = *device.aggregate;
        std::vector<AudioObjectID> active;
        for (const auto& uid : aggregate.subdeviceUIDs) {
            // An aggregate may hold another aggregate, never itself.
            const auto member = findDevice(uid);
            if (member && *member != id) active.push_back(*member);
        }
        // Compared before active is moved from, and with order counting: the same members in
        // another order are a change.
        const bool changedMembers = active != aggregate.active;
        aggregate.active = std::move(active);
        DeviceSpec& spec = device.spec;
        // Streams are rebuilt from nothing on each call, so a repeated call adds no duplicates.
        // Tap streams follow the members' in the order of tapUIDs, the same order runCycle() uses
        // for the input buffers.
        spec.outputStreams.clear();
        spec.inputStreams.clear();
        device.outputStreamIDs.clear();
        device.inputStreamIDs.clear();
        for (const auto member : aggregate.active) {
            const Device& m = devices_.at(member);
            spec.outputStreams.insert(spec.outputStreams.end(), m.spec.outputStreams.begin(), m.spec.outputStreams.end());
            spec.inputStreams.insert(spec.inputStreams.end(), m.spec.inputStreams.begin(), m.spec.inputStreams.end());
            device.outputStreamIDs.insert(device.outputStreamIDs.end(), m.outputStreamIDs.begin(), m.outputStreamIDs.end());
            device.inputStreamIDs.insert(device.inputStreamIDs.end(), m.inputStreamIDs.begin(), m.inputStreamIDs.end());
        }
        for (const auto& tapUID : aggregate.tapUIDs) {
            for (const auto& [tapID, tap] : taps_) {
                if (tap.description.uuid == tapUID) spec.inputStreams.push_back(tap.description.isMono ? 1 : 2);
            }
        }
        // Rate and buffer size come from the master device when it is present and is not an
        // aggregate, otherwise from the first active member. With no active member, spec is
        // assigned to itself and keeps its values.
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
}

std::vector<AudioObjectID> SimulatedAudioHardware::capturedBy(const CATapDescription& tap) const {
    std::vector<AudioObjectID> captured;
    if (tap.deviceUID) return captured;  // a device tap captures a stream, not processes
    for (const auto id : processOrder_) {
        const bool listed = std::find(tap.processes.begin(), tap.processes.end(), id) != tap.processes.end();
        // A plain tap captures the listed processes, an exclusive one all the others. With
        // processes 5, 6 and 7 and a list of 6, the first gives 6 and the second 5 and 7; an
        // exclusive tap with an empty list captures every process.
        if (listed != tap.isExclusive) captured.push_back(id);
    }
    return captured;
}

// ---------------------------------------------------------------------------
// Taps, aggregates and IO blocks.

OSStatus SimulatedAudioHardware::createProcessTap(const CATapDescription& description, AudioObjectID* outTap) {
    return Call(*this, HALCall::createProcessTap, 0, 0)([&]() -> OSStatus {
        // An exclusive list may name processes that do not exist, since leaving out an absent
        // process changes nothing.
        if (!description.isExclusive) {
            for (const auto process : description.processes) {
                if (!processes_.contains(process)) return kAudioHardwareBadObjectError;
            }
        }
        if (description.deviceUID && !findDevice(*description.deviceUID)) return kAudioHardwareBadDeviceError;
        Tap tap{description};
        // Aggregates refer to taps by UUID, so one without could not be read by any of them.
        if (tap.description.uuid.empty()) return kAudioHardwareIllegalOperationError;
        const AudioObjectID id = nextID_++;
        taps_.emplace(id, std::move(tap));
        // An aggregate may already name this UUID from before the tap existed; it gains the tap's
        // input stream now.
        refreshAggregates();
        *outTap = id;
        return kAudioHardwareNoError;
    });
}

OSStatus SimulatedAudioHardware::destroyProcessTap(AudioObjectID tap) {
    return Call(*this, HALCall::destroyProcessTap, tap, 0)([&] {
        if (taps_.erase(tap) == 0) return kAudioHardwareBadObjectError;
        // Aggregates that name the tap keep its UUID but lose its input stream.
        refreshAggregates();
        return kAudioHardwareNoError;
    });
}

OSStatus SimulatedAudioHardware::createAggregateDevice(const PropertyList& description, AudioObjectID* outDevice) {
    return Call(*this, HALCall::createAggregateDevice, 0, 0)([&]() -> OSStatus {
        const auto* dict = description.dictionary();
        if (!dict) return kAudioHardwareIllegalOperationError;
        const std::string uid = text(*dict, "uid");
        // The UID must be new among all devices, private aggregates included, because members and
        // masters are looked up by it.
        if (uid.empty() || findDevice(uid)) return kAudioHardwareIllegalOperationError;
        Device device;
        device.spec.uid = uid;
        device.spec.name = text(*dict, "name");
        device.spec.transport = kAudioDeviceTransportTypeAggregate;
        // An aggregate has no streams of its own; refreshAggregates() fills them in from its
        // members and taps once it is in devices_.
        device.spec.outputStreams.clear();
        Aggregate aggregate;
        aggregate.description = *dict;
        aggregate.master = text(*dict, "master");
        aggregate.subdeviceUIDs = uidsOf(*dict, "subdevices");
        aggregate.tapUIDs = uidsOf(*dict, "taps");
        aggregate.isPrivate = flag(*dict, "private");
        aggregate.stacked = flag(*dict, "stacked");
        device.spec.hidden = aggregate.isPrivate;
        device.spec.canBeDefaultOutput = !aggregate.isPrivate;
        device.aggregate = std::move(aggregate);
        const AudioObjectID id = nextID_++;
        // Read before the next line moves device away.
        const bool isPublic = !device.aggregate->isPrivate;
        devices_.emplace(id, std::move(device));
        // Runs before the device is announced, so that it has its streams and sample rate by then.
        // Other aggregates that were waiting for this UID pick it up as a member too.
        refreshAggregates();
        if (isPublic) {
            // Private aggregates are visible only to the process that made them.
            deviceOrder_.push_back(id);
            changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        }
        *outDevice = id;
        return kAudioHardwareNoError;
    });
}

// Destroying an aggregate that still has IO blocks behaves like the real
// system: its IO stops at once and its IO blocks are gone with it, so a later
// stop or destroy of one of them answers kAudioHardwareBadObjectError.
OSStatus SimulatedAudioHardware::destroyAggregateDevice(AudioObjectID device) {
    // runCycle() holds this mutex from start to end, so no IO block is running while the aggregate
    // and its IO blocks are removed.
    std::lock_guard io(ioMutex_);
    return Call(*this, HALCall::destroyAggregateDevice, device, 0)([&] {
        const auto it = devices_.find(device);
        if (it == devices_.end() || !it->second.aggregate) return kAudioHardwareBadObjectError;
        // The IO blocks go before the device: runCycle() looks up the device of each running one
        // with at(), which throws when it is missing.
        std::erase_if(procs_, [&](const auto& entry) { return entry.second->device == device; });
        devices_.erase(it);
        // Private aggregates were never put in deviceOrder_, so the device list is announced as
        // changed only when a public one goes.
        if (std::erase(deviceOrder_, device) > 0) {
            changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        }
        changed(device, kAudioDevicePropertyDeviceIsAlive);
        return kAudioHardwareNoError;
    });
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
        // The raw address serves as both key and ID, so it is valid until destroyIOProc() or the
        // end of the device. The block does not run until startDevice() sets running.
        procs_.emplace(proc.get(), std::move(proc));
        return kAudioHardwareNoError;
    });
}

// Does not wait for a cycle under way, unlike stopping. An ID that belongs to another device is
// refused as if it did not exist, and starting twice succeeds without further effect.
OSStatus SimulatedAudioHardware::startDevice(AudioObjectID device, AudioDeviceIOProcID proc) {
    return Call(*this, HALCall::startDevice, device, 0)([&] {
        const auto it = procs_.find(proc);
        if (it == procs_.end() || it->second->device != device) return kAudioHardwareBadObjectError;
        it->second->running = true;
        return kAudioHardwareNoError;
    });
}

OSStatus SimulatedAudioHardware::stopDevice(AudioObjectID device, AudioDeviceIOProcID proc) {
    std::lock_guard io(ioMutex_);  // a cycle under way finishes first
    return Call(*this, HALCall::stopDevice, device, 0)([&] {
        const auto it = procs_.find(proc);
        if (it == procs_.end() || it->second->device != device) return kAudioHardwareBadObjectError;
        it->second->running = false;
        return kAudioHardwareNoError;
    });
}

OSStatus SimulatedAudioHardware::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) {
    // Once this returns, the block is neither running nor going to run, so what it uses may be
    // released. It need not have been stopped first.
    std::lock_guard io(ioMutex_);
    return Call(*this, HALCall::destroyIOProc, device, 0)([&] {
        const auto it = procs_.find(proc);
        if (it == procs_.end() || it->second->device != device) return kAudioHardwareBadObjectError;
        procs_.erase(it);
        return kAudioHardwareNoError;
    });
}

// ---------------------------------------------------------------------------
// The IO cycle.

void SimulatedAudioHardware::runCycles(int count) {
    // Cycles follow one another without waiting for real time. ioMutex_ is taken anew for each, so
    // a stop from another thread can come in between.
    for (int i = 0; i < count; ++i) runCycle();
}

// Moves one block of sound through the whole model: processes render, taps and the default output
// draw on what they rendered, IO blocks turn their inputs into outputs, and the devices record the
// sum. ioMutex_ is held throughout, which is what lets stopDevice() wait for the end of a cycle.
// mutex_ is held for preparing and for mixing but released while the IO blocks run, so a Job
// carries all that its block needs.
void SimulatedAudioHardware::runCycle() {
    std::lock_guard io(ioMutex_);

    struct Job {
        std::shared_ptr<VantrelIOProc> proc;
        BufferListStorage inputs;
        BufferListStorage outputs;
        std::vector<std::pair<AudioObjectID, UInt32>> targets;  // per output buffer: device, first channel
        AudioTimeStamp time;
    };
    std::vector<Job> jobs;
    std::map<AudioObjectID, std::vector<float>> mix;  // physical device: frames × channels
    UInt32 frames = 0;

    {
        std::lock_guard lock(mutex_);
        frames = cycleFrames_;
        for (const auto& [id, device] : devices_) {
            // Only physical devices get a mix; that an ID is missing here is how the last steps
            // recognise an aggregate. A stereo device at 512 frames gets 1024 zeros.
            if (!device.aggregate) mix[id].assign(static_cast<std::size_t>(frames) * totalChannels(device.spec.outputStreams), 0.0F);
        }

        // 1. Every process renders its block.
        for (const auto id : processOrder_) {
            Process& process = processes_.at(id);
            // Cleared even when the process is not playing, since taps and outputs read the block
            // regardless. A process that is not playing also keeps its player's position.
            process.block.assign(static_cast<std::size_t>(frames) * 2, 0.0F);
            if (process.spec.playing) process.player.render(process.spec.signal, process.block.data(), frames);
        }

        // 2. Taps that an aggregate with running IO reads, and what they mute.
        std::set<std::string> read;
        for (const auto& [key, proc] : procs_) {
            if (!proc->running) continue;
            for (const auto& uid : devices_.at(proc->device).aggregate->tapUIDs) read.insert(uid);
        }
        std::set<AudioObjectID> muted;
        for (const auto& [tapID, tap] : taps_) {
            const auto behaviour = tap.description.muteBehavior;
            // muted applies even when nothing reads the tap, mutedWhenTapped only while an
            // aggregate that names it has running IO.
            const bool mutes = behaviour == CATapDescription::MuteBehavior::muted ||
                               (behaviour == CATapDescription::MuteBehavior::mutedWhenTapped &&
                                read.contains(tap.description.uuid));
            if (!mutes) continue;
            // One muting tap is enough to silence a process on the default output. Its block stays
            // as rendered, so taps still receive its full sound. A device tap captures no
            // processes and therefore mutes none.
            for (const auto p : capturedBy(tap.description)) muted.insert(p);
        }

        // 3. What the system sends each device: the unmuted processes play to
        // the default output (a stacked aggregate passes it to its members).
        std::map<AudioObjectID, std::vector<float>> system;  // stereo per physical device
        std::vector<AudioObjectID> targets;
        if (const auto it = devices_.find(defaultOutput_); it != devices_.end()) {
            if (it->second.aggregate) {
                // When the default output is unknown, or is an aggregate that is not stacked,
                // targets stays empty and the system's sound reaches no device.
                if (it->second.aggregate->stacked) targets = it->second.aggregate->active;
            } else {
                targets.push_back(defaultOutput_);
            }
        }
        for (const auto target : targets) {
            if (devices_.at(target).aggregate) continue;  // nested aggregates play nothing themselves
            auto& stereo = system[target];
            stereo.assign(static_cast<std::size_t>(frames) * 2, 0.0F);
            for (const auto id : processOrder_) {
                if (muted.contains(id)) continue;
                const auto& block = processes_.at(id).block;
                // Sums are not clipped here: two processes at 0.8 in phase give 1.6.
                for (std::size_t k = 0; k < stereo.size(); ++k) stereo[k] += block[k];
            }
            const UInt32 channels = totalChannels(devices_.at(target).spec.outputStreams);
            auto& out = mix[target];
            for (std::size_t j = 0; j < frames; ++j) {
                // The stereo pair goes to the first two channels and any further ones stay silent.
                // A mono device gets the average: 0.8 and 0.4 give 0.6. A device without output
                // channels gets nothing.
                if (channels >= 2) {
                    out[j * channels] += stereo[j * 2];
                    out[j * channels + 1] += stereo[j * 2 + 1];
                } else if (channels == 1) {
                    out[j] += 0.5F * (stereo[j * 2] + stereo[j * 2 + 1]);
                }
            }
        }

        // 4. Each running IO block gets its members' inputs and its taps, and
        // buffers for its members' output streams.
        for (const auto& [key, proc] : procs_) {
            if (!proc->running) continue;
            const Device& device = devices_.at(proc->device);
            const Aggregate& aggregate = *device.aggregate;
            std::vector<UInt32> inShape;
            std::vector<const std::vector<float>*> tapSources;
            std::vector<bool> tapMono;
            for (const auto member : aggregate.active) {
                for (auto c : devices_.at(member).spec.inputStreams) inShape.push_back(c);
            }
            // Buffers before this index belong to the members' inputs and stay silent, as nothing
            // fills them. With one member input stream, the first tap is buffer 1.
            const std::size_t firstTap = inShape.size();
            std::vector<std::vector<float>> tapMixes;
            for (const auto& uid : aggregate.tapUIDs) {
                for (const auto& [tapID, tap] : taps_) {
                    // A UUID without a tap adds no buffer at all, so the taps after it move up by
                    // one.
                    if (tap.description.uuid != uid) continue;
                    std::vector<float> stereo(static_cast<std::size_t>(frames) * 2, 0.0F);
                    if (tap.description.deviceUID) {
                        const auto source = findDevice(*tap.description.deviceUID);
                        // A device tap hears what the system sent that device in step 3, after
                        // muting and without what IO blocks will add in step 6. A device that was
                        // sent nothing gives silence.
                        if (source && system.contains(*source)) stereo = system.at(*source);
                    } else {
                        for (const auto p : capturedBy(tap.description)) {
                            const auto& block = processes_.at(p).block;
                            for (std::size_t k = 0; k < stereo.size(); ++k) stereo[k] += block[k];
                        }
                    }
                    if (tap.description.isMono) {
                        std::vector<float> mono(frames);
                        for (std::size_t j = 0; j < frames; ++j) mono[j] = 0.5F * (stereo[j * 2] + stereo[j * 2 + 1]);
                        stereo = std::move(mono);
                    }
                    inShape.push_back(tap.description.isMono ? 1 : 2);
                    tapMixes.push_back(std::move(stereo));
                }
            }
            std::vector<UInt32> outShape;
            std::vector<std::pair<AudioObjectID, UInt32>> outTargets;
            for (const auto member : aggregate.active) {
                UInt32 first = 0;
                for (auto c : devices_.at(member).spec.outputStreams) {
                    outShape.push_back(c);
                    // There is one buffer per output stream, and first is where the stream begins
                    // within its member's frame: streams of 2 and 2 channels begin at 0 and 2.
                    outTargets.emplace_back(member, first);
                    first += c;
                }
            }
            Job job{proc, BufferListStorage(inShape, frames), BufferListStorage(outShape, frames),
                    std::move(outTargets), AudioTimeStamp{proc->sampleTime, 0}};
            // Copied and not moved: the buffer list already points at this storage. Both sides
            // have the same size, so the copy reuses it, while a move would put another allocation
            // in its place.
            for (std::size_t t = 0; t < tapMixes.size(); ++t) job.inputs.samples(firstTap + t) = tapMixes[t];
            // The job has taken the old value, so a block's first cycle has sample time 0 and, at
            // 512 frames, its second has 512.
            proc->sampleTime += frames;
            jobs.push_back(std::move(job));
        }
    }

    // 5. The IO blocks run on their queues, without the model's lock.
    for (auto& job : jobs) {
        // sync returns when the block is done, so the blocks run one after another and the
        // reference to job stays valid.
        job.proc->queue->sync([&job] {
            insideIOBlock = true;
            job.proc->block(&job.time, job.inputs.list(), &job.time, job.outputs.list(), &job.time);
            insideIOBlock = false;
        });
    }

    // 6. What the blocks wrote reaches the members; every device records.
    std::lock_guard lock(mutex_);
    for (auto& job : jobs) {
        const AudioBufferList* list = job.outputs.list();
        for (std::size_t b = 0; b < job.targets.size(); ++b) {
            const auto [member, first] = job.targets[b];
            const auto it = mix.find(member);
            // A member that is itself an aggregate has no mix, and what was written for it is
            // dropped.
            if (it == mix.end() || !devices_.contains(member)) continue;
            const UInt32 channels = totalChannels(devices_.at(member).spec.outputStreams);
            const UInt32 n = list->mBuffers[b].mNumberChannels;
            const auto* samples = static_cast<const float*>(list->mBuffers[b].mData);
            for (std::size_t j = 0; j < frames; ++j) {
                for (UInt32 c = 0; c < n && first + c < channels; ++c) {
                    // Adds to what the system sent. For frame 3 of a stereo stream that begins at
                    // channel 2 of a 4-channel device, samples 6 and 7 go to places 14 and 15.
                    it->second[j * channels + first + c] += samples[j * n + c];
                }
            }
        }
    }
    for (auto& [id, samples] : mix) {
        Device& device = devices_.at(id);
        const UInt32 channels = totalChannels(device.spec.outputStreams);
        if (recordFolder_ && channels > 0) {
            // The file is opened in the first cycle that records the device and kept for later
            // ones. It is named after the UID, in which a slash would otherwise lead to another
            // folder.
            if (!device.wav) {
                std::string name = device.spec.uid;
                for (auto& c : name) {
                    if (c == '/' || c == '\\') c = '_';
                }
                device.wav = std::make_shared<WavWriter>(*recordFolder_ / (name + ".wav"), channels,
                                                         static_cast<std::uint32_t>(device.spec.sampleRate));
            }
            device.wav->write(samples.data(), frames);
        }
        device.played.resize(channels);
        for (UInt32 c = 0; c < channels; ++c) {
            auto& record = device.played[c];
            for (std::size_t j = 0; j < frames; ++j) record.push_back(samples[j * channels + c]);
            // Keeps the newest samples: with a limit of 1000, 900 held and 512 added, the oldest
            // 412 go.
            if (record.size() > recordLimit_) {
                record.erase(record.begin(), record.begin() + static_cast<long>(record.size() - recordLimit_));
            }
        }
    }
}

void SimulatedAudioHardware::startRealTimeClock() {
    // exchange makes a second start do nothing, so a running thread is never assigned over.
    if (clockRunning_.exchange(true)) return;
    clock_ = std::thread([this] {
        auto next = std::chrono::steady_clock::now();
        while (clockRunning_.load()) {
            runCycle();
            const auto period = std::chrono::duration<double>(cycleFrames() / kProcessSampleRate);
            // next advances by the period and is not taken from the current time, so delays do not
            // add up: after a late cycle the sleep is shorter or absent until the clock has caught
            // up. The period is worked out each time, so a new cycle size counts at once; 512
            // frames last about 10.7 ms.
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            std::this_thread::sleep_until(next);
        }
    });
}

void SimulatedAudioHardware::stopRealTimeClock() {
    // Does nothing when the clock is not running. Otherwise it waits for the thread to finish its
    // cycle and sleep, after which the clock can be started again.
    if (!clockRunning_.exchange(false)) return;
    if (clock_.joinable()) clock_.join();
}

}  // namespace sim
