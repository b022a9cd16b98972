// The simulated hardware's properties: a property's value as the model
// holds it, reading and setting properties through the contract, and the
// listeners that hear of their changes.

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedAudioHardwareCall.h"

namespace sim {

// Answers property reads, writes and listener calls for the simulated audio objects. read() finds
// the object's table, turns the model's state into a Value and names the error when there is none.
// Size queries, existence checks, settability checks and data reads all go through it, so they
// agree on which properties exist. Writes change the model directly or hand the change to
// requestChange(). changed() only queues a notification in pending_; deliver() later matches
// notifications against listeners_ and posts the listeners' blocks to their own queues.
struct SimulatedAudioHardware::Value {
    // The kind decides which member holds the value, how many bytes it takes and how
    // getPropertyData() copies it out. ids and streamConfiguration share `list` but leave in
    // different layouts.
    enum class Kind { u32, f32, f64, object, ids, streamConfiguration, bytes } kind = Kind::u32;
    UInt32 u32 = 0;
    Float32 f32 = 0;
    Float64 f64 = 0;
    PropertyList object;
    std::vector<UInt32> list;  // object ids, or channels per stream
    std::vector<unsigned char> bytes;

    // Members that do not belong to the kind keep their zero or empty defaults, so code must look
    // at the kind before it reads one.
    static Value of(Kind kind) {
        Value value;
        value.kind = kind;
        return value;
    }
    static Value uint(UInt32 v) {
        auto value = of(Kind::u32);
        value.u32 = v;
        return value;
    }
    // A flag leaves as a four-byte 0 or 1, not as a one-byte C++ bool.
    static Value boolean(bool v) { return uint(v ? 1 : 0); }
    static Value float32(Float32 v) {
        auto value = of(Kind::f32);
        value.f32 = v;
        return value;
    }
    static Value float64(Float64 v) {
        auto value = of(Kind::f64);
        value.f64 = v;
        return value;
    }
    static Value plist(PropertyList v) {
        auto value = of(Kind::object);
        value.object = std::move(v);
        return value;
    }
    // Text is wrapped in a PropertyList, so the caller receives a reference to a string and not
    // its characters.
    static Value text(std::string v) { return plist(PropertyList(std::move(v))); }
    static Value ids(std::vector<UInt32> v) {
        auto value = of(Kind::ids);
        value.list = std::move(v);
        return value;
    }
    static Value configuration(std::vector<UInt32> channels) {
        auto value = of(Kind::streamConfiguration);
        value.list = std::move(channels);
        return value;
    }
    // Keeps a plain struct, such as the tap format, as its bytes. T must be trivially copyable,
    // because the bytes are copied in here and out again in getPropertyData() without any
    // constructor running.
    template <class T>
    static Value raw(const T& v) {
        auto value = of(Kind::bytes);
        value.bytes.resize(sizeof v);
        std::memcpy(value.bytes.data(), &v, sizeof v);
        return value;
    }

    // The buffer size a caller needs for this value. Three object ids take 3 * 4 = 12 bytes, and
    // an empty list takes 0.
    UInt32 size() const {
        switch (kind) {
            case Kind::u32:
            case Kind::f32:
                return 4;
            case Kind::f64:
            // The size of the reference handed out, whatever the length of the text or dictionary
            // behind it.
            case Kind::object:
                return 8;
            case Kind::ids:
                return static_cast<UInt32>(list.size() * sizeof(UInt32));
            // Depends on how many streams there are, not on how many channels each of them has.
            case Kind::streamConfiguration:
                return AudioBufferListSize(static_cast<UInt32>(list.size()));
            case Kind::bytes:
                return static_cast<UInt32>(bytes.size());
        }
        return 0;
    }
};

namespace {

// Wildcards count only on the listener's side; the changed address is compared as it stands. A
// listener for the volume selector with a wildcard scope and element 1 hears a change of element 1
// in the output scope, but not one of element 2.
bool matches(const AudioObjectPropertyAddress& wanted, const AudioObjectPropertyAddress& changed) {
    return (wanted.mSelector == kAudioObjectPropertySelectorWildcard ||
            wanted.mSelector == changed.mSelector) &&
           (wanted.mScope == kAudioObjectPropertyScopeWildcard ||
            wanted.mScope == changed.mScope) &&
           (wanted.mElement == kAudioObjectPropertyElementWildcard ||
            wanted.mElement == changed.mElement);
}

// The global scope is neither input nor output. Properties that differ by direction use this to
// refuse an address that does not say which direction is meant.
bool isScoped(AudioObjectPropertyScope scope) {
    return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

}  // namespace

// ---------------------------------------------------------------------------
// Notifications.

void SimulatedAudioHardware::changed(AudioObjectID object, AudioObjectPropertySelector selector,
                                     AudioObjectPropertyScope scope,
                                     AudioObjectPropertyElement element) {
    // Nothing is called here. Listeners are looked up only in deliver(), so a method may queue
    // several changes while it is still altering the model.
    pending_.push_back(Notification{object, {selector, scope, element}});
}

// Works in two steps: it collects the matching listeners under mutex_, then posts their blocks
// once the lock is released. Each notification is posted by itself, so a listener whose address
// matches two of them is called twice.
void SimulatedAudioHardware::deliver(std::vector<Notification> notifications) {
    if (notifications.empty()) return;
    // Holds copies of the listeners, because listeners_ may be altered as soon as the lock is
    // gone. A listener removed after the matching still hears of these changes.
    std::vector<std::pair<Listener, AudioObjectPropertyAddress>> calls;
    {
        std::lock_guard lock(mutex_);
        for (const auto& n : notifications) {
            for (const auto& listener : listeners_) {
                if (listener.object == n.object && matches(listener.address, n.address)) {
                    calls.emplace_back(listener, n.address);
                }
            }
        }
    }
    for (auto& [listener, address] : calls) {
        // The closure owns its copies of the block and the address, since it may run after this
        // method has returned. The pointer passed to the block is to the closure's address, so the
        // block may use it only during the call.
        listener.queue->async(
            [block = listener.block, address = address] { (*block)(1, &address); });
    }
}

// ---------------------------------------------------------------------------
// Properties.

OSStatus SimulatedAudioHardware::read(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address, Value& out) const {
    // The tables are tried in turn until one knows the id. An id in none of them is a bad object,
    // while a known object that lacks the property gives an unknown property; settable() and
    // hasProperty() pass these answers on. On failure `out` is left as it was. No lock is taken
    // here.
    const auto selector = address.mSelector;
    const auto scope = address.mScope;
    // The system object is recognised by its fixed id and not looked up in a table. Its scope and
    // element are ignored.
    if (object == kAudioObjectSystemObject) {
        switch (selector) {
            case kAudioHardwarePropertyDevices:
                // Private aggregates are never put into deviceOrder_ by addAggregate(), so they
                // are missing from this list, yet a caller that holds such an id can still read
                // its properties below.
                out = Value::ids(deviceOrder_);
                return kAudioHardwareNoError;
            case kAudioHardwarePropertyDefaultOutputDevice:
                out = Value::uint(defaultOutput_);
                return kAudioHardwareNoError;
            case kAudioHardwarePropertyDefaultSystemOutputDevice:
                out = Value::uint(defaultSystemOutput_);
                return kAudioHardwareNoError;
            case kAudioHardwarePropertyProcessObjectList:
                out = Value::ids(processOrder_);
                return kAudioHardwareNoError;
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }
    if (const auto p = processes_.find(object); p != processes_.end()) {
        const ProcessSpec& spec = p->second.spec;
        switch (selector) {
            case kAudioProcessPropertyPID:
                // The cast keeps the bits of the process id, so a caller that reads the four bytes
                // as a pid_t gets the same number back.
                out = Value::uint(static_cast<UInt32>(spec.pid));
                return kAudioHardwareNoError;
            case kAudioProcessPropertyBundleID:
                out = Value::text(spec.bundleID);
                return kAudioHardwareNoError;
            case kAudioProcessPropertyIsRunning:
                // A process counts as running for as long as it has an entry; whether it plays
                // anything is the next property's answer.
                out = Value::boolean(true);
                return kAudioHardwareNoError;
            case kAudioProcessPropertyIsRunningOutput:
                out = Value::boolean(spec.playing);
                return kAudioHardwareNoError;
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }
    if (const auto t = taps_.find(object); t != taps_.end()) {
        const CATapDescription& tap = t->second.description;
        switch (selector) {
            case kAudioTapPropertyUID:
                out = Value::text(tap.uuid);
                return kAudioHardwareNoError;
            case kAudioTapPropertyFormat: {
                const UInt32 channels = tap.isMono ? 1 : 2;
                // Packed 32-bit float samples with one frame per packet. A stereo tap has 4 * 2 =
                // 8 bytes per frame and per packet, a mono tap 4.
                const AudioStreamBasicDescription format{
                    kProcessSampleRate, kAudioFormatLinearPCM,
                    kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4 * channels, 1,
                    4 * channels, channels, 32, 0};
                // When tapFormat_ is set it replaces the computed format for every tap, whether
                // mono or stereo.
                out = Value::raw(tapFormat_.value_or(format));
                return kAudioHardwareNoError;
            }
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }
    if (const auto s = streams_.find(object); s != streams_.end()) {
        // Latency is the one property a stream has here; the scope and element do not matter for
        // it.
        if (selector != kAudioStreamPropertyLatency) return kAudioHardwareUnknownPropertyError;
        out = Value::uint(s->second.latency);
        return kAudioHardwareNoError;
    }
    const auto it = devices_.find(object);
    // Devices are the last table tried, so an id that is not found here belongs to no object at
    // all.
    if (it == devices_.end()) return kAudioHardwareBadObjectError;
    const Device& device = it->second;
    const DeviceSpec& spec = device.spec;
    const bool output = scope == kAudioObjectPropertyScopeOutput;
    // Properties that only aggregates have come first. Any other selector falls through to the
    // switch shared with physical devices, where the aggregate answers from its own spec, which
    // refreshAggregate() keeps in step with its members.
    if (const auto& aggregate = device.aggregate) {
        switch (selector) {
            case kAudioAggregateDevicePropertyFullSubDeviceList: {
                // Lists every sub-device the description names, present or not. The active list
                // below holds only those that refreshAggregate() found.
                PropertyList::Array uids(aggregate->subdeviceUIDs.begin(), aggregate->subdeviceUIDs.end());
                out = Value::plist(PropertyList(std::move(uids)));
                return kAudioHardwareNoError;
            }
            case kAudioAggregateDevicePropertyActiveSubDeviceList:
                out = Value::ids(aggregate->active);
                return kAudioHardwareNoError;
            case kAudioAggregateDevicePropertyComposition:
                out = Value::plist(PropertyList(aggregate->description));
                return kAudioHardwareNoError;
            case kAudioAggregateDevicePropertyTapList: {
                std::vector<UInt32> ids;
                // The ids come in the order of taps_, not in the order the aggregate names them. A
                // named UID without a tap adds nothing.
                for (const auto& [tapID, tap] : taps_) {
                    if (std::find(aggregate->tapUIDs.begin(), aggregate->tapUIDs.end(),
                                  tap.description.uuid) != aggregate->tapUIDs.end()) {
                        ids.push_back(tapID);
                    }
                }
                out = Value::ids(std::move(ids));
                return kAudioHardwareNoError;
            }
            default:
                break;
        }
    }
    switch (selector) {
        case kAudioDevicePropertyDeviceUID:
            out = Value::text(spec.uid);
            return kAudioHardwareNoError;
        case kAudioObjectPropertyName:
            out = Value::text(spec.name);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyTransportType:
            out = Value::uint(spec.transport);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyStreamConfiguration:
            if (!isScoped(scope)) return kAudioHardwareUnknownPropertyError;
            out = Value::configuration(output ? spec.outputStreams : spec.inputStreams);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyDeviceIsAlive:
            out = Value::boolean(spec.alive);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyIsHidden:
            out = Value::boolean(spec.hidden);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyDeviceCanBeDefaultDevice:
            // Asked for any scope but output, the answer is a valid "no" and not an error.
            out = Value::boolean(output && spec.canBeDefaultOutput);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyNominalSampleRate:
            out = Value::float64(spec.sampleRate);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyLatency:
            if (!isScoped(scope)) return kAudioHardwareUnknownPropertyError;
            // The model keeps latency for the output side only, so the input scope reads as 0. The
            // safety offset below follows the same rule.
            out = Value::uint(output ? spec.latency : 0);
            return kAudioHardwareNoError;
        case kAudioDevicePropertySafetyOffset:
            if (!isScoped(scope)) return kAudioHardwareUnknownPropertyError;
            out = Value::uint(output ? spec.safetyOffset : 0);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyBufferFrameSize:
            out = Value::uint(spec.bufferFrameSize);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyStreams: {
            std::vector<UInt32> ids;
            // Each direction lists its own streams. Any other scope, such as the global one, lists
            // both, with the output streams first.
            if (scope != kAudioObjectPropertyScopeInput) ids = device.outputStreamIDs;
            if (scope != kAudioObjectPropertyScopeOutput) {
                ids.insert(ids.end(), device.inputStreamIDs.begin(), device.inputStreamIDs.end());
            }
            out = Value::ids(std::move(ids));
            return kAudioHardwareNoError;
        }
        case kAudioDevicePropertyVolumeScalar: {
            if (!output) return kAudioHardwareUnknownPropertyError;
            // Volume controls are kept per element. An element without a control is a missing
            // property and does not fall back to the main element, so a device with controls on
            // elements 1 and 2 only has no volume on element 0.
            const auto control = spec.volumes.find(address.mElement);
            if (control == spec.volumes.end()) return kAudioHardwareUnknownPropertyError;
            out = Value::float32(control->second.value);
            return kAudioHardwareNoError;
        }
        case kAudioDevicePropertyMute:
            // There is at most one mute control per device, on the main element of the output
            // side.
            if (!output || !spec.mute || address.mElement != kAudioObjectPropertyElementMain) {
                return kAudioHardwareUnknownPropertyError;
            }
            out = Value::boolean(spec.mute->muted);
            return kAudioHardwareNoError;
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

// Tells apart two reasons for "no": when the property cannot be read, `status` carries read()'s
// error; when it exists but is read-only, `status` is kAudioHardwareNoError. setPropertyData()
// relies on this to choose its answer.
bool SimulatedAudioHardware::settable(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address,
                                      OSStatus& status) const {
    Value ignored;
    status = read(object, address, ignored);
    if (status != kAudioHardwareNoError) return false;
    if (object == kAudioObjectSystemObject) {
        return address.mSelector == kAudioHardwarePropertyDefaultOutputDevice ||
               address.mSelector == kAudioHardwarePropertyDefaultSystemOutputDevice;
    }
    const auto it = devices_.find(object);
    // Processes, taps and streams end here: what read() gives for them cannot be set through this
    // path.
    if (it == devices_.end()) return false;
    const DeviceSpec& spec = it->second.spec;
    if (address.mSelector == kAudioAggregateDevicePropertyComposition) return it->second.aggregate.has_value();
    if (address.mSelector == kAudioDevicePropertyVolumeScalar) {
        // at() cannot throw here, because the successful read() above proves that this element has
        // a control. The same holds for dereferencing spec.mute below.
        return spec.volumes.at(address.mElement).settable;
    }
    if (address.mSelector == kAudioDevicePropertyMute) return spec.mute->settable;
    return false;
}

OSStatus SimulatedAudioHardware::getPropertyDataSize(AudioObjectID object,
                                                     const AudioObjectPropertyAddress& address,
                                                     UInt32* outSize) {
    return Call(*this, HALCall::getPropertyDataSize, object, address.mSelector)([&] {
        Value value;
        const OSStatus status = read(object, address, value);
        // On failure the caller's size is left untouched.
        if (status == kAudioHardwareNoError) *outSize = value.size();
        return status;
    });
}

OSStatus SimulatedAudioHardware::getPropertyData(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address,
                                                 UInt32* ioSize, void* outData) {
    // Builds the value first and then copies it out by kind. `ioSize` holds the room in the
    // caller's buffer on entry and the size of the value on success; a failed call leaves both it
    // and the buffer alone.
    return Call(*this, HALCall::getPropertyData, object, address.mSelector)([&]() -> OSStatus {
        Value value;
        if (const OSStatus status = read(object, address, value); status != kAudioHardwareNoError) {
            return status;
        }
        const UInt32 needed = value.size();
        switch (value.kind) {
            case Value::Kind::u32:
            case Value::Kind::f32:
            case Value::Kind::f64: {
                // A buffer that is too small is refused, a larger one is fine: with room for 8
                // bytes, a UInt32 fills the first 4 and the size comes back as 4.
                if (*ioSize < needed) return kAudioHardwareBadPropertySizeError;
                const void* source = value.kind == Value::Kind::u32   ? static_cast<const void*>(&value.u32)
                                     : value.kind == Value::Kind::f32 ? static_cast<const void*>(&value.f32)
                                                                      : static_cast<const void*>(&value.f64);
                std::memcpy(outData, source, needed);
                *ioSize = needed;
                return kAudioHardwareNoError;
            }
            case Value::Kind::object: {
                if (*ioSize < sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
                // Nothing here keeps or releases the reference after its bytes are copied, so it
                // passes to the caller.
                const CFTypeRef reference = CFCreate(value.object);
                std::memcpy(outData, &reference, sizeof reference);
                *ioSize = sizeof(CFTypeRef);
                return kAudioHardwareNoError;
            }
            case Value::Kind::ids: {
                // A list may grow between the size query and the read. shortListRead_ selects what
                // a buffer that is too short then gets: this error, or the part that fits.
                if (*ioSize < needed && shortListRead_ == ShortListRead::badSizeStatus) {
                    return kAudioHardwareBadPropertySizeError;
                }
                // The division drops a partial id at the end. With room for 10 bytes and five ids,
                // 10 / 4 = 2 ids are copied and the size comes back as 20, from which the caller
                // can tell that the list was cut.
                const std::size_t fits = std::min<std::size_t>(*ioSize / sizeof(UInt32), value.list.size());
                std::memcpy(outData, value.list.data(), fits * sizeof(UInt32));
                *ioSize = needed;  // the full size, even when only part fitted
                return kAudioHardwareNoError;
            }
            case Value::Kind::bytes:
                if (*ioSize < needed) return kAudioHardwareBadPropertySizeError;
                std::memcpy(outData, value.bytes.data(), needed);
                *ioSize = needed;
                return kAudioHardwareNoError;
            case Value::Kind::streamConfiguration: {
                if (*ioSize < needed) return kAudioHardwareBadPropertySizeError;
                auto* list = static_cast<AudioBufferList*>(outData);
                // One buffer per stream, carrying only its channel count. Streams of 2 and 6
                // channels give two buffers with those counts, each with size 0 and a null data
                // pointer, because this describes a layout and holds no audio.
                list->mNumberBuffers = static_cast<UInt32>(value.list.size());
                for (std::size_t i = 0; i < value.list.size(); ++i) {
                    list->mBuffers[i] = AudioBuffer{value.list[i], 0, nullptr};
                }
                *ioSize = needed;
                return kAudioHardwareNoError;
            }
        }
        // Every kind returns from its own case, so this is reached only if a new kind is added
        // without one.
        return kAudioHardwareUnspecifiedError;
    });
}

OSStatus SimulatedAudioHardware::setPropertyData(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address,
                                                 UInt32 size, const void* data) {
    // Four kinds of write pass through here: a tap's description, an aggregate's composition, the
    // default devices, and volume or mute. Each checks the size and content of its data before it
    // changes anything, so a refused write leaves the model as it was.
    return Call(*this, HALCall::setPropertyData, object, address.mSelector)([&]() -> OSStatus {
        OSStatus status = kAudioHardwareNoError;
        // This has to come before settable(), because read() has no answer for a tap's description
        // and the write would be refused as an unknown property.
        if (address.mSelector == kAudioTapPropertyDescription && taps_.contains(object)) {
            // The data is a reference to the new description; only the
            // captured processes change, the tap keeps its identity.
            if (size != sizeof(const CATapDescription*)) return kAudioHardwareBadPropertySizeError;
            const CATapDescription* replacement = nullptr;
            // `data` points to a pointer, not to the description itself. Copying the bytes makes
            // no assumption about how the caller's buffer is aligned.
            std::memcpy(&replacement, data, sizeof replacement);
            if (!replacement) return kAudioHardwareIllegalOperationError;
            // An exclusive list names the processes to leave out, so an unknown id in it does no
            // harm. An inclusive list names those to capture, and each of them must exist, as in
            // createProcessTap().
            if (!replacement->isExclusive) {
                for (const auto process : replacement->processes) {
                    if (!processes_.contains(process)) return kAudioHardwareBadObjectError;
                }
            }
            // The UUID and the mono flag stay as they were, and these are what aggregates take
            // from a tap, so no refreshAggregates() is needed.
            taps_.at(object).description.processes = replacement->processes;
            taps_.at(object).description.isExclusive = replacement->isExclusive;
            return kAudioHardwareNoError;
        }
        if (!settable(object, address, status)) {
            // A property that does not exist keeps read()'s error; one that exists but is
            // read-only gets the unsupported operation error.
            return status != kAudioHardwareNoError ? status : kAudioHardwareUnsupportedOperationError;
        }
        if (address.mSelector == kAudioAggregateDevicePropertyComposition) {
            // The data is a reference to the new description. It keeps the
            // aggregate's UID and privacy; the rest may change.
            if (size != sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
            CFTypeRef reference = nullptr;
            std::memcpy(&reference, data, sizeof reference);
            // A null reference and a reference to anything but a dictionary both end up as a null
            // pointer and are refused below.
            const auto* description = reference ? CFValue(reference).dictionary() : nullptr;
            if (!description) return kAudioHardwareIllegalOperationError;
            const Device& device = devices_.at(object);
            // The description must repeat the UID; leaving it out is refused just like a different
            // one. A missing "private" key reads as false, so a private aggregate has to repeat
            // that too.
            const auto uid = description->find("uid");
            if (uid == description->end() || !uid->second.string() || *uid->second.string() != device.spec.uid ||
                aggregateFrom(*description).isPrivate != device.aggregate->isPrivate) {
                return kAudioHardwareIllegalOperationError;
            }
            // The change is handed to requestChange() with a copy of the dictionary and not made
            // here, so this path queues no notification itself.
            requestChange(PendingChange{object, address.mSelector, kAudioObjectUnknown, *description},
                          takeLateReport(object, address.mSelector));
            return kAudioHardwareNoError;
        }
        // All properties still possible at this point, default devices, volume and mute, have
        // four-byte values.
        if (size != 4) return kAudioHardwareBadPropertySizeError;
        if (object == kAudioObjectSystemObject) {
            UInt32 id = 0;
            std::memcpy(&id, data, 4);
            const auto it = devices_.find(id);
            // A default output must exist, have at least one output stream and be allowed as
            // default. Private aggregates fail the last test, because addAggregate() clears their
            // canBeDefaultOutput.
            if (it == devices_.end() || it->second.spec.outputStreams.empty() ||
                !it->second.spec.canBeDefaultOutput) {
                return kAudioHardwareIllegalOperationError;
            }
            requestChange(PendingChange{object, address.mSelector, id, {}},
                          takeLateReport(object, address.mSelector));
            return kAudioHardwareNoError;
        }
        DeviceSpec& spec = devices_.at(object).spec;
        if (address.mSelector == kAudioDevicePropertyVolumeScalar) {
            Float32 value = 0;
            std::memcpy(&value, data, 4);
            // Values out of range are limited, not refused: 1.4 becomes 1.0 and -0.2 becomes 0.0.
            // The limited value is both stored and persisted, so a later read may differ from what
            // was written.
            const Float32 clamped = std::clamp(value, 0.0F, 1.0F);
            spec.volumes.at(address.mElement).value = clamped;
            // Stored under the device's UID and the element and not under the object id, which is
            // only a running number given to the object.
            persist([uid = spec.uid, element = address.mElement, clamped](AudioSystemState& state) {
                state.volumes[uid][element] = clamped;
            });
        } else {
            // Mute is the only settable property left, so the branch needs no test of its own. Any
            // value but 0 mutes.
            UInt32 value = 0;
            std::memcpy(&value, data, 4);
            spec.mute->muted = value != 0;
            persist([uid = spec.uid, muted = value != 0](AudioSystemState& state) { state.mutes[uid] = muted; });
        }
        // Queued for volume and mute even when the new value equals the old one.
        changed(object, address.mSelector, address.mScope, address.mElement);
        return kAudioHardwareNoError;
    });
}

bool SimulatedAudioHardware::hasProperty(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address) {
    bool exists = false;
    // The lambda reports success even when the property is missing, because "no" is a proper
    // answer to this question and not a failed call. The result travels through `exists`, which
    // stays false unless read() succeeds.
    Call(*this, HALCall::hasProperty, object, address.mSelector)([&] {
        Value ignored;
        exists = read(object, address, ignored) == kAudioHardwareNoError;
        return kAudioHardwareNoError;
    });
    return exists;
}

OSStatus SimulatedAudioHardware::isPropertySettable(AudioObjectID object,
                                                    const AudioObjectPropertyAddress& address,
                                                    bool* outSettable) {
    *outSettable = false;
    // A property that exists but is read-only gives success with false; only one that cannot be
    // read gives an error.
    return Call(*this, HALCall::isPropertySettable, object, address.mSelector)([&] {
        OSStatus status = kAudioHardwareNoError;
        *outSettable = settable(object, address, status);
        return status;
    });
}

OSStatus SimulatedAudioHardware::addListener(AudioObjectID object,
                                             const AudioObjectPropertyAddress& address,
                                             std::shared_ptr<DispatchQueue> queue,
                                             AudioObjectPropertyListenerBlock listener) {
    return Call(*this, HALCall::addListener, object, address.mSelector)([&] {
        // Only the object has to exist. The property is not checked, so a listener may be
        // registered for one the object does not have.
        if (object != kAudioObjectSystemObject && !devices_.contains(object) &&
            !streams_.contains(object) && !processes_.contains(object) && !taps_.contains(object)) {
            return kAudioHardwareBadObjectError;
        }
        // Duplicates are not looked for: the same block added twice is called twice for each
        // change and needs two removals.
        listeners_.push_back(Listener{object, address, std::move(queue), std::move(listener)});
        return kAudioHardwareNoError;
    });
}

OSStatus SimulatedAudioHardware::removeListener(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                const std::shared_ptr<DispatchQueue>& queue,
                                                const AudioObjectPropertyListenerBlock& listener) {
    return Call(*this, HALCall::removeListener, object, address.mSelector)([&] {
        // Removal works for vanished objects too, so that nothing leaks.
        const auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
            // All four parts must equal what was registered. Wildcards have no special meaning
            // here, so a listener added with a wildcard scope is found only by giving that same
            // wildcard.
            return l.object == object && l.address == address && l.queue == queue &&
                   l.block == listener;
        });
        if (it == listeners_.end()) return kAudioHardwareIllegalOperationError;
        // Only the first match goes, which undoes one addListener() call.
        listeners_.erase(it);
        return kAudioHardwareNoError;
    });
}

}  // namespace sim
