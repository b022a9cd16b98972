// Aggregate devices on PipeWire: a private aggregate is the program's own
// record of its sub-devices, clock and taps, played by IO blocks on a
// filter node of the program's own (PipeWireRouteIO) that the program links
// from the tap's sink to each sub-device's sink; a public stacked aggregate
// is a lingering null sink linked from its monitor to each sub-device's
// sink. Both kinds' links are reconciled as ports come and go and the
// composition changes.
//
// Threads: reconcileLinks runs on PipeWire's loop thread (from the
// registry's events, refresh, and the event a link's proxy asks for) or
// with the loop locked. The contract's calls run on the caller's thread,
// one change at a time (`changing`), with the loop locked. IO blocks run on
// PipeWire's data thread (see createIOProc).

#include "platform/pipewire/PipeWireConnection.h"

#include <chrono>
#include <functional>

#include "platform/foundation/SystemLog.h"

namespace pipewire {

using namespace detail;

namespace {

void onLinkFailed(void* data) {
    auto* link = static_cast<PipeWireAudioHardware::Connection::PendingLink*>(data);
    link->failed = true;
    link->owner->askToReconcile();
}
void onLinkError(void* data, int, int, const char*) { onLinkFailed(data); }
const pw_proxy_events kLinkEvents = {.version = PW_VERSION_PROXY_EVENTS,
                                     .destroy = nullptr,
                                     .bound = nullptr,
                                     .removed = onLinkFailed,
                                     .done = nullptr,
                                     .error = onLinkError};

std::string textIn(const PropertyList::Dictionary& dictionary, const char* key) {
    const auto it = dictionary.find(key);
    return it != dictionary.end() && it->second.string() ? *it->second.string() : std::string();
}

bool flagIn(const PropertyList::Dictionary& dictionary, const char* key) {
    const auto it = dictionary.find(key);
    if (it == dictionary.end()) return false;
    if (const auto* flag = it->second.boolean()) return *flag;
    return it->second.number().value_or(0) != 0;
}

std::vector<std::string> uidsIn(const PropertyList::Dictionary& dictionary, const char* key) {
    std::vector<std::string> uids;
    const auto it = dictionary.find(key);
    if (it == dictionary.end() || !it->second.array()) return uids;
    for (const auto& entry : *it->second.array()) {
        if (const auto* uid = entry.find("uid"); uid && uid->string()) uids.push_back(*uid->string());
    }
    return uids;
}

}  // namespace

namespace {

// The sinks by name, and their ports in order: what they play from, and
// (for monitors) what they play.
struct SinkPorts {
    struct Port {
        uint32_t global;
        long index;
        std::string channel;
    };
    std::map<std::string, uint32_t> sinks;
    std::set<uint32_t> sinkNodes;
    std::map<uint32_t, std::vector<Port>> inputs;
    std::map<uint32_t, std::vector<Port>> monitors;
};

SinkPorts sinkPortsOf(const std::map<uint32_t, std::unique_ptr<PipeWireAudioHardware::Connection::Bound>>& bound,
                      const std::map<uint32_t, Properties>& ports) {
    using Port = SinkPorts::Port;
    SinkPorts found;
    for (const auto& [global, entry] : bound) {
        if (entry->type == PW_TYPE_INTERFACE_Node && valueOf(entry->properties, PW_KEY_MEDIA_CLASS) == kSinkClass) {
            found.sinks[valueOf(entry->properties, PW_KEY_NODE_NAME)] = global;
            found.sinkNodes.insert(global);
        }
    }
    for (const auto& [global, properties] : ports) {
        const auto node = numberOf(properties, PW_KEY_NODE_ID);
        if (!node || !found.sinkNodes.contains(static_cast<uint32_t>(*node))) continue;
        const Port port{global, numberOf(properties, PW_KEY_PORT_ID).value_or(0),
                        valueOf(properties, PW_KEY_AUDIO_CHANNEL)};
        const auto direction = valueOf(properties, PW_KEY_PORT_DIRECTION);
        if (direction == "in") {
            found.inputs[static_cast<uint32_t>(*node)].push_back(port);
        } else if (direction == "out" && valueOf(properties, PW_KEY_PORT_MONITOR) == "true") {
            found.monitors[static_cast<uint32_t>(*node)].push_back(port);
        }
    }
    for (auto* list : {&found.inputs, &found.monitors}) {
        for (auto& [node, sorted] : *list) {
            std::sort(sorted.begin(), sorted.end(), [](const Port& a, const Port& b) { return a.index < b.index; });
        }
    }
    return found;
}

// The links from each of `from`'s ports to the port of `to` of the same
// channel; one whose channel `to` lacks (a mono device's), to the port at
// its own place, if any and not taken by its channel: a mono device plays
// the left channel.
std::set<PipeWireAudioHardware::Connection::Ends> channelLinks(const std::vector<SinkPorts::Port>& from,
                                                               const std::vector<SinkPorts::Port>& to) {
    std::set<PipeWireAudioHardware::Connection::Ends> links;
    const auto named = [&](const std::string& channel) {
        return std::find_if(to.begin(), to.end(),
                            [&](const SinkPorts::Port& p) { return !channel.empty() && p.channel == channel; });
    };
    for (std::size_t i = 0; i < from.size(); ++i) {
        auto into = named(from[i].channel);
        if (into == to.end() && i < to.size()) {
            const bool taken = std::any_of(from.begin(), from.end(), [&](const SinkPorts::Port& p) {
                return !p.channel.empty() && p.channel == to[i].channel;
            });
            if (!taken) into = to.begin() + static_cast<std::ptrdiff_t>(i);
        }
        if (into != to.end()) links.emplace(from[i].global, into->global);
    }
    return links;
}

// The channel the route's port for channel `channel` of a buffer of
// `channels` carries: the render path plays left and right first, as a
// Mac's stereo pair; a wider device's further channels go by place.
std::string routeChannel(UInt32 channel, UInt32 channels) {
    if (channels == 1) return "MONO";
    if (channel == 0) return "FL";
    if (channel == 1) return "FR";
    return {};
}

// Asks for a link that lingers (it goes with either end), and watches for
// its refusal.
std::unique_ptr<PipeWireAudioHardware::Connection::PendingLink> askForLink(
    PipeWireAudioHardware::Connection& c, PipeWireAudioHardware::Connection::Ends ends, const char* markKey,
    const std::string& mark) {
    const auto node = [&](uint32_t port) { return valueOf(c.ports.at(port), PW_KEY_NODE_ID); };
    pw_properties* properties =
        pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, node(ends.first).c_str(), PW_KEY_LINK_INPUT_NODE,
                          node(ends.second).c_str(), PW_KEY_OBJECT_LINGER, "true", nullptr);
    if (markKey) pw_properties_set(properties, markKey, mark.c_str());
    pw_properties_setf(properties, PW_KEY_LINK_OUTPUT_PORT, "%u", ends.first);
    pw_properties_setf(properties, PW_KEY_LINK_INPUT_PORT, "%u", ends.second);
    auto* proxy = createObject(c.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &properties->dict);
    pw_properties_free(properties);
    if (!proxy) return nullptr;
    auto link = std::make_unique<PipeWireAudioHardware::Connection::PendingLink>();
    link->owner = &c;
    link->proxy = proxy;
    pw_proxy_add_listener(proxy, &link->listener, &kLinkEvents, link.get());
    return link;
}

// Lets go of the links asked for that were seen, refused or are no longer
// wanted, counting the refusals.
void settlePending(std::map<PipeWireAudioHardware::Connection::Ends,
                            std::unique_ptr<PipeWireAudioHardware::Connection::PendingLink>>& pending,
                   std::map<PipeWireAudioHardware::Connection::Ends, int>& refusals,
                   const std::set<PipeWireAudioHardware::Connection::Ends>& present,
                   const std::set<PipeWireAudioHardware::Connection::Ends>& wanted,
                   const std::map<uint32_t, Properties>& ports) {
    for (auto it = pending.begin(); it != pending.end();) {
        const auto [from, to] = it->first;
        const bool seen = present.contains(it->first);
        if (seen || it->second->failed || !wanted.contains(it->first) || !ports.contains(from) ||
            !ports.contains(to)) {
            if (it->second->failed && !seen) ++refusals[it->first];
            // A link that lingers stays when its proxy goes.
            PipeWireAudioHardware::Connection::release(*it->second);
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
}

// A link refused again and again (its device plays no format the other
// end gives) is given up, in one line.
bool givenUp(std::map<PipeWireAudioHardware::Connection::Ends, int>& refusals,
             PipeWireAudioHardware::Connection::Ends ends, const std::string& what,
             const std::map<uint32_t, Properties>& ports) {
    constexpr int kRefusalsBeforeGivingUp = 3;
    const auto refused = refusals.find(ends);
    if (refused == refusals.end() || refused->second < kRefusalsBeforeGivingUp) return false;
    if (refused->second++ == kRefusalsBeforeGivingUp) {
        SystemLog::log("[audio-system] PipeWire refuses to link " + what + " (" +
                       valueOf(ports.at(ends.first), PW_KEY_PORT_NAME) + ") to port " +
                       valueOf(ports.at(ends.second), PW_KEY_PORT_ALIAS) + "; that channel does not play there");
    }
    return true;
}

}  // namespace

void PipeWireAudioHardware::Connection::reconcileLinks() {
    reconcileMultis();
    reconcileRoutes();
}

void PipeWireAudioHardware::Connection::reconcileMultis() {
    if (multis.empty() || !registry) return;
    const auto [sinks, sinkNodes, inputs, monitors] = sinkPortsOf(bound, ports);
    using Port = SinkPorts::Port;
    for (auto& [uid, multi] : multis) {
        const auto own = sinks.find(uid);
        if (own == sinks.end()) continue;
        static const std::vector<Port> kNone;
        const auto playedAt = monitors.find(own->second);
        const auto& played = playedAt == monitors.end() ? kNone : playedAt->second;
        // Each channel to the device's channel of the same name.
        std::set<Ends> wanted;
        for (const auto& member : multi.members) {
            const auto device = sinks.find(member);
            if (device == sinks.end() || device->second == own->second) continue;
            const auto playingAt = inputs.find(device->second);
            wanted.merge(channelLinks(played, playingAt == inputs.end() ? kNone : playingAt->second));
        }
        // What the sink plays into other sinks and should not; links to
        // streams (a meter, a tap reading it) are someone else's.
        std::set<Ends> present;
        for (const auto& [global, properties] : links) {
            if (numberOf(properties, PW_KEY_LINK_OUTPUT_NODE) != static_cast<long>(own->second)) continue;
            const Ends ends{static_cast<uint32_t>(numberOf(properties, PW_KEY_LINK_OUTPUT_PORT).value_or(-1)),
                            static_cast<uint32_t>(numberOf(properties, PW_KEY_LINK_INPUT_PORT).value_or(-1))};
            present.insert(ends);
            const auto into = numberOf(properties, PW_KEY_LINK_INPUT_NODE);
            if (into && sinkNodes.contains(static_cast<uint32_t>(*into)) && !wanted.contains(ends)) {
                destroyGlobal(registry, global);
            }
        }
        settlePending(multi.pending, multi.refusals, present, wanted, ports);
        for (const auto& ends : wanted) {
            if (present.contains(ends) || multi.pending.contains(ends)) continue;
            if (givenUp(multi.refusals, ends, uid, ports)) continue;
            if (auto link = askForLink(*this, ends, kMultiMark, uid)) multi.pending.emplace(ends, std::move(link));
        }
    }
}

void PipeWireAudioHardware::Connection::reconcileRoutes() {
    if (procs.empty() || !registry) return;
    const auto [sinks, sinkNodes, inputs, monitors] = sinkPortsOf(bound, ports);
    // The ports of the IO blocks' nodes, by name.
    std::map<uint32_t, std::map<std::string, uint32_t>> own;
    for (const auto& [key, proc] : procs) {
        if (proc->io->isRunning() && proc->io->node() != SPA_ID_INVALID) own[proc->io->node()];
    }
    for (const auto& [global, properties] : ports) {
        const auto node = numberOf(properties, PW_KEY_NODE_ID);
        if (!node) continue;
        if (const auto it = own.find(static_cast<uint32_t>(*node)); it != own.end()) {
            it->second[valueOf(properties, PW_KEY_PORT_NAME)] = global;
        }
    }
    std::set<Ends> present;
    for (const auto& [global, properties] : links) {
        present.emplace(static_cast<uint32_t>(numberOf(properties, PW_KEY_LINK_OUTPUT_PORT).value_or(-1)),
                        static_cast<uint32_t>(numberOf(properties, PW_KEY_LINK_INPUT_PORT).value_or(-1)));
    }
    for (auto& [key, proc] : procs) {
        const auto found = own.find(proc->io->node());
        if (!proc->io->isRunning() || found == own.end()) continue;
        const auto& ours = found->second;
        const auto& layout = proc->io->layout();
        // Complete once every port of the node and every sink is there and
        // each of the node's ports is linked, channel to channel of the same
        // name, as a sink of several devices is.
        bool complete = true;
        std::set<Ends> wanted;
        const auto portsOf = [](const std::map<uint32_t, std::vector<SinkPorts::Port>>& all, uint32_t node) {
            const auto it = all.find(node);
            return it == all.end() ? std::vector<SinkPorts::Port>() : it->second;
        };
        // The node's ports for a buffer of `channels`, by the names `nameOf` gives them.
        const auto oursFor = [&](UInt32 channels, const std::function<std::string(UInt32)>& nameOf) {
            std::vector<SinkPorts::Port> named;
            for (UInt32 c = 0; c < channels; ++c) {
                const auto port = ours.find(nameOf(c));
                if (port == ours.end()) {
                    complete = false;
                } else {
                    named.push_back({port->second, static_cast<long>(c), routeChannel(c, channels)});
                }
            }
            return named;
        };
        const auto source = sinks.find(layout.source);
        const auto played = source == sinks.end() ? std::vector<SinkPorts::Port>() : portsOf(monitors, source->second);
        if (played.size() < layout.sourceChannels) complete = false;
        wanted.merge(channelLinks(played, oursFor(layout.sourceChannels, PipeWireRouteIO::inputPortName)));
        for (UInt32 d = 0; d < layout.outputs.size(); ++d) {
            const auto device = sinks.find(layout.outputs[d].sink);
            const auto playing =
                device == sinks.end() ? std::vector<SinkPorts::Port>() : portsOf(inputs, device->second);
            if (playing.empty()) complete = false;
            wanted.merge(channelLinks(
                oursFor(layout.outputs[d].channels, [d](UInt32 c) { return PipeWireRouteIO::outputPortName(d, c); }),
                playing));
        }
        settlePending(proc->pending, proc->refusals, present, wanted, ports);
        for (const auto& ends : wanted) {
            if (present.contains(ends)) continue;
            complete = false;
            if (proc->pending.contains(ends) || givenUp(proc->refusals, ends, "a route", ports)) continue;
            if (auto link = askForLink(*this, ends, nullptr, {})) proc->pending.emplace(ends, std::move(link));
        }
        if (complete != proc->linked) {
            proc->linked = complete;
            // A start waits for it.
            pw_thread_loop_signal(loop, false);
        }
    }
}

void PipeWireAudioHardware::Connection::IOProc::stop() {
    if (io) io->stop();
    for (auto& [ends, link] : pending) release(*link);
    pending.clear();
    refusals.clear();
    linked = false;
}

void PipeWireAudioHardware::Connection::release(PendingLink& link) {
    spa_hook_remove(&link.listener);
    pw_proxy_destroy(link.proxy);
}

void PipeWireAudioHardware::Connection::askToReconcile() const {
    if (reconcileSource) signalEvent(pw_thread_loop_get_loop(loop), reconcileSource);
}

void PipeWireAudioHardware::Connection::forgetPendingLinks() {
    for (auto& [uid, multi] : multis) {
        for (auto& [ends, link] : multi.pending) release(*link);
        multi.pending.clear();
    }
    for (auto& [key, proc] : procs) {
        for (auto& [ends, link] : proc->pending) release(*link);
        proc->pending.clear();
    }
}

PipeWireRouteIO::Layout PipeWireAudioHardware::Connection::layoutOf(const Aggregate& aggregate) const {
    PipeWireRouteIO::Layout layout;
    for (const auto& uid : aggregate.taps) {
        const auto tap = std::find_if(taps.begin(), taps.end(),
                                      [&](const auto& entry) { return entry.second.description.uuid == uid; });
        if (tap == taps.end()) continue;
        layout.source = tap->second.source;
        layout.sourceChannels = tap->second.channels;
        break;
    }
    for (const auto& uid : aggregate.subdevices) {
        if (const auto device = deviceWithUID(uid)) {
            layout.outputs.push_back({uid, model.devices.at(*device).channels});
        }
    }
    Value rate;
    readAggregate(aggregate, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                              kAudioObjectPropertyElementMain}, rate);
    layout.rate = rate.f64;
    return layout;
}

OSStatus PipeWireAudioHardware::createAggregateDevice(const PropertyList& description, AudioObjectID* outDevice) {
    const auto* dictionary = description.dictionary();
    if (!dictionary) return kAudioHardwareIllegalOperationError;
    Connection::Aggregate aggregate;
    aggregate.description = *dictionary;
    aggregate.uid = textIn(*dictionary, "uid");
    aggregate.name = textIn(*dictionary, "name");
    aggregate.master = textIn(*dictionary, "master");
    aggregate.subdevices = uidsIn(*dictionary, "subdevices");
    aggregate.taps = uidsIn(*dictionary, "taps");
    if (aggregate.uid.empty()) return kAudioHardwareIllegalOperationError;
    const bool isPrivate = flagIn(*dictionary, "private");
    const bool stacked = flagIn(*dictionary, "stacked");
    if (!isPrivate && stacked) return createMultiOutput(*dictionary, outDevice);
    // Private devices play the sub-devices' channels side by side; public
    // ones that do, or private ones that play one thing everywhere, are not
    // needed.
    if (!isPrivate || stacked) return kAudioHardwareUnsupportedOperationError;
    Connection& c = *connection_;
    std::lock_guard changing(c.changing);
    pw_thread_loop_lock(c.loop);
    OSStatus status = kAudioHardwareNoError;
    {
        std::lock_guard lock(c.mutex);
        if (c.isTaken(aggregate.uid)) {
            status = kAudioHardwareIllegalOperationError;
        } else {
            *outDevice = c.nextID++;
            c.aggregates.emplace(*outDevice, std::move(aggregate));
        }
    }
    pw_thread_loop_unlock(c.loop);
    return status;
}

// Its IO blocks go with it, as they do on the simulated Mac.
OSStatus PipeWireAudioHardware::destroyAggregateDevice(AudioObjectID device) {
    Connection& c = *connection_;
    bool multi = false;
    {
        std::lock_guard lock(c.mutex);
        const auto it = c.model.devices.find(device);
        multi = it != c.model.devices.end() && it->second.multi;
    }
    if (multi) return destroyMultiOutput(device);
    std::lock_guard changing(c.changing);
    pw_thread_loop_lock(c.loop);
    OSStatus status = kAudioHardwareBadObjectError;
    if (c.aggregates.contains(device)) {
        std::erase_if(c.procs, [&](const auto& entry) { return entry.second->device == device; });
        std::lock_guard lock(c.mutex);
        c.aggregates.erase(device);
        status = kAudioHardwareNoError;
    }
    pw_thread_loop_unlock(c.loop);
    return status;
}

// A sink that lingers, so that it outlives the program as a public device
// does; the links to its sub-devices follow once their ports are known.
OSStatus PipeWireAudioHardware::createMultiOutput(const PropertyList::Dictionary& description,
                                                  AudioObjectID* outDevice) {
    const std::string uid = textIn(description, "uid");
    std::string name = textIn(description, "name");
    if (name.empty()) name = uid;
    Connection& c = *connection_;
    std::lock_guard changing(c.changing);
    pw_thread_loop_lock(c.loop);
    const auto unlocked = [&](OSStatus status) {
        pw_thread_loop_unlock(c.loop);
        return status;
    };
    if (c.lost) return unlocked(kAudioHardwareNotRunningError);
    {
        std::lock_guard lock(c.mutex);
        if (c.isTaken(uid)) return unlocked(kAudioHardwareIllegalOperationError);
        Connection::Multi& multi = c.multis[uid];
        multi.description = description;
        multi.members = uidsIn(description, "subdevices");
    }
    const auto forget = [&](OSStatus status) {
        {
            std::lock_guard lock(c.mutex);
            c.multis.erase(uid);
        }
        return unlocked(status);
    };
    pw_properties* properties = pw_properties_new(
        "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, uid.c_str(), PW_KEY_NODE_DESCRIPTION, name.c_str(),
        PW_KEY_MEDIA_CLASS, kSinkClass, "audio.position", "[ FL FR ]", "node.virtual", "true",
        // The system output only when asked for.
        "priority.session", "0", kMultiMark, uid.c_str(), PW_KEY_OBJECT_LINGER, "true", nullptr);
    pw_properties_setf(properties, "audio.rate", "%u", static_cast<unsigned>(kUsualRate));
    pw_proxy* sink = createObject(c.core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &properties->dict);
    pw_properties_free(properties);
    if (!sink) return forget(kAudioHardwareUnspecifiedError);
    // The first round trip brings the sink (or its refusal), the second what
    // it says of itself: it is a device once both are in.
    const bool answered = c.roundTrip() && c.roundTrip();
    const uint32_t node = pw_proxy_get_bound_id(sink);
    // The sink lingers when its proxy goes.
    pw_proxy_destroy(sink);
    if (!answered) return forget(kAudioHardwareNotRunningError);
    if (node == SPA_ID_INVALID) return forget(kAudioHardwareIllegalOperationError);
    std::optional<AudioObjectID> device;
    {
        std::lock_guard lock(c.mutex);
        device = c.deviceWithUID(uid);
    }
    if (!device) {
        destroyGlobal(c.registry, node);
        return forget(kAudioHardwareUnspecifiedError);
    }
    *outDevice = *device;
    return unlocked(kAudioHardwareNoError);
}

// Its links go with it. A sink of several devices an earlier run left is
// removed the same way.
OSStatus PipeWireAudioHardware::destroyMultiOutput(AudioObjectID device) {
    Connection& c = *connection_;
    std::lock_guard changing(c.changing);
    pw_thread_loop_lock(c.loop);
    std::optional<uint32_t> node;
    std::string uid;
    {
        std::lock_guard lock(c.mutex);
        if (const auto it = c.model.devices.find(device); it != c.model.devices.end() && it->second.multi) {
            node = it->second.node;
            uid = it->second.uid;
        }
    }
    if (!node) {
        pw_thread_loop_unlock(c.loop);
        return kAudioHardwareBadObjectError;
    }
    destroyGlobal(c.registry, *node);
    // Without an answer the sink may well still be there.
    if (!c.roundTrip()) {
        pw_thread_loop_unlock(c.loop);
        return kAudioHardwareNotRunningError;
    }
    OSStatus status = kAudioHardwareNoError;
    {
        std::lock_guard lock(c.mutex);
        if (c.model.devices.contains(device)) {
            // The daemon refused (or has not yet done) it: the sink stays ours.
            status = kAudioHardwareIllegalOperationError;
        } else if (const auto multi = c.multis.find(uid); multi != c.multis.end()) {
            for (auto& [ends, link] : multi->second.pending) Connection::release(*link);
            c.multis.erase(multi);
        }
    }
    pw_thread_loop_unlock(c.loop);
    return status;
}

// The data is a reference to the new description, which keeps the device's
// UID and kind; the sub-devices may change.
OSStatus PipeWireAudioHardware::setComposition(AudioObjectID device, UInt32 size, const void* data) {
    if (size != sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
    CFTypeRef reference = nullptr;
    std::memcpy(&reference, data, sizeof reference);
    const auto* description = reference ? CFValue(reference).dictionary() : nullptr;
    if (!description) return kAudioHardwareIllegalOperationError;
    Connection& c = *connection_;
    std::lock_guard changing(c.changing);
    pw_thread_loop_lock(c.loop);
    OSStatus status = kAudioHardwareBadObjectError;
    {
        std::lock_guard lock(c.mutex);
        const auto it = c.model.devices.find(device);
        const auto multi = it != c.model.devices.end() ? c.multis.find(it->second.uid) : c.multis.end();
        if (multi != c.multis.end()) {
            if (textIn(*description, "uid") != it->second.uid || flagIn(*description, "private") ||
                !flagIn(*description, "stacked")) {
                status = kAudioHardwareIllegalOperationError;
            } else {
                multi->second.description = *description;
                multi->second.members = uidsIn(*description, "subdevices");
                status = kAudioHardwareNoError;
            }
        }
    }
    // Announces the new sub-devices and links them.
    if (status == kAudioHardwareNoError) c.refresh();
    pw_thread_loop_unlock(c.loop);
    return status;
}

// The block is called on PipeWire's data thread, never through `queue`: a
// hop through a queue each cycle would allocate and lock where the render
// path may do neither, and would add a cycle of delay. What the queue
// stands for holds all the same: the data thread is a real-time thread of
// the program's own that runs one cycle of one block at a time, and no
// cycle runs once stop or destroy has returned.
OSStatus PipeWireAudioHardware::createIOProc(AudioObjectID device, std::shared_ptr<DispatchQueue> queue,
                                             AudioDeviceIOBlock block, AudioDeviceIOProcID* outProc) {
    Connection& c = *connection_;
    std::lock_guard changing(c.changing);
    pw_thread_loop_lock(c.loop);
    OSStatus status = kAudioHardwareBadObjectError;
    if (c.aggregates.contains(device)) {
        auto proc = std::make_unique<Connection::IOProc>();
        proc->device = device;
        proc->queue = std::move(queue);
        proc->io = std::make_unique<PipeWireRouteIO>(c.loop, c.context, c.core, std::move(block));
        // The contract's handle is an opaque pointer; this one names our own
        // record and is only ever turned back into it.
        *outProc = reinterpret_cast<AudioDeviceIOProcID>(proc.get());
        c.procs.emplace(proc.get(), std::move(proc));
        status = kAudioHardwareNoError;
    }
    pw_thread_loop_unlock(c.loop);
    return status;
}

OSStatus PipeWireAudioHardware::startDevice(AudioObjectID device, AudioDeviceIOProcID proc) {
    Connection& c = *connection_;
    std::lock_guard changing(c.changing);
    pw_thread_loop_lock(c.loop);
    const auto unlocked = [&](OSStatus status) {
        pw_thread_loop_unlock(c.loop);
        return status;
    };
    const auto it = c.procs.find(reinterpret_cast<const Connection::IOProc*>(proc));
    if (it == c.procs.end() || it->second->device != device) return unlocked(kAudioHardwareBadObjectError);
    if (c.lost) return unlocked(kAudioHardwareNotRunningError);
    if (it->second->io->isRunning()) return unlocked(kAudioHardwareNoError);
    PipeWireRouteIO::Layout layout;
    {
        std::lock_guard lock(c.mutex);
        const auto aggregate = c.aggregates.find(device);
        if (aggregate == c.aggregates.end()) return unlocked(kAudioHardwareBadObjectError);
        layout = c.layoutOf(aggregate->second);
    }
    // Its cycle is the tap's: a device with nothing to read has none.
    if (layout.source.empty()) return unlocked(kAudioHardwareUnsupportedOperationError);
    Connection::IOProc& started = *it->second;
    if (!started.io->start(layout)) return unlocked(kAudioHardwareUnspecifiedError);
    // It counts as started once its node is linked and runs; a route that
    // plays nothing fails instead, and the caller tries again. Generous: a
    // busy daemon links late.
    constexpr auto kLinkTime = std::chrono::seconds(5);
    const auto deadline = std::chrono::steady_clock::now() + kLinkTime;
    for (;;) {
        c.reconcileRoutes();
        if (started.linked && started.io->isStreaming()) return unlocked(kAudioHardwareNoError);
        if (started.io->failed() || c.lost || std::chrono::steady_clock::now() > deadline) break;
        pw_thread_loop_timed_wait(c.loop, 1);
    }
    started.stop();
    return unlocked(kAudioHardwareUnspecifiedError);
}

OSStatus PipeWireAudioHardware::stopDevice(AudioObjectID device, AudioDeviceIOProcID proc) {
    Connection& c = *connection_;
    std::lock_guard changing(c.changing);
    pw_thread_loop_lock(c.loop);
    const auto it = c.procs.find(reinterpret_cast<const Connection::IOProc*>(proc));
    const bool known = it != c.procs.end() && it->second->device == device;
    if (known) it->second->stop();
    pw_thread_loop_unlock(c.loop);
    return known ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus PipeWireAudioHardware::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) {
    Connection& c = *connection_;
    std::lock_guard changing(c.changing);
    pw_thread_loop_lock(c.loop);
    const auto it = c.procs.find(reinterpret_cast<const Connection::IOProc*>(proc));
    const bool known = it != c.procs.end() && it->second->device == device;
    if (known) c.procs.erase(it);
    pw_thread_loop_unlock(c.loop);
    return known ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

}  // namespace pipewire
