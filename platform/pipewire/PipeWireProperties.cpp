// The contract's property answers on PipeWire: what the system object,
// devices, streams, processes, taps and aggregates say (read, readTap,
// readAggregate), handed out in the contract's forms; what may be set and
// setting it (the default output, a sink's volume and mute; a tap's
// description and an aggregate's composition are the routing's); and the
// listeners.
//
// Threads: called on the caller's thread. Reads take only the snapshot's
// mutex and never wait for PipeWire; a setting locks the loop to send it,
// and is announced once PipeWire reports it back.

#include "platform/pipewire/PipeWireConnection.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace pipewire {

using namespace detail;

namespace {

// Setting the default writes this key, the sink that was asked for. The session manager decides
// from it which sink is the default in effect, so a write here is a request and not the change
// itself.
constexpr const char* kConfiguredDefaultSinkKey = "default.configured.audio.sink";

// The global scope counts as neither direction. Stream configuration, latency and safety offset
// use this to refuse a question that names no side, rather than answer for one of them.
bool isScoped(AudioObjectPropertyScope scope) {
    return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

}  // namespace

// Looks the object up kind by kind (system, process, stream, tap, aggregate, device) and builds
// the answer in out, which is written only when the result is kAudioHardwareNoError. The caller
// must hold the mutex, since the model, taps, aggregates and multis are all read here. hasProperty
// and isPropertySettable rest on this answer too, so a selector added or dropped here changes what
// they report.
OSStatus PipeWireAudioHardware::Connection::read(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 Value& out) const {
    const auto selector = address.mSelector;
    const auto scope = address.mScope;
    if (object == kAudioObjectSystemObject) {
        switch (selector) {
            case kAudioHardwarePropertyDevices:
                out = Value::ids(model.deviceOrder);
                return kAudioHardwareNoError;
            case kAudioHardwarePropertyDefaultOutputDevice:
            // Both defaults read as the same sink, and setting either one writes the same metadata
            // key.
            case kAudioHardwarePropertyDefaultSystemOutputDevice:
                out = Value::uint(model.defaultOutput);
                return kAudioHardwareNoError;
            case kAudioHardwarePropertyProcessObjectList:
                out = Value::ids(model.processOrder);
                return kAudioHardwareNoError;
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }
    if (const auto p = model.processes.find(object); p != model.processes.end()) {
        switch (selector) {
            case kAudioProcessPropertyPID:
                out = Value::uint(static_cast<UInt32>(p->second.pid));
                return kAudioHardwareNoError;
            case kAudioProcessPropertyBundleID:
                out = Value::string(p->second.bundleID);
                return kAudioHardwareNoError;
            // The name the app gives itself on PipeWire; the workspace
            // prefers its desktop entry's (AudioApplications).
            case kAudioObjectPropertyName:
                // A process without a name does not have the property at all, so hasProperty is
                // false for it and callers can fall back instead of showing an empty name.
                if (p->second.name.empty()) return kAudioHardwareUnknownPropertyError;
                out = Value::string(p->second.name);
                return kAudioHardwareNoError;
            // Being in the model is enough to count as running. Whether the process has output
            // going is the separate answer below, which follows its running flag.
            case kAudioProcessPropertyIsRunning:
                out = Value::boolean(true);
                return kAudioHardwareNoError;
            case kAudioProcessPropertyIsRunningOutput:
                out = Value::boolean(p->second.running);
                return kAudioHardwareNoError;
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }
    if (model.streams.contains(object)) {
        // Latency is the only thing a stream answers. Any other selector is an unknown property
        // and not a bad object, because the stream itself exists.
        if (selector != kAudioStreamPropertyLatency) return kAudioHardwareUnknownPropertyError;
        out = Value::uint(0);
        return kAudioHardwareNoError;
    }
    // Taps and aggregates are kept outside the model, in the connection's own maps. A tap's
    // answers do not depend on scope, so only the selector is passed on, while an aggregate needs
    // the whole address.
    if (const auto t = taps.find(object); t != taps.end()) return readTap(t->second, selector, out);
    if (const auto a = aggregates.find(object); a != aggregates.end()) return readAggregate(a->second, address, out);
    const auto it = model.devices.find(object);
    // Devices are the last kind tried, so an ID that is not found here belongs to no object at
    // all. That is a different error from a known object lacking a property.
    if (it == model.devices.end()) return kAudioHardwareBadObjectError;
    const Device& device = it->second;
    // True for the output scope alone. With the global scope this is false, so volume and mute are
    // then unknown properties and the device says it cannot be the default.
    const bool output = scope == kAudioObjectPropertyScopeOutput;
    switch (selector) {
        case kAudioDevicePropertyDeviceUID:
            out = Value::string(device.uid);
            return kAudioHardwareNoError;
        case kAudioObjectPropertyName:
            out = Value::string(device.name);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyTransportType:
            out = Value::uint(device.transport);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyStreamConfiguration:
            if (!isScoped(scope)) return kAudioHardwareUnknownPropertyError;
            // One number per stream, giving its channels. A stereo sink answers {2} for output and
            // an empty list for input, which is still a success: the side exists but has no
            // streams.
            out = Value::configuration(output ? std::vector<UInt32>{device.channels} : std::vector<UInt32>{});
            return kAudioHardwareNoError;
        case kAudioDevicePropertyDeviceIsAlive:
            out = Value::boolean(true);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyIsHidden:
            out = Value::boolean(false);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyDeviceCanBeDefaultDevice:
            out = Value::boolean(output);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyDeviceIsRunningSomewhere:
            out = Value::boolean(device.running);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyNominalSampleRate:
            out = Value::float64(device.rate);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyLatency:
        case kAudioDevicePropertySafetyOffset:
            if (!isScoped(scope)) return kAudioHardwareUnknownPropertyError;
            out = Value::uint(0);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyBufferFrameSize:
            out = Value::uint(kUsualQuantum);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyStreams:
            // Only the input scope gives an empty list. The global scope returns the output stream
            // as well, so a caller that names no side still finds it.
            out = Value::ids(scope == kAudioObjectPropertyScopeInput ? std::vector<UInt32>{}
                                                                     : std::vector<UInt32>{device.stream});
            return kAudioHardwareNoError;
        case kAudioDevicePropertyVolumeScalar:
            // A sink has one volume for all its channels, offered on the main element. A sink that
            // has reported no volume lacks the property, which also makes it not settable.
            if (!output || address.mElement != kAudioObjectPropertyElementMain || !device.volume) {
                return kAudioHardwareUnknownPropertyError;
            }
            out = Value::structure(*device.volume);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyMute:
            if (!output || address.mElement != kAudioObjectPropertyElementMain || !device.mute) {
                return kAudioHardwareUnknownPropertyError;
            }
            out = Value::boolean(*device.mute);
            return kAudioHardwareNoError;
        default:
            break;
    }
    // The switch above leaves by break only for selectors that not every device has. Those below
    // describe a sink made of several devices, and a plain sink must deny them so that it is not
    // taken for an aggregate.
    if (!device.multi) return kAudioHardwareUnknownPropertyError;
    switch (selector) {
        case kAudioAggregateDevicePropertyFullSubDeviceList:
            out = Value::plist(PropertyList(PropertyList::Array(device.members.begin(), device.members.end())));
            return kAudioHardwareNoError;
        case kAudioAggregateDevicePropertyActiveSubDeviceList: {
            std::vector<AudioObjectID> active;
            for (const auto& uid : device.members) {
                // Members are stored by UID and may be away. With members A, B and C and B
                // unplugged, the full list has three UIDs and the active list the two IDs of A and
                // C, in the same order.
                if (const auto member = deviceWithUID(uid)) active.push_back(*member);
            }
            out = Value::ids(std::move(active));
            return kAudioHardwareNoError;
        }
        case kAudioAggregateDevicePropertyTapList:
            out = Value::ids({});
            return kAudioHardwareNoError;
        case kAudioAggregateDevicePropertyComposition:
            // The composition is known only for the sinks in multis, found by UID. Another sink of
            // several devices lists its members but has no composition to read, and so none to
            // set.
            if (const auto multi = multis.find(device.uid); multi != multis.end()) {
                out = Value::plist(PropertyList(multi->second.description));
                return kAudioHardwareNoError;
            }
            return kAudioHardwareUnknownPropertyError;
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

// Answers from the tap alone, without looking at the model. The description is not among the
// answers, which is why setPropertyData handles that selector before it asks whether the property
// can be set.
OSStatus PipeWireAudioHardware::Connection::readTap(const Tap& tap, AudioObjectPropertySelector selector,
                                                    Value& out) const {
    switch (selector) {
        case kAudioTapPropertyUID:
            out = Value::string(tap.description.uuid);
            return kAudioHardwareNoError;
        // Interleaved 32-bit floats with one frame per packet, so bytes per frame and per packet
        // are equal. A tap of 2 channels gives 4 * 2 = 8 for both, and one of 6 channels gives 24.
        case kAudioTapPropertyFormat:
            // What the capture of its sink asks PipeWire for.
            out = Value::structure(AudioStreamBasicDescription{
                kUsualRate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                4 * tap.channels, 1, 4 * tap.channels, tap.channels, 32, 0});
            return kAudioHardwareNoError;
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

// Walks all devices, as the model is keyed by ID and not by UID. The caller must hold the mutex,
// and the ID is sure to be in the model only for as long as it does.
std::optional<AudioObjectID> PipeWireAudioHardware::Connection::deviceWithUID(const std::string& uid) const {
    for (const auto& [id, device] : model.devices) {
        if (device.uid == uid) return id;
    }
    return std::nullopt;
}

// Checks the three places a UID can be in use. multis is asked as well as the model, so a UID
// recorded there counts as taken even while no device in the model carries it.
bool PipeWireAudioHardware::Connection::isTaken(const std::string& uid) const {
    return deviceWithUID(uid) || multis.contains(uid) ||
           std::any_of(aggregates.begin(), aggregates.end(), [&](const auto& entry) { return entry.second.uid == uid; });
}

// Answers for an aggregate by combining its own record with the devices and taps present now, so
// the same aggregate can report different streams or another rate as devices come and go. The
// caller must hold the mutex.
OSStatus PipeWireAudioHardware::Connection::readAggregate(const Aggregate& aggregate,
                                                          const AudioObjectPropertyAddress& address,
                                                          Value& out) const {
    const auto scope = address.mScope;
    std::vector<AudioObjectID> active;
    for (const auto& uid : aggregate.subdevices) {
        // Absent sub-devices are skipped, so each ID in active is in the model. The calls to
        // model.devices.at below rely on that and cannot throw while the mutex is held.
        if (const auto device = deviceWithUID(uid)) active.push_back(*device);
    }
    switch (address.mSelector) {
        case kAudioDevicePropertyDeviceUID:
            out = Value::string(aggregate.uid);
            return kAudioHardwareNoError;
        case kAudioObjectPropertyName:
            out = Value::string(aggregate.name);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyTransportType:
            out = Value::uint(kAudioDeviceTransportTypeAggregate);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyStreamConfiguration: {
            if (!isScoped(scope)) return kAudioHardwareUnknownPropertyError;
            // One output stream per present sub-device, in order; the taps'
            // streams come in.
            std::vector<UInt32> channels;
            if (scope == kAudioObjectPropertyScopeOutput) {
                for (const auto device : active) channels.push_back(model.devices.at(device).channels);
            } else {
                for (const auto& [id, tap] : taps) {
                    // Taps are matched by UUID and come out in the order of the taps map, not in
                    // the order the aggregate names them. The tap list below walks the map the
                    // same way, so its entry i belongs to input stream i. Keep both loops alike.
                    if (std::find(aggregate.taps.begin(), aggregate.taps.end(), tap.description.uuid) !=
                        aggregate.taps.end()) {
                        channels.push_back(tap.channels);
                    }
                }
            }
            out = Value::configuration(std::move(channels));
            return kAudioHardwareNoError;
        }
        // These two share the answer true: an aggregate is alive for as long as it is in the map,
        // and unlike a sink it calls itself hidden. Below, it also declines to be the default.
        case kAudioDevicePropertyDeviceIsAlive:
        case kAudioDevicePropertyIsHidden:
            out = Value::boolean(true);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyDeviceCanBeDefaultDevice:
        case kAudioDevicePropertyDeviceIsRunningSomewhere:
            out = Value::boolean(false);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyNominalSampleRate: {
            // The clock's rate: the "master" device's, else the first
            // present one's.
            Float64 rate = kUsualRate;
            // If the named device is absent, a present sub-device at 44100 makes the answer 44100.
            // With no sub-device present either, kUsualRate stands, so a rate is always given.
            if (const auto master = deviceWithUID(aggregate.master)) {
                rate = model.devices.at(*master).rate;
            } else if (!active.empty()) {
                rate = model.devices.at(active.front()).rate;
            }
            out = Value::float64(rate);
            return kAudioHardwareNoError;
        }
        case kAudioDevicePropertyLatency:
        case kAudioDevicePropertySafetyOffset:
            if (!isScoped(scope)) return kAudioHardwareUnknownPropertyError;
            out = Value::uint(0);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyBufferFrameSize:
            out = Value::uint(kUsualQuantum);
            return kAudioHardwareNoError;
        case kAudioDevicePropertyStreams:
            out = Value::ids({});
            return kAudioHardwareNoError;
        case kAudioAggregateDevicePropertyFullSubDeviceList:
            // All UIDs the aggregate was given, present or not. The active list below holds only
            // the devices that are there.
            out = Value::plist(PropertyList(PropertyList::Array(aggregate.subdevices.begin(), aggregate.subdevices.end())));
            return kAudioHardwareNoError;
        case kAudioAggregateDevicePropertyActiveSubDeviceList:
            out = Value::ids(std::move(active));
            return kAudioHardwareNoError;
        case kAudioAggregateDevicePropertyTapList: {
            std::vector<UInt32> ids;
            for (const auto& [id, tap] : taps) {
                if (std::find(aggregate.taps.begin(), aggregate.taps.end(), tap.description.uuid) !=
                    aggregate.taps.end()) {
                    ids.push_back(id);
                }
            }
            out = Value::ids(std::move(ids));
            return kAudioHardwareNoError;
        }
        case kAudioAggregateDevicePropertyComposition:
            out = Value::plist(PropertyList(aggregate.description));
            return kAudioHardwareNoError;
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

// Builds the whole value just to measure it. The lock is released on return, so a list may have
// changed by the time getPropertyData is called, which checks the size again.
OSStatus PipeWireAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                    UInt32* outSize) {
    std::lock_guard lock(connection_->mutex);
    Value value;
    const OSStatus status = connection_->read(object, address, value);
    if (status == kAudioHardwareNoError) *outSize = value.size();
    return status;
}

OSStatus PipeWireAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                UInt32* ioSize, void* outData) {
    Value value;
    {
        // The lock covers only the building of the value. Copying to the caller's memory happens
        // after it is released, so a Value must own what it holds and not point into the model.
        std::lock_guard lock(connection_->mutex);
        if (const OSStatus status = connection_->read(object, address, value); status != kAudioHardwareNoError) {
            return status;
        }
    }
    // Taken before the switch because the object case moves its content out of value. In each case
    // a buffer that is too small is refused before anything is written, and ioSize then keeps the
    // caller's number.
    const UInt32 needed = value.size();
    switch (value.kind) {
        case Value::Kind::u32:
        case Value::Kind::f64:
            if (*ioSize < needed) return kAudioHardwareBadPropertySizeError;
            std::memcpy(outData, value.kind == Value::Kind::u32 ? static_cast<const void*>(&value.u32)
                                                                : static_cast<const void*>(&value.f64),
                        needed);
            *ioSize = needed;
            return kAudioHardwareNoError;
        case Value::Kind::bytes:
            if (*ioSize < needed) return kAudioHardwareBadPropertySizeError;
            std::memcpy(outData, value.raw.data(), needed);
            *ioSize = needed;
            return kAudioHardwareNoError;
        case Value::Kind::object: {
            if (*ioSize < needed) return kAudioHardwareBadPropertySizeError;
            // The caller gets a reference of its own and must release it. It is created only after
            // the size check, so a refused call leaves no reference behind.
            const CFTypeRef reference = CFCreate(std::move(value.object));
            std::memcpy(outData, &reference, sizeof reference);
            *ioSize = needed;
            return kAudioHardwareNoError;
        }
        case Value::Kind::ids:
            // A list that grew since its size was asked for does not fit.
            if (*ioSize < needed) return kAudioHardwareBadPropertySizeError;
            std::memcpy(outData, value.list.data(), needed);
            *ioSize = needed;
            return kAudioHardwareNoError;
        case Value::Kind::streamConfiguration: {
            if (*ioSize < needed) return kAudioHardwareBadPropertySizeError;
            auto* list = static_cast<AudioBufferList*>(outData);
            list->mNumberBuffers = static_cast<UInt32>(value.list.size());
            // Only the layout is described: each buffer has its channel count, no bytes and no
            // data pointer. An aggregate of two present stereo sinks gives two buffers of 2
            // channels for output.
            for (std::size_t i = 0; i < value.list.size(); ++i) list->mBuffers[i] = AudioBuffer{value.list[i], 0, nullptr};
            *ioSize = needed;
            return kAudioHardwareNoError;
        }
    }
    return kAudioHardwareUnspecifiedError;
}

// Sorts a setting by selector and object: tap description, composition, volume or mute, and last
// the default output. The order matters, as the code after the last branch takes for granted that
// the object is the system object and the value a device ID.
OSStatus PipeWireAudioHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                UInt32 size, const void* data) {
    // This must come before the settable check, which first reads the property. readTap does not
    // answer this selector, so the check would turn the setting away.
    if (address.mSelector == kAudioTapPropertyDescription) return setTapDescription(object, size, data);
    bool settable = false;
    // This call takes the mutex itself, so it has to be made with the mutex free.
    if (const OSStatus status = isPropertySettable(object, address, &settable); status != kAudioHardwareNoError) {
        return status;
    }
    if (!settable) return kAudioHardwareUnsupportedOperationError;
    if (address.mSelector == kAudioAggregateDevicePropertyComposition) return setComposition(object, size, data);
    if (object != kAudioObjectSystemObject) return setDeviceControl(object, address.mSelector, size, data);
    if (size != sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
    AudioObjectID device = kAudioObjectUnknown;
    std::memcpy(&device, data, sizeof device);
    std::string name;
    {
        std::lock_guard lock(connection_->mutex);
        const auto it = connection_->model.devices.find(device);
        // Only devices of the model can become the default. The IDs of taps and aggregates are not
        // looked up here, so they end in this error too.
        if (it == connection_->model.devices.end()) return kAudioHardwareIllegalOperationError;
        // The UID is copied so that the mutex can be released before the loop is locked. It serves
        // as the sink's name on PipeWire: a UID of "speakers" is sent as {"name":"speakers"}.
        name = it->second.uid;
    }
    // The session manager makes the change and the metadata announces it;
    // until then reads give the old default.
    const std::string value = nlohmann::json{{"name", name}}.dump();
    pw_thread_loop_lock(connection_->loop);
    // Stands as the result if there is no metadata object to write to, so the caller gets
    // kAudioHardwareNotRunningError and not a false success.
    int result = -ENOENT;
    if (connection_->defaults) {
        result = setMetadata(connection_->defaults, PW_ID_CORE, kConfiguredDefaultSinkKey, "Spa:String:JSON", value.c_str());
    }
    pw_thread_loop_unlock(connection_->loop);
    return result < 0 ? kAudioHardwareNotRunningError : kAudioHardwareNoError;
}

bool PipeWireAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    std::lock_guard lock(connection_->mutex);
    Value ignored;
    // A property exists if it can be read now, so an unknown object and an unknown property both
    // give false.
    return connection_->read(object, address, ignored) == kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   bool* outSettable) {
    *outSettable = false;
    std::lock_guard lock(connection_->mutex);
    Value ignored;
    // Reading first settles scope, element and presence. A sink without a volume, or a volume
    // asked for in the global scope, ends here, so the conditions below need to look only at the
    // selector.
    if (const OSStatus status = connection_->read(object, address, ignored); status != kAudioHardwareNoError) {
        return status;
    }
    // Whatever volume and mute a sink has are its own to change; the
    // composition of a sink of several devices, if this run made it.
    const auto device = connection_->model.devices.find(object);
    const bool isDevice = device != connection_->model.devices.end();
    *outSettable = (object == kAudioObjectSystemObject &&
                    (address.mSelector == kAudioHardwarePropertyDefaultOutputDevice ||
                     address.mSelector == kAudioHardwarePropertyDefaultSystemOutputDevice)) ||
                   (isDevice && (address.mSelector == kAudioDevicePropertyVolumeScalar ||
                                 address.mSelector == kAudioDevicePropertyMute)) ||
                   (isDevice && address.mSelector == kAudioAggregateDevicePropertyComposition &&
                    connection_->multis.contains(device->second.uid));
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            std::shared_ptr<DispatchQueue> queue,
                                            AudioObjectPropertyListenerBlock listener) {
    std::lock_guard lock(connection_->mutex);
    const auto& model = connection_->model;
    // Only the object has to exist. The property is not checked, so a listener may be added for
    // one that cannot be read yet.
    if (object != kAudioObjectSystemObject && !model.devices.contains(object) && !model.streams.contains(object) &&
        !model.processes.contains(object) && !connection_->taps.contains(object) &&
        !connection_->aggregates.contains(object)) {
        return kAudioHardwareBadObjectError;
    }
    // Duplicates are not filtered: adding the same listener twice stores two entries, and each
    // needs its own removal.
    connection_->listeners.push_back(Connection::Listener{object, address, std::move(queue), std::move(listener)});
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               const std::shared_ptr<DispatchQueue>& queue,
                                               const AudioObjectPropertyListenerBlock& listener) {
    std::lock_guard lock(connection_->mutex);
    auto& listeners = connection_->listeners;
    // Removal works for objects that left too, so that nothing leaks.
    const auto it = std::find_if(listeners.begin(), listeners.end(), [&](const Connection::Listener& l) {
        // All four parts must match what was given to addListener, including the same queue and
        // block. The first match alone is erased.
        return l.object == object && l.address == address && l.queue == queue && l.block == listener;
    });
    if (it == listeners.end()) return kAudioHardwareIllegalOperationError;
    listeners.erase(it);
    return kAudioHardwareNoError;
}

// The change is announced once PipeWire reports the sink's new Props.
OSStatus PipeWireAudioHardware::setDeviceControl(AudioObjectID device, AudioObjectPropertySelector selector,
                                                 UInt32 size, const void* data) {
    // Volume is a Float32 and mute a UInt32, both four bytes, so one check serves the two copies
    // below.
    if (size != 4) return kAudioHardwareBadPropertySizeError;
    Connection& c = *connection_;
    // The loop stays locked from here to the end: bound and lost are read under this lock, and the
    // proxy must still be there when the Props are sent. The order is loop first, then mutex. Code
    // that took the loop while holding the mutex could deadlock with this.
    pw_thread_loop_lock(c.loop);
    // Returned if the device is gone, its node is not bound or the connection is lost. An unknown
    // device leaves node at SPA_ID_INVALID, for which the lookup finds nothing.
    OSStatus status = kAudioHardwareBadObjectError;
    uint32_t node = SPA_ID_INVALID;
    UInt32 channels = 2;
    {
        std::lock_guard lock(c.mutex);
        if (const auto it = c.model.devices.find(device); it != c.model.devices.end()) {
            node = it->second.node;
            channels = it->second.channels;
        }
    }
    if (const auto entry = c.bound.find(node); entry != c.bound.end() && !c.lost) {
        // The pod is built inside this buffer and props points into it, so it has to be sent
        // before the block ends.
        uint8_t storage[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, storage, sizeof(storage));
        const spa_pod* props = nullptr;
        if (selector == kAudioDevicePropertyVolumeScalar) {
            Float32 scalar = 0;
            std::memcpy(&scalar, data, sizeof scalar);
            scalar = std::isfinite(scalar) ? std::clamp(scalar, 0.0F, 1.0F) : 1.0F;
            // The contract's scalar is a slider position, while PipeWire's channel volumes are
            // linear factors on a cubic scale. Half way, 0.5, is sent as 0.5 * 0.5 * 0.5 = 0.125,
            // and 0 and 1 stay as they are.
            props = volumeProps(builder, channels, scalar * scalar * scalar);
        } else {
            UInt32 mute = 0;
            std::memcpy(&mute, data, sizeof mute);
            // Any number other than 0 mutes.
            props = muteProps(builder, mute != 0);
        }
        // Success means only that the request was sent. The model is not touched here, so a read
        // straight afterwards may still give the old value.
        status = setProps(entry->second->proxy, props) < 0 ? kAudioHardwareUnspecifiedError : kAudioHardwareNoError;
    }
    pw_thread_loop_unlock(c.loop);
    return status;
}

}  // namespace pipewire
