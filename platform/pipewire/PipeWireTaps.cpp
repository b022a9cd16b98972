// Process taps on PipeWire: a tap of processes is a null sink of its own
// into which their streams are moved through target.object in the "default"
// metadata, and out of which they go back where they were; a tap of a
// device (or of everything) reads that sink. Also the clean-up at the start
// of what a killed run left in the metadata.
//
// Threads: reconcileTaps runs on PipeWire's loop thread (from refresh and
// the metadata's events) or with the loop locked. The contract's calls run
// on the caller's thread, one change at a time (`changing`), with the loop
// locked; a round trip lets the loop's lock go while it waits.

#include "platform/pipewire/PipeWireConnection.h"

#include "platform/pipewire/AudioApplications.h"

#include "platform/foundation/SystemLog.h"

namespace pipewire {

using namespace detail;

void PipeWireAudioHardware::Connection::reconcileTaps() {
    if (taps.empty()) return;
    std::map<AudioObjectID, std::vector<uint32_t>> streamsOf;
    std::map<AudioObjectID, std::string> names;
    {
        std::lock_guard lock(mutex);
        streamsOf = model.streamsOf;
        for (const auto& [id, process] : model.processes) names[id] = process.name.empty() ? process.bundleID : process.name;
    }
    std::set<uint32_t> present;
    for (const auto& [process, streams] : streamsOf) present.insert(streams.begin(), streams.end());
    for (auto& [id, tap] : taps) {
        if (!tap.sink) continue;
        std::set<uint32_t> wanted;
        std::map<uint32_t, AudioObjectID> processOf;
        for (const auto process : tap.description.processes) {
            if (const auto it = streamsOf.find(process); it != streamsOf.end()) {
                wanted.insert(it->second.begin(), it->second.end());
                for (const auto stream : it->second) processOf[stream] = process;
            }
        }
        for (auto it = tap.moved.begin(); it != tap.moved.end();) {
            if (wanted.contains(it->first)) {
                ++it;
                continue;
            }
            putBack(it->first, it->second, present.contains(it->first));
            guardian.back(it->first, tap.source);
            it = tap.moved.erase(it);
        }
        if (!defaults) continue;
        for (const auto stream : wanted) {
            if (tap.moved.contains(stream)) {
                // An entry that went (cleared with a stream that had the same
                // id before) is set again; one changed to another sink is
                // someone's choice, and stays.
                const auto entries = streamMetadata.find(stream);
                if (entries == streamMetadata.end() || !entries->second.contains(kTargetObjectKey)) {
                    setStreamEntry(stream, kTargetObjectKey, MetadataValue{"Spa:String", tap.source});
                    keepRememberedTarget(stream);
                }
                continue;
            }
            std::optional<MetadataValue> before;
            if (const auto entries = streamMetadata.find(stream); entries != streamMetadata.end()) {
                if (const auto target = entries->second.find(kTargetObjectKey);
                    target != entries->second.end() && !target->second.value.starts_with(kTapMark)) {
                    before = target->second;
                }
            }
            tap.moved[stream] = before;
            guard(stream, tap, before, names[processOf[stream]]);
            // By name, not by serial or id: WirePlumber remembers a target
            // given by serial or id under the stream's media.role (or its
            // application) and sends every later stream of that role there
            // too. A name it cannot resolve that way, so it remembers none.
            setStreamEntry(stream, kTargetObjectKey, MetadataValue{"Spa:String", tap.source});
            keepRememberedTarget(stream);
        }
    }
}

void PipeWireAudioHardware::Connection::guard(uint32_t stream, const Tap& tap,
                                              const std::optional<MetadataValue>& before, const std::string& app) {
    // Known by its serial, which PipeWire gives no other object; a stream
    // without one (a PipeWire older than 0.3.53) the next start puts back.
    const auto node = bound.find(stream);
    const auto serial = node == bound.end() ? std::nullopt : numberOf(node->second->properties, PW_KEY_OBJECT_SERIAL);
    if (!serial || *serial < 0) return;
    StreamGuardian::Moved record{static_cast<std::uint64_t>(*serial), tap.source, tap.description.uuid, std::nullopt, app};
    if (before) record.before = StreamGuardian::Target{before->type, before->value};
    guardian.moved(stream, record);
}

void PipeWireAudioHardware::Connection::putBack(uint32_t stream, const std::optional<MetadataValue>& before,
                                                bool exists) {
    if (!defaults) return;
    if (before && exists) {
        setStreamEntry(stream, kTargetObjectKey, before);
        return;
    }
    // A stream that left takes its entry along too, or a newcomer given its
    // id would be moved into a sink that is gone.
    setStreamEntry(stream, kTargetObjectKey, std::nullopt);
    if (!exists) return;
    keepRememberedTarget(stream);
}

std::string PipeWireAudioHardware::Connection::whyStreamsStayOf(const std::vector<AudioObjectID>& processes) {
    std::string reason;
    for (const auto process : processes) {
        const auto streams = model.streamsOf.find(process);
        if (streams == model.streamsOf.end()) continue;
        const auto& facts = model.processes.at(process);
        // The name the panel shows the app by.
        const std::string app =
            personsNameOf(desktopEntry(facts.bundleID, applicationFolders()), facts.name, facts.bundleID);
        for (const auto stream : streams->second) {
            const auto node = bound.find(stream);
            if (node == bound.end()) continue;
            const auto& properties = node->second->properties;
            // Moved by nothing at all, or not once it plays somewhere.
            std::string asks;
            if (valueOf(properties, "node.dont-move") == "true") {
                asks = "node.dont-move";
            } else if (valueOf(properties, PW_KEY_NODE_DONT_RECONNECT) == "true") {
                const bool linked = std::any_of(links.begin(), links.end(), [&](const auto& link) {
                    return numberOf(link.second, PW_KEY_LINK_OUTPUT_NODE) == static_cast<long>(stream);
                });
                if (linked) asks = PW_KEY_NODE_DONT_RECONNECT;
            }
            if (asks.empty()) continue;
            if (reason.empty()) reason = app + " cannot be routed: it asked PipeWire never to move its sound to another device.";
            if (unmovableStreams.insert(stream).second) {
                auto name = valueOf(properties, PW_KEY_MEDIA_NAME);
                if (name.empty()) name = valueOf(properties, PW_KEY_NODE_NAME);
                const std::string key = app == facts.bundleID ? std::string() : " (" + facts.bundleID + ")";
                SystemLog::log("[audio-system] " + app + key + " cannot be routed: its stream \"" + name +
                               "\" asks PipeWire never to move it (" + asks + ")");
            }
        }
    }
    return reason;
}

void PipeWireAudioHardware::Connection::keepRememberedTarget(uint32_t stream) {
    // Every change of a stream's target.object makes WirePlumber remember
    // for the stream's role what it resolves the new value to, and nothing
    // for a name or no value; saying target.node again (set by WirePlumber
    // from that memory, or by the user) makes it remember that as before.
    // target.object counts over it, so a tapped stream stays in its tap.
    // The same value said again is no change and announces nothing, so it
    // goes and comes back.
    if (const auto entries = streamMetadata.find(stream); entries != streamMetadata.end()) {
        if (const auto node = entries->second.find(kTargetNodeKey); node != entries->second.end()) {
            const MetadataValue remembered = node->second;
            setStreamEntry(stream, kTargetNodeKey, std::nullopt);
            setStreamEntry(stream, kTargetNodeKey, remembered);
        }
    }
}

void PipeWireAudioHardware::Connection::setStreamEntry(uint32_t stream, const char* key,
                                                       const std::optional<MetadataValue>& value) {
    if (!defaults) return;
    if (value) {
        setMetadata(defaults, stream, key, value->type.empty() ? nullptr : value->type.c_str(), value->value.c_str());
        streamMetadata[stream][key] = *value;
        return;
    }
    setMetadata(defaults, stream, key, nullptr, nullptr);
    if (const auto entries = streamMetadata.find(stream); entries != streamMetadata.end()) {
        entries->second.erase(key);
        if (entries->second.empty()) streamMetadata.erase(entries);
    }
}

void PipeWireAudioHardware::Connection::forgetEarlierTaps() {
    std::vector<uint32_t> stale;
    for (const auto& [stream, entries] : streamMetadata) {
        const auto target = entries.find(kTargetObjectKey);
        if (target != entries.end() && target->second.value.starts_with(std::string(kTapMark) + ".")) {
            stale.push_back(stream);
        }
    }
    for (const auto stream : stale) putBack(stream, std::nullopt, true);
}

// The data is a reference to the new description; only the tapped
// processes change: streams of processes that left go back, those of new
// ones come in.
OSStatus PipeWireAudioHardware::setTapDescription(AudioObjectID tap, UInt32 size, const void* data) {
    if (size != sizeof(const CATapDescription*)) return kAudioHardwareBadPropertySizeError;
    const CATapDescription* replacement = nullptr;
    std::memcpy(&replacement, data, sizeof replacement);
    if (!replacement) return kAudioHardwareIllegalOperationError;
    Connection& c = *connection_;
    std::lock_guard changing(c.changing);
    pw_thread_loop_lock(c.loop);
    OSStatus status = kAudioHardwareNoError;
    {
        std::lock_guard lock(c.mutex);
        const auto it = c.taps.find(tap);
        if (it == c.taps.end()) {
            status = kAudioHardwareBadObjectError;
        } else if (!it->second.sink || replacement->isExclusive) {
            // Only a tap of processes has processes to change.
            status = kAudioHardwareUnsupportedOperationError;
        } else {
            for (const auto process : replacement->processes) {
                if (!c.model.processes.contains(process)) status = kAudioHardwareBadObjectError;
            }
            if (status == kAudioHardwareNoError) {
                if (auto reason = c.whyStreamsStayOf(replacement->processes); !reason.empty()) {
                    status = kAudioHardwareIllegalOperationError;
                    explainFailure(status, std::move(reason));
                }
            }
            if (status == kAudioHardwareNoError) it->second.description.processes = replacement->processes;
        }
    }
    if (status == kAudioHardwareNoError) c.reconcileTaps();
    pw_thread_loop_unlock(c.loop);
    return status;
}

OSStatus PipeWireAudioHardware::createProcessTap(const CATapDescription& description, AudioObjectID* outTap) {
    if (description.uuid.empty()) return kAudioHardwareIllegalOperationError;
    Connection& c = *connection_;
    std::lock_guard changing(c.changing);
    pw_thread_loop_lock(c.loop);
    const auto unlocked = [&](OSStatus status) {
        pw_thread_loop_unlock(c.loop);
        return status;
    };
    if (c.lost) return unlocked(kAudioHardwareNotRunningError);
    Connection::Tap tap;
    tap.description = description;
    tap.channels = description.isMono ? 1 : 2;
    {
        std::lock_guard lock(c.mutex);
        if (description.deviceUID) {
            if (!c.deviceWithUID(*description.deviceUID)) return unlocked(kAudioHardwareBadDeviceError);
            tap.source = *description.deviceUID;
        } else if (description.isExclusive) {
            const auto device = c.model.devices.find(c.model.defaultOutput);
            if (device == c.model.devices.end()) return unlocked(kAudioHardwareBadDeviceError);
            tap.source = device->second.uid;
        } else {
            for (const auto process : description.processes) {
                if (!c.model.processes.contains(process)) return unlocked(kAudioHardwareBadObjectError);
            }
            if (auto reason = c.whyStreamsStayOf(description.processes); !reason.empty()) {
                explainFailure(kAudioHardwareIllegalOperationError, std::move(reason));
                return unlocked(kAudioHardwareIllegalOperationError);
            }
        }
    }
    if (tap.source.empty()) {
        // Taking streams away from where they play is the only way here to
        // hear an app alone; a tap of processes that leaves them playing
        // cannot be had.
        if (description.muteBehavior == CATapDescription::MuteBehavior::unmuted) {
            return unlocked(kAudioHardwareUnsupportedOperationError);
        }
        // WirePlumber 0.4 keeps the volume of every sink it sees under the
        // sink's name, for good: names from a small pool keep that to a few
        // entries however many routes come and go.
        for (int n = 1; tap.source.empty(); ++n) {
            const std::string name = std::string(kTapMark) + "." + std::to_string(n);
            if (std::none_of(c.taps.begin(), c.taps.end(), [&](const auto& t) { return t.second.source == name; })) {
                tap.source = name;
            }
        }
        pw_properties* properties = pw_properties_new(
            "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, tap.source.c_str(), PW_KEY_NODE_DESCRIPTION,
            description.name.empty() ? "Vantrel" : description.name.c_str(), PW_KEY_MEDIA_CLASS, kSinkClass,
            "audio.position", description.isMono ? "[ MONO ]" : "[ FL FR ]", "node.virtual", "true",
            // Never a default the session manager would choose.
            "priority.session", "0", kTapMark, description.uuid.c_str(), nullptr);
        pw_properties_setf(properties, "audio.rate", "%u", static_cast<unsigned>(kUsualRate));
        // Not lingering: the sink goes with the program, whatever ends it.
        pw_properties_set(properties, PW_KEY_OBJECT_LINGER, "false");
        // Nothing of it for the session manager to remember (WirePlumber
        // 0.5 reads these; 0.4 keeps the sink's volume under its name).
        pw_properties_set(properties, "state.restore-props", "false");
        pw_properties_set(properties, "state.restore-target", "false");
        tap.sink = createObject(c.core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &properties->dict);
        pw_properties_free(properties);
        if (!tap.sink) return unlocked(kAudioHardwareUnspecifiedError);
        // The sink is there before any stream is sent to it.
        if (!c.roundTrip()) {
            pw_proxy_destroy(tap.sink);
            return unlocked(kAudioHardwareNotRunningError);
        }
        // A sink the daemon refused is never bound; the streams sent to it
        // would play on where they were, and the tap would read silence.
        if (pw_proxy_get_bound_id(tap.sink) == SPA_ID_INVALID) {
            pw_proxy_destroy(tap.sink);
            return unlocked(kAudioHardwareIllegalOperationError);
        }
    }
    const AudioObjectID id = c.nextID++;
    {
        std::lock_guard lock(c.mutex);
        c.taps.emplace(id, std::move(tap));
    }
    c.reconcileTaps();
    *outTap = id;
    return unlocked(kAudioHardwareNoError);
}

OSStatus PipeWireAudioHardware::destroyProcessTap(AudioObjectID tap) {
    Connection& c = *connection_;
    std::lock_guard changing(c.changing);
    pw_thread_loop_lock(c.loop);
    const auto it = c.taps.find(tap);
    if (it == c.taps.end()) {
        pw_thread_loop_unlock(c.loop);
        return kAudioHardwareBadObjectError;
    }
    std::set<uint32_t> present;
    {
        std::lock_guard lock(c.mutex);
        for (const auto& [process, streams] : c.model.streamsOf) present.insert(streams.begin(), streams.end());
    }
    // The streams go back before the sink goes, or the session manager
    // would send them to the default first.
    for (const auto& [stream, before] : it->second.moved) {
        c.putBack(stream, before, present.contains(stream));
        c.guardian.back(stream, it->second.source);
    }
    const bool hadSink = it->second.sink != nullptr;
    if (hadSink) pw_proxy_destroy(it->second.sink);
    {
        std::lock_guard lock(c.mutex);
        c.taps.erase(it);
    }
    // The sink is gone before its name can be given to another.
    if (hadSink) c.roundTrip();
    pw_thread_loop_unlock(c.loop);
    return kAudioHardwareNoError;
}

}  // namespace pipewire
