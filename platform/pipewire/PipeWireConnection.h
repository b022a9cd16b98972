#pragma once
// Private to the PipeWire audio system: PipeWireAudioHardware's connection
// to the daemon and what the files that make it up share. Nothing outside
// platform/pipewire includes it.
//
// It holds the Connection (the bound PipeWire objects and the mirror of the
// graph built from them, the snapshot the contract reads, the listeners,
// and the routing objects: taps, aggregates, sinks of several devices and
// IO), the thin wrappers of PipeWire's method macros, the keys and marks of
// PipeWire properties the pieces read or set, and a property's value as the
// contract hands it out.
//
// The pieces:
//  - PipeWireAudioHardware.cpp: connecting, the launch line, closing down;
//  - PipeWireGraph.cpp: the mirror of PipeWire's graph and the snapshot;
//  - PipeWireProperties.cpp: the contract's property answers and controls;
//  - PipeWireTaps.cpp: process taps and the streams moved into them;
//  - PipeWireAggregates.cpp: aggregates, sinks of several devices, IO;
//  - StreamGuardian.cpp: the process that puts the moved streams back when
//    the program is killed.
//
// Threads: PipeWire's events (the registry's, the bound objects', the
// metadata's and the links') run on the thread loop, which the Connection
// owns; the contract's calls come from any thread, read the snapshot under
// `mutex` and make changes with the loop locked.

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/pipewire/PipeWireAudioHardware.h"
#include "platform/pipewire/PipeWireRouteIO.h"
#include "platform/pipewire/StreamGuardian.h"

// PipeWire's method macros cast in C's way and, as clang sees them, are
// GNU statement expressions; these are the only calls of them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#ifdef __clang__
#pragma GCC diagnostic ignored "-Wgnu-statement-expression"
#endif
namespace pipewire::detail {
inline int syncCore(pw_core* core, int sequence) { return pw_core_sync(core, PW_ID_CORE, sequence); }
inline void listenToCore(pw_core* core, spa_hook* hook, const pw_core_events* events, void* data) {
    pw_core_add_listener(core, hook, events, data);
}
inline void listenToRegistry(pw_registry* registry, spa_hook* hook, const pw_registry_events* events, void* data) {
    pw_registry_add_listener(registry, hook, events, data);
}
inline void listenToMetadata(pw_proxy* metadata, spa_hook* hook, const pw_metadata_events* events, void* data) {
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(metadata), hook, events, data);
}
inline int setMetadata(pw_proxy* metadata, uint32_t subject, const char* key, const char* type, const char* value) {
    return pw_metadata_set_property(reinterpret_cast<pw_metadata*>(metadata), subject, key, type, value);
}
inline pw_proxy* createObject(pw_core* core, const char* factory, const char* type, uint32_t version,
                              const spa_dict* props) {
    return static_cast<pw_proxy*>(pw_core_create_object(core, factory, type, version, props, 0));
}
inline int destroyGlobal(pw_registry* registry, uint32_t global) { return pw_registry_destroy(registry, global); }
inline spa_source* addEvent(pw_loop* loop, spa_source_event_func_t handler, void* data) {
    return pw_loop_add_event(loop, handler, data);
}
inline void signalEvent(pw_loop* loop, spa_source* source) { pw_loop_signal_event(loop, source); }
inline void destroySource(pw_loop* loop, spa_source* source) { pw_loop_destroy_source(loop, source); }
inline void subscribeToProps(pw_proxy* node) {
    uint32_t ids[] = {SPA_PARAM_Props};
    pw_node_subscribe_params(reinterpret_cast<pw_node*>(node), ids, 1);
}
inline int setProps(pw_proxy* node, const spa_pod* props) {
    return pw_node_set_param(reinterpret_cast<pw_node*>(node), SPA_PARAM_Props, 0, props);
}
// A sink's Props: its channels' volumes (PipeWire's are linear) or its mute.
inline const spa_pod* volumeProps(spa_pod_builder& builder, UInt32 channels, float linear) {
    float volumes[SPA_AUDIO_MAX_CHANNELS];
    const UInt32 count = std::min<UInt32>(std::max<UInt32>(channels, 1), SPA_AUDIO_MAX_CHANNELS);
    for (UInt32 c = 0; c < count; ++c) volumes[c] = linear;
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_channelVolumes,
        SPA_POD_Array(sizeof(float), SPA_TYPE_Float, count, volumes)));
}
inline const spa_pod* muteProps(spa_pod_builder& builder, bool mute) {
    return static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_mute, SPA_POD_Bool(mute)));
}
}  // namespace pipewire::detail
#pragma GCC diagnostic pop

namespace pipewire {

namespace detail {

using Properties = std::map<std::string, std::string>;

inline constexpr const char* kSinkClass = "Audio/Sink";
// Where a stream goes: "target.object" (a node's name or serial) over the
// older "target.node" (a node's id).
inline constexpr const char* kTargetObjectKey = "target.object";
inline constexpr const char* kTargetNodeKey = "target.node";
// Marks on the program's own nodes, which are neither devices nor processes.
inline constexpr const char* kTapMark = "vantrel.tap";
inline constexpr const char* kIOMark = "vantrel.io";
// Marks a sink that plays to several devices at once (a public stacked
// aggregate); its value is the UID.
inline constexpr const char* kMultiMark = "vantrel.multi";
// What a sink reports before its format is known: PipeWire's usual graph
// rate and quantum.
inline constexpr Float64 kUsualRate = 48000;
inline constexpr UInt32 kUsualQuantum = 1024;

inline std::string valueOf(const Properties& properties, const std::string& key) {
    const auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
}

inline std::optional<long> numberOf(const Properties& properties, const std::string& key) {
    const auto text = valueOf(properties, key);
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
    return value;
}

// A property's value as the contract hands it out.
struct Value {
    enum class Kind { u32, f64, object, ids, streamConfiguration, bytes } kind = Kind::u32;
    UInt32 u32 = 0;
    Float64 f64 = 0;
    PropertyList object;         // handed out as a reference (a CFType)
    std::vector<UInt32> list;    // object ids, or channels per stream
    std::vector<std::byte> raw;  // a structure, as it lies in memory

    static Value uint(UInt32 v) { return Value{Kind::u32, v, 0, {}, {}, {}}; }
    static Value boolean(bool v) { return uint(v ? 1 : 0); }
    static Value float64(Float64 v) { return Value{Kind::f64, 0, v, {}, {}, {}}; }
    static Value string(std::string v) { return plist(PropertyList(std::move(v))); }
    static Value plist(PropertyList v) { return Value{Kind::object, 0, 0, std::move(v), {}, {}}; }
    static Value ids(std::vector<UInt32> v) { return Value{Kind::ids, 0, 0, {}, std::move(v), {}}; }
    static Value configuration(std::vector<UInt32> v) {
        return Value{Kind::streamConfiguration, 0, 0, {}, std::move(v), {}};
    }
    template <class T>
    static Value structure(const T& v) {
        std::vector<std::byte> bytes(sizeof v);
        std::memcpy(bytes.data(), &v, sizeof v);
        return Value{Kind::bytes, 0, 0, {}, {}, std::move(bytes)};
    }

    UInt32 size() const {
        switch (kind) {
            case Kind::u32: return 4;
            case Kind::f64: return 8;
            case Kind::object: return sizeof(CFTypeRef);
            case Kind::ids: return static_cast<UInt32>(list.size() * sizeof(UInt32));
            case Kind::streamConfiguration: return AudioBufferListSize(static_cast<UInt32>(list.size()));
            case Kind::bytes: return static_cast<UInt32>(raw.size());
        }
        return 0;
    }
};

// The daemon's events for the connection itself and for its registry; they
// feed the mirror of the graph (PipeWireGraph.cpp).
extern const pw_core_events kCoreEvents;
extern const pw_registry_events kRegistryEvents;

}  // namespace detail

struct PipeWireAudioHardware::Connection {
    // One bound PipeWire object: a node, a client or a device. Touched only
    // on the loop's thread (or with the loop locked).
    struct Bound {
        Connection* owner = nullptr;
        uint32_t global = 0;
        std::string type;
        pw_proxy* proxy = nullptr;
        spa_hook objectListener{};
        detail::Properties properties;
        pw_node_state state = PW_NODE_STATE_IDLE;
        bool hasInfo = false;
        // A sink's Props: the loudest channel's volume (linear) and mute.
        std::optional<float> volume;
        std::optional<bool> mute;
    };

    // What the contract reads.
    struct Device {
        uint32_t node = 0;
        AudioObjectID stream = kAudioObjectUnknown;
        std::string uid;
        std::string name;
        UInt32 transport = kAudioDeviceTransportTypeUnknown;
        UInt32 channels = 2;
        Float64 rate = detail::kUsualRate;
        bool running = false;
        // As the contract has them: a scalar on the cubic scale that
        // PipeWire's own tools show, and mute.
        std::optional<Float32> volume;
        std::optional<bool> mute;
        // A sink of several devices at once, and the devices' UIDs as this
        // run set them (none for one an earlier run left).
        bool multi = false;
        std::vector<std::string> members;
    };
    struct Process {
        SInt32 pid = 0;
        std::string bundleID;  // the key the app's saved routes use
        std::string name;      // what it calls itself
        bool running = false;
    };
    struct Model {
        std::map<AudioObjectID, Device> devices;
        std::vector<AudioObjectID> deviceOrder;
        std::map<AudioObjectID, AudioObjectID> streams;  // stream → device
        std::map<AudioObjectID, Process> processes;
        std::vector<AudioObjectID> processOrder;
        std::map<AudioObjectID, std::vector<uint32_t>> streamsOf;  // process → its stream nodes
        AudioObjectID defaultOutput = kAudioObjectUnknown;
    };
    // An entry of the "default" metadata about one stream.
    struct MetadataValue {
        std::string type;
        std::string value;
    };
    // A process tap reads the monitor of one sink. A tap of processes has a
    // null sink of its own that the processes' streams are moved into, so
    // that they are heard only through it; it goes with the program. A tap
    // of a device's stream reads that device's sink, and a tap of everything
    // the default sink as it was when the tap was made; neither mutes.
    struct Tap {
        CATapDescription description;
        std::string source;  // the sink's node name
        UInt32 channels = 2;
        pw_proxy* sink = nullptr;  // a process tap's own sink
        // The streams moved into the sink, each with its target.object from
        // before (none: it had none). Touched with the loop locked.
        std::map<uint32_t, std::optional<MetadataValue>> moved;
    };
    // A private aggregate: the devices it plays to, its clock and its taps.
    struct Aggregate {
        PropertyList::Dictionary description;
        std::string uid;
        std::string name;
        std::string master;
        std::vector<std::string> subdevices;
        std::vector<std::string> taps;
    };
    // A link asked for and not yet seen. Its proxy's events only mark it
    // and ask for the links to be reconciled, which lets go of it.
    struct PendingLink {
        Connection* owner = nullptr;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        bool failed = false;  // refused, or gone before it was seen
    };
    // A sink of several devices at once that this run made: its
    // composition, the links to its sub-devices asked for and not yet seen
    // and how often each was refused, by their ports (the sink's monitor
    // port, the device's input port). The links are touched with the loop
    // locked only; read() never looks at them.
    using Ends = std::pair<uint32_t, uint32_t>;
    struct Multi {
        PropertyList::Dictionary description;
        std::vector<std::string> members;
        std::map<Ends, std::unique_ptr<PendingLink>> pending;
        std::map<Ends, int> refusals;
    };
    // An IO block and, while it runs, the links of its node asked for and
    // not yet seen, how often each was refused, and whether every link it
    // needs is there (with the loop locked only).
    struct IOProc {
        AudioObjectID device = kAudioObjectUnknown;
        // Kept for as long as the block is: the block runs on PipeWire's
        // data thread, never through the queue (see createIOProc).
        std::shared_ptr<DispatchQueue> queue;
        std::unique_ptr<PipeWireRouteIO> io;
        std::map<Ends, std::unique_ptr<PendingLink>> pending;
        std::map<Ends, int> refusals;
        bool linked = false;

        IOProc() = default;
        IOProc(const IOProc&) = delete;
        IOProc& operator=(const IOProc&) = delete;
        ~IOProc() { stop(); }
        // Ends the node (its links go with it) and lets go of the links
        // asked for.
        void stop();
    };
    struct Listener {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        std::shared_ptr<DispatchQueue> queue;
        AudioObjectPropertyListenerBlock block;
    };
    struct Notification {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
    };

    ~Connection();
    void refresh();
    Model build();
    OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address, detail::Value& out) const;
    void bind(uint32_t global, const char* type, uint32_t version, const spa_dict* properties);
    void forget(uint32_t global);
    // The daemon went away (or shut this client out) after the start:
    // every device and application goes with it, announced.
    void lose();
    bool waitForSync();
    // One round trip to the daemon, for a caller other than the loop's
    // thread holding the loop's lock: whatever was asked before has been
    // done when it returns true.
    bool roundTrip();
    // Moves the streams of every tap's processes into its sink, and back
    // where they were once they leave it. With the loop locked.
    void reconcileTaps();
    void putBack(uint32_t stream, const std::optional<MetadataValue>& before, bool exists);
    // Tells the guardian of a stream moved into the tap. With the loop locked.
    void guard(uint32_t stream, const Tap& tap, const std::optional<MetadataValue>& before, const std::string& app);
    // Keeps what WirePlumber remembers for the stream's role through a
    // change of its target.object. With the loop locked.
    void keepRememberedTarget(uint32_t stream);
    // Why the streams of the processes cannot be moved into a tap, in one
    // plain sentence for the user; empty when they all can. The session
    // manager never moves a stream that says node.dont-reconnect once it
    // plays somewhere, nor (WirePlumber 0.5) one that says node.dont-move,
    // so a tap would hear nothing of it and the app would go on playing
    // where it is. Logs the details once per stream. With the loop locked
    // and the mutex held.
    std::string whyStreamsStayOf(const std::vector<AudioObjectID>& processes);
    // Links the monitor of every sink of several devices this run made to
    // each of its sub-devices that is present, and unlinks the devices that
    // left its composition. With the loop locked.
    void reconcileMultis();
    // Links the ports of every running IO block's node: the tap's sink's
    // monitor to its inputs, its outputs to each sub-device's sink, each
    // channel to the channel of the same name. With the loop locked.
    void reconcileRoutes();
    // Both of the above, whenever a port or link comes or goes.
    void reconcileLinks();
    // Lets go of the proxies of links asked for; the links stay.
    void forgetPendingLinks();
    static void release(PendingLink& link);
    // Reconciles the links on the loop's next turn (from a proxy's event,
    // which must not destroy its proxy).
    void askToReconcile() const;
    // Sets (or, without a value, clears) one stream's entry, and takes it
    // as known at once: the daemon's echo comes later, and PipeWire gives a
    // new stream the id of one that left.
    void setStreamEntry(uint32_t stream, const char* key, const std::optional<MetadataValue>& value);
    // Puts every tapped stream back and removes the taps' sinks and the IO.
    void closeRouting();
    // Clears what a run that could not clean up (it was killed) left in the
    // metadata: streams sent to its taps' sinks, whose names this run gives
    // to sinks of its own. They go back as they would at the end of a route.
    void forgetEarlierTaps();
    // Reads of taps and aggregates, with the mutex held.
    OSStatus readTap(const Tap& tap, AudioObjectPropertySelector selector, detail::Value& out) const;
    OSStatus readAggregate(const Aggregate& aggregate, const AudioObjectPropertyAddress& address,
                           detail::Value& out) const;
    std::optional<AudioObjectID> deviceWithUID(const std::string& uid) const;
    // Whether a device or an aggregate of the program's has the UID.
    bool isTaken(const std::string& uid) const;
    PipeWireRouteIO::Layout layoutOf(const Aggregate& aggregate) const;

    // PipeWire, on the loop's thread.
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    std::map<uint32_t, std::unique_ptr<Bound>> bound;
    pw_proxy* defaults = nullptr;
    uint32_t defaultsGlobal = SPA_ID_INVALID;
    spa_hook defaultsListener{};
    std::string defaultSinkName;
    int syncSequence = -1;
    bool synced = false;
    bool connected = false;  // the first view is complete
    std::string fatalError;
    bool lost = false;
    std::string serverVersion;
    // Our ids for PipeWire's objects, kept while they last.
    std::map<uint32_t, std::pair<AudioObjectID, AudioObjectID>> sinkObjects;  // node → device, stream
    std::map<std::string, AudioObjectID> processObjects;                      // process key → process
    // The clients that have played: each stays a process, not running, while
    // it is connected, as an app between two streams does.
    std::set<uint32_t> playedClients;
    // What a process is, fixed when it first appears (its streams may say
    // more than its client).
    std::map<std::string, Process> processFacts;
    AudioObjectID nextID = 100;

    spa_source* reconcileSource = nullptr;
    // The streams said to stay where they play (see whyStreamsStayOf).
    std::set<uint32_t> unmovableStreams;
    // Every port and link, as the registry announced them (their node,
    // direction and channel; their ports and nodes).
    std::map<uint32_t, detail::Properties> ports;
    std::map<uint32_t, detail::Properties> links;
    // Each stream's target.object and target.node in the "default"
    // metadata, as last announced.
    std::map<uint32_t, std::map<std::string, MetadataValue>> streamMetadata;
    // IO blocks, touched with the loop locked.
    std::map<const IOProc*, std::unique_ptr<IOProc>> procs;
    // Puts the streams moved into taps back should the program be killed;
    // told of each, with the loop locked. It goes after the rest, once
    // everything has been put back.
    StreamGuardian guardian;

    // One change of taps, aggregates or IO at a time (they wait for the
    // daemon with the loop's lock let go). Taken before the loop's lock.
    std::mutex changing;

    // The snapshot, read from any thread.
    mutable std::mutex mutex;
    Model model;
    std::vector<Listener> listeners;
    // Changed with the loop locked and the mutex held.
    std::map<AudioObjectID, Tap> taps;
    std::map<AudioObjectID, Aggregate> aggregates;
    std::map<std::string, Multi> multis;  // by UID
};

}  // namespace pipewire
