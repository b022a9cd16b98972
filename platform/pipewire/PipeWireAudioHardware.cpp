#include "platform/pipewire/PipeWireAudioHardware.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SystemLog.h"
#include "platform/pipewire/PipeWireRouteIO.h"

// PipeWire's method macros cast in C's way and, as clang sees them, are
// GNU statement expressions; these are the only calls of them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#ifdef __clang__
#pragma GCC diagnostic ignored "-Wgnu-statement-expression"
#endif
namespace {
int syncCore(pw_core* core, int sequence) { return pw_core_sync(core, PW_ID_CORE, sequence); }
void listenToCore(pw_core* core, spa_hook* hook, const pw_core_events* events, void* data) {
    pw_core_add_listener(core, hook, events, data);
}
void listenToRegistry(pw_registry* registry, spa_hook* hook, const pw_registry_events* events, void* data) {
    pw_registry_add_listener(registry, hook, events, data);
}
void listenToMetadata(pw_proxy* metadata, spa_hook* hook, const pw_metadata_events* events, void* data) {
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(metadata), hook, events, data);
}
int setMetadata(pw_proxy* metadata, uint32_t subject, const char* key, const char* type, const char* value) {
    return pw_metadata_set_property(reinterpret_cast<pw_metadata*>(metadata), subject, key, type, value);
}
pw_proxy* createObject(pw_core* core, const char* factory, const char* type, uint32_t version, const spa_dict* props) {
    return static_cast<pw_proxy*>(pw_core_create_object(core, factory, type, version, props, 0));
}
int destroyGlobal(pw_registry* registry, uint32_t global) { return pw_registry_destroy(registry, global); }
spa_source* addEvent(pw_loop* loop, spa_source_event_func_t handler, void* data) {
    return pw_loop_add_event(loop, handler, data);
}
void signalEvent(pw_loop* loop, spa_source* source) { pw_loop_signal_event(loop, source); }
void destroySource(pw_loop* loop, spa_source* source) { pw_loop_destroy_source(loop, source); }
void subscribeToProps(pw_proxy* node) {
    uint32_t ids[] = {SPA_PARAM_Props};
    pw_node_subscribe_params(reinterpret_cast<pw_node*>(node), ids, 1);
}
int setProps(pw_proxy* node, const spa_pod* props) {
    return pw_node_set_param(reinterpret_cast<pw_node*>(node), SPA_PARAM_Props, 0, props);
}
// A sink's Props: its channels' volumes (PipeWire's are linear) or its mute.
const spa_pod* volumeProps(spa_pod_builder& builder, UInt32 channels, float linear) {
    float volumes[SPA_AUDIO_MAX_CHANNELS];
    const UInt32 count = std::min<UInt32>(std::max<UInt32>(channels, 1), SPA_AUDIO_MAX_CHANNELS);
    for (UInt32 c = 0; c < count; ++c) volumes[c] = linear;
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_channelVolumes,
        SPA_POD_Array(sizeof(float), SPA_TYPE_Float, count, volumes)));
}
const spa_pod* muteProps(spa_pod_builder& builder, bool mute) {
    return static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_mute, SPA_POD_Bool(mute)));
}
}  // namespace
#pragma GCC diagnostic pop

namespace pipewire {

namespace {

using Properties = std::map<std::string, std::string>;

constexpr const char* kSinkClass = "Audio/Sink";
constexpr const char* kPlaybackStreamClass = "Stream/Output/Audio";
constexpr const char* kDefaultSinkKey = "default.audio.sink";
constexpr const char* kConfiguredDefaultSinkKey = "default.configured.audio.sink";
// Where a stream goes: "target.object" (a node's name or serial) over the
// older "target.node" (a node's id).
constexpr const char* kTargetObjectKey = "target.object";
constexpr const char* kTargetNodeKey = "target.node";
// Marks on the program's own nodes, which are neither devices nor processes.
constexpr const char* kTapMark = "vantrel.tap";
constexpr const char* kIOMark = "vantrel.io";
// Marks a sink that plays to several devices at once (a public stacked
// aggregate); its value is the UID.
constexpr const char* kMultiMark = "vantrel.multi";
// What a sink reports before its format is known: PipeWire's usual graph
// rate and quantum.
constexpr Float64 kUsualRate = 48000;
constexpr UInt32 kUsualQuantum = 1024;
// How long connecting waits for the daemon's first answers.
constexpr int kConnectSeconds = 5;

Properties toMap(const spa_dict* dict) {
    Properties out;
    if (!dict) return out;
    const spa_dict_item* item = nullptr;
    spa_dict_for_each(item, dict) {
        if (item->key && item->value) out[item->key] = item->value;
    }
    return out;
}

std::string valueOf(const Properties& properties, const std::string& key) {
    const auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
}

std::optional<long> numberOf(const Properties& properties, const std::string& key) {
    const auto text = valueOf(properties, key);
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
    return value;
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The sink named in a "default" metadata value: {"name": "..."}.
std::string sinkNameIn(const char* value) {
    if (!value) return {};
    const auto json = nlohmann::json::parse(value, nullptr, false);
    if (!json.is_object() || !json.contains("name") || !json["name"].is_string()) return {};
    return json["name"].get<std::string>();
}

}  // namespace

std::string desktopFileOf(long pid) {
    if (pid <= 0) return {};
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!environ) return {};
    // GLib sets both for what it launches; the children of that program
    // inherit them, so the file counts only for the very process it names.
    const std::string filePrefix = "GIO_LAUNCHED_DESKTOP_FILE=";
    const std::string pidPrefix = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
    std::string file;
    std::string launchedPid;
    std::string entry;
    while (std::getline(environ, entry, '\0')) {
        if (entry.starts_with(filePrefix)) file = entry.substr(filePrefix.size());
        if (entry.starts_with(pidPrefix)) launchedPid = entry.substr(pidPrefix.size());
    }
    if (file.empty() || launchedPid != std::to_string(pid)) return {};
    std::string name = file.substr(file.find_last_of('/') + 1);
    if (name.ends_with(".desktop")) name.resize(name.size() - std::string(".desktop").size());
    return name;
}

namespace {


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

bool matches(const AudioObjectPropertyAddress& wanted, const AudioObjectPropertyAddress& changed) {
    return (wanted.mSelector == kAudioObjectPropertySelectorWildcard || wanted.mSelector == changed.mSelector) &&
           (wanted.mScope == kAudioObjectPropertyScopeWildcard || wanted.mScope == changed.mScope) &&
           (wanted.mElement == kAudioObjectPropertyElementWildcard || wanted.mElement == changed.mElement);
}

bool isScoped(AudioObjectPropertyScope scope) {
    return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

}  // namespace

UInt32 transportOf(const Properties& properties) {
    const auto api = valueOf(properties, "device.api");
    const auto bus = lowercase(valueOf(properties, "device.bus"));
    const auto profile = lowercase(valueOf(properties, "device.profile.name") + " " +
                                   valueOf(properties, "device.profile.description"));
    if (api == "bluez5") return kAudioDeviceTransportTypeBluetooth;
    if (bus == "usb") return kAudioDeviceTransportTypeUSB;
    if (bus == "bluetooth") return kAudioDeviceTransportTypeBluetooth;
    if (bus == "firewire") return kAudioDeviceTransportTypeFireWire;
    if (bus == "thunderbolt") return kAudioDeviceTransportTypeThunderbolt;
    if (profile.find("displayport") != std::string::npos) return kAudioDeviceTransportTypeDisplayPort;
    if (profile.find("hdmi") != std::string::npos) return kAudioDeviceTransportTypeHDMI;
    if (api == "alsa" || bus == "pci") return kAudioDeviceTransportTypeBuiltIn;
    if (api.empty() || valueOf(properties, "node.virtual") == "true") return kAudioDeviceTransportTypeVirtual;
    return kAudioDeviceTransportTypeUnknown;
}

UInt32 channelsOf(const Properties& properties) {
    // PipeWire itself carries at most 64 channels; a larger count is not real.
    if (const auto channels = numberOf(properties, "audio.channels"); channels && *channels > 0 && *channels <= 64) {
        return static_cast<UInt32>(*channels);
    }
    // "FL,FR" or "[ FL FR ]"
    std::string positions = valueOf(properties, "audio.position");
    std::replace_if(positions.begin(), positions.end(),
                    [](char c) { return c == ',' || c == '[' || c == ']'; }, ' ');
    std::istringstream words(positions);
    const auto count = std::distance(std::istream_iterator<std::string>(words),
                                     std::istream_iterator<std::string>());
    return count > 0 && count <= 64 ? static_cast<UInt32>(count) : 2;
}

std::optional<long> processIDOf(const Properties& properties) {
    const auto valid = [](std::optional<long> pid) { return pid && *pid > 0 ? pid : std::nullopt; };
    const auto onSocket = valid(numberOf(properties, PW_KEY_SEC_PID));
    const auto given = valid(numberOf(properties, PW_KEY_APP_PROCESS_ID));
    if (valueOf(properties, PW_KEY_CLIENT_API) == "pipewire-pulse") return given ? given : onSocket;
    return onSocket ? onSocket : given;
}

std::string applicationIdentifierOf(const Properties& properties, const std::string& desktopFile) {
    for (const char* key : {"pipewire.access.portal.app_id", "application.id"}) {
        if (auto value = valueOf(properties, key); !value.empty()) return value;
    }
    if (!desktopFile.empty()) return desktopFile;
    return valueOf(properties, "application.process.binary");
}

// ---------------------------------------------------------------------------

struct PipeWireAudioHardware::Connection {
    // One bound PipeWire object: a node, a client or a device. Touched only
    // on the loop's thread (or with the loop locked).
    struct Bound {
        Connection* owner = nullptr;
        uint32_t global = 0;
        std::string type;
        pw_proxy* proxy = nullptr;
        spa_hook objectListener{};
        Properties properties;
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
        Float64 rate = kUsualRate;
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
        std::string bundleID;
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
    struct IOProc {
        AudioObjectID device = kAudioObjectUnknown;
        // Kept for as long as the block is: the block runs on PipeWire's
        // data thread, never through the queue (see createIOProc).
        std::shared_ptr<DispatchQueue> queue;
        std::unique_ptr<PipeWireRouteIO> io;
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
    OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address, Value& out) const;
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
    // Keeps what WirePlumber remembers for the stream's role through a
    // change of its target.object. With the loop locked.
    void keepRememberedTarget(uint32_t stream);
    // Whether every stream of the processes can be moved into a tap: the
    // session manager never moves a stream that says node.dont-reconnect
    // once it plays somewhere, so a tap would hear nothing of it and the
    // app would go on playing where it is. Says so, once per stream. With
    // the loop locked and the mutex held.
    bool canMoveStreamsOf(const std::vector<AudioObjectID>& processes);
    // Links the monitor of every sink of several devices this run made to
    // each of its sub-devices that is present, and unlinks the devices that
    // left its composition. With the loop locked.
    void reconcileMultis();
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
    OSStatus readTap(const Tap& tap, AudioObjectPropertySelector selector, Value& out) const;
    OSStatus readAggregate(const Aggregate& aggregate, const AudioObjectPropertyAddress& address, Value& out) const;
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
    // The streams said to stay where they play (see canMoveStreamsOf).
    std::set<uint32_t> unmovableStreams;
    // Every port and link, as the registry announced them (their node,
    // direction and channel; their ports and nodes).
    std::map<uint32_t, Properties> ports;
    std::map<uint32_t, Properties> links;
    // Each stream's target.object and target.node in the "default"
    // metadata, as last announced.
    std::map<uint32_t, std::map<std::string, MetadataValue>> streamMetadata;
    // IO blocks, touched with the loop locked.
    std::map<const IOProc*, std::unique_ptr<IOProc>> procs;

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

namespace {

void onNodeInfo(void* data, const pw_node_info* info) {
    auto* bound = static_cast<PipeWireAudioHardware::Connection::Bound*>(data);
    if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) bound->properties = toMap(info->props);
    if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) bound->state = info->state;
    bound->hasInfo = true;
    bound->owner->refresh();
}

void onClientInfo(void* data, const pw_client_info* info) {
    auto* bound = static_cast<PipeWireAudioHardware::Connection::Bound*>(data);
    if (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) bound->properties = toMap(info->props);
    bound->hasInfo = true;
    bound->owner->refresh();
}

void onDeviceInfo(void* data, const pw_device_info* info) {
    auto* bound = static_cast<PipeWireAudioHardware::Connection::Bound*>(data);
    if (info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) bound->properties = toMap(info->props);
    bound->hasInfo = true;
    bound->owner->refresh();
}

void onNodeParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* bound = static_cast<PipeWireAudioHardware::Connection::Bound*>(data);
    if (id != SPA_PARAM_Props || !param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) return;
    bool changed = false;
    const auto* object = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop = nullptr;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        if (prop->key == SPA_PROP_channelVolumes) {
            float volumes[SPA_AUDIO_MAX_CHANNELS];
            const uint32_t count = spa_pod_copy_array(&prop->value, SPA_TYPE_Float, volumes, SPA_AUDIO_MAX_CHANNELS);
            if (count == 0) continue;
            // A volume that is no number is not believed (it would never
            // equal itself, and every event would announce a change).
            float loudest = 0;
            bool finite = true;
            for (uint32_t i = 0; i < count; ++i) {
                finite = finite && std::isfinite(volumes[i]);
                loudest = std::max(loudest, volumes[i]);
            }
            if (!finite) continue;
            bound->volume = loudest;
            changed = true;
        } else if (prop->key == SPA_PROP_mute) {
            bool mute = false;
            if (spa_pod_get_bool(&prop->value, &mute) < 0) continue;
            bound->mute = mute;
            changed = true;
        }
    }
    if (changed) bound->owner->refresh();
}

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

void onReconcile(void* data, uint64_t) { static_cast<PipeWireAudioHardware::Connection*>(data)->reconcileMultis(); }

const pw_node_events kNodeEvents = {.version = PW_VERSION_NODE_EVENTS, .info = onNodeInfo, .param = onNodeParam};
const pw_client_events kClientEvents = {.version = PW_VERSION_CLIENT_EVENTS, .info = onClientInfo, .permissions = nullptr};
const pw_device_events kDeviceEvents = {.version = PW_VERSION_DEVICE_EVENTS, .info = onDeviceInfo, .param = nullptr};

int onMetadataProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value) {
    auto* connection = static_cast<PipeWireAudioHardware::Connection*>(data);
    if (subject != PW_ID_CORE) {
        auto& entries = connection->streamMetadata[subject];
        if (!key) {
            entries.clear();
        } else if (std::strcmp(key, kTargetObjectKey) == 0 || std::strcmp(key, kTargetNodeKey) == 0) {
            if (value) {
                entries[key] = {type ? type : "", value};
            } else {
                entries.erase(key);
            }
        }
        if (entries.empty()) connection->streamMetadata.erase(subject);
        if (key && std::strcmp(key, kTargetObjectKey) == 0 && !value) connection->reconcileTaps();
        return 0;
    }
    // A null key clears every entry.
    if (!key || std::strcmp(key, kDefaultSinkKey) == 0) {
        connection->defaultSinkName = sinkNameIn(value);
        connection->refresh();
    }
    return 0;
}

const pw_metadata_events kMetadataEvents = {.version = PW_VERSION_METADATA_EVENTS, .property = onMetadataProperty};

void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t version, const spa_dict* props) {
    static_cast<PipeWireAudioHardware::Connection*>(data)->bind(id, type, version, props);
}

void onGlobalRemove(void* data, uint32_t id) {
    static_cast<PipeWireAudioHardware::Connection*>(data)->forget(id);
}

const pw_registry_events kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS, .global = onGlobal, .global_remove = onGlobalRemove};

void onCoreInfo(void* data, const pw_core_info* info) {
    auto* connection = static_cast<PipeWireAudioHardware::Connection*>(data);
    if (info->version) connection->serverVersion = info->version;
}

void onCoreDone(void* data, uint32_t id, int sequence) {
    auto* connection = static_cast<PipeWireAudioHardware::Connection*>(data);
    if (id == PW_ID_CORE && sequence == connection->syncSequence) {
        connection->synced = true;
        pw_thread_loop_signal(connection->loop, false);
    }
}

void onCoreError(void* data, uint32_t id, int, int result, const char* message) {
    auto* connection = static_cast<PipeWireAudioHardware::Connection*>(data);
    // Errors of the connection itself; a refused bind or call on one object
    // concerns that object alone.
    if (id != PW_ID_CORE) return;
    // Once connected, only a broken connection ends it: the daemon also
    // reports here, with no harm done, a request about an object that had
    // just gone (a client that left while this one let go of it).
    if (connection->connected && result != -EPIPE) return;
    connection->fatalError = std::string(message ? message : "") + " (" + std::strerror(-result) + ")";
    if (connection->connected) connection->lose();
    pw_thread_loop_signal(connection->loop, false);
}

const pw_core_events kCoreEvents = {.version = PW_VERSION_CORE_EVENTS,
                                    .info = onCoreInfo,
                                    .done = onCoreDone,
                                    .ping = nullptr,
                                    .error = onCoreError,
                                    .remove_id = nullptr,
                                    .bound_id = nullptr,
                                    .add_mem = nullptr,
                                    .remove_mem = nullptr};

std::string socketDescription() {
    if (const char* remote = std::getenv("PIPEWIRE_REMOTE"); remote && *remote) return remote;
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
        if (const char* folder = std::getenv(variable); folder && *folder) {
            return std::string(folder) + "/pipewire-0";
        }
    }
    return "pipewire-0 (XDG_RUNTIME_DIR is unset)";
}

}  // namespace

void PipeWireAudioHardware::Connection::bind(uint32_t global, const char* type, uint32_t version,
                                             const spa_dict* properties) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        // Only the "default" metadata, which names the default sink.
        // A global may come without properties at all.
        const char* name = properties ? spa_dict_lookup(properties, PW_KEY_METADATA_NAME) : nullptr;
        if (defaults || !name || std::strcmp(name, "default") != 0) return;
        defaults = static_cast<pw_proxy*>(pw_registry_bind(registry, global, type, PW_VERSION_METADATA, 0));
        if (!defaults) return;
        defaultsGlobal = global;
        listenToMetadata(defaults, &defaultsListener, &kMetadataEvents, this);
        return;
    }
    // Ports and links say all that is needed of them when they appear.
    if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0 || std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0 ? ports : links)[global] = toMap(properties);
        reconcileMultis();
        return;
    }
    const void* events = nullptr;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        events = &kNodeEvents;
        version = std::min<uint32_t>(version, PW_VERSION_NODE);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        events = &kClientEvents;
        version = std::min<uint32_t>(version, PW_VERSION_CLIENT);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
        events = &kDeviceEvents;
        version = std::min<uint32_t>(version, PW_VERSION_DEVICE);
    } else {
        return;
    }
    auto entry = std::make_unique<Bound>();
    entry->owner = this;
    entry->global = global;
    entry->type = type;
    entry->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, global, type, version, 0));
    if (!entry->proxy) return;
    pw_proxy_add_object_listener(entry->proxy, &entry->objectListener, events, entry.get());
    // A sink's volume and mute come, and change, as its Props.
    const char* mediaClass = properties ? spa_dict_lookup(properties, PW_KEY_MEDIA_CLASS) : nullptr;
    if (events == &kNodeEvents && mediaClass && std::strcmp(mediaClass, kSinkClass) == 0) subscribeToProps(entry->proxy);
    bound[global] = std::move(entry);
}

void PipeWireAudioHardware::Connection::forget(uint32_t global) {
    if (global == defaultsGlobal && defaults) {
        spa_hook_remove(&defaultsListener);
        pw_proxy_destroy(defaults);
        defaults = nullptr;
        defaultsGlobal = SPA_ID_INVALID;
        defaultSinkName.clear();
        refresh();
        return;
    }
    if (ports.erase(global) + links.erase(global) > 0) {
        reconcileMultis();
        return;
    }
    const auto it = bound.find(global);
    if (it == bound.end()) return;
    spa_hook_remove(&it->second->objectListener);
    pw_proxy_destroy(it->second->proxy);
    bound.erase(it);
    unmovableStreams.erase(global);
    refresh();
}

void PipeWireAudioHardware::Connection::lose() {
    if (lost) return;
    lost = true;
    SystemLog::log("[audio-system] The connection to PipeWire ended: " + fatalError +
                   "; no output devices or applications until Vantrel starts again");
    if (defaults) {
        spa_hook_remove(&defaultsListener);
        pw_proxy_destroy(defaults);
        defaults = nullptr;
        defaultsGlobal = SPA_ID_INVALID;
    }
    defaultSinkName.clear();
    for (auto& [global, entry] : bound) {
        spa_hook_remove(&entry->objectListener);
        pw_proxy_destroy(entry->proxy);
    }
    bound.clear();
    ports.clear();
    links.clear();
    forgetPendingLinks();
    {
        std::lock_guard lock(mutex);
        multis.clear();
    }
    refresh();
}

PipeWireAudioHardware::Connection::Model PipeWireAudioHardware::Connection::build() {
    Model next;
    std::map<uint32_t, std::pair<AudioObjectID, AudioObjectID>> sinks;
    std::map<std::string, AudioObjectID> processes;
    std::map<AudioObjectID, Process> processByID;
    // One process per PID, however many streams and clients it has.
    const auto processFor = [&](const Properties& properties, std::optional<long> clientID, uint32_t global) {
        const auto pid = processIDOf(properties);
        const std::string key = pid && *pid > 0 ? "pid " + std::to_string(*pid)
                                : clientID      ? "client " + std::to_string(*clientID)
                                                : "node " + std::to_string(global);
        if (const auto p = processes.find(key); p != processes.end()) return p->second;
        const AudioObjectID id = processObjects.contains(key) ? processObjects.at(key) : nextID++;
        processes[key] = id;
        if (const auto known = processFacts.find(key); known != processFacts.end()) {
            processByID[id] = known->second;
            return id;
        }
        Process process;
        process.pid = pid && *pid > 0 && *pid <= std::numeric_limits<SInt32>::max() ? static_cast<SInt32>(*pid) : 0;
        process.bundleID = applicationIdentifierOf(properties, desktopFileOf(pid.value_or(0)));
        processByID[id] = process;
        processFacts[key] = process;
        return id;
    };
    for (const auto& [global, entry] : bound) {
        if (entry->type != PW_TYPE_INTERFACE_Node || !entry->hasInfo) continue;
        const auto mediaClass = valueOf(entry->properties, PW_KEY_MEDIA_CLASS);
        // The program's own taps and streams are neither devices nor apps.
        if (entry->properties.contains(kTapMark) || entry->properties.contains(kIOMark)) continue;
        if (mediaClass == kSinkClass) {
            std::pair<AudioObjectID, AudioObjectID> ids;  // the device, its output stream
            if (const auto known = sinkObjects.find(global); known != sinkObjects.end()) {
                ids = known->second;
            } else {
                ids.first = nextID++;
                ids.second = nextID++;
            }
            sinks[global] = ids;
            // The node's own properties count over its device's.
            Properties properties;
            if (const auto deviceID = numberOf(entry->properties, PW_KEY_DEVICE_ID)) {
                if (const auto d = bound.find(static_cast<uint32_t>(*deviceID));
                    d != bound.end() && d->second->type == PW_TYPE_INTERFACE_Device) {
                    properties = d->second->properties;
                }
            }
            for (const auto& [key, value] : entry->properties) properties[key] = value;
            Device device;
            device.node = global;
            device.stream = ids.second;
            device.uid = valueOf(properties, PW_KEY_NODE_NAME);
            device.name = valueOf(properties, PW_KEY_NODE_DESCRIPTION);
            if (device.name.empty()) device.name = device.uid;
            device.transport = transportOf(properties);
            device.channels = channelsOf(properties);
            if (const auto rate = numberOf(properties, "audio.rate"); rate && *rate > 0) {
                device.rate = static_cast<Float64>(*rate);
            }
            device.running = entry->state == PW_NODE_STATE_RUNNING;
            if (properties.contains(kMultiMark)) {
                device.multi = true;
                device.transport = kAudioDeviceTransportTypeAggregate;
                if (const auto multi = multis.find(device.uid); multi != multis.end()) device.members = multi->second.members;
            }
            if (entry->volume) device.volume = static_cast<Float32>(std::cbrt(std::clamp(*entry->volume, 0.0F, 1.0F)));
            device.mute = entry->mute;
            next.devices[ids.first] = device;
            next.streams[ids.second] = ids.first;
            if (!defaultSinkName.empty() && device.uid == defaultSinkName) next.defaultOutput = ids.first;
        } else if (mediaClass == kPlaybackStreamClass) {
            const std::optional<long> clientID = numberOf(entry->properties, PW_KEY_CLIENT_ID);
            Properties properties;
            if (clientID) {
                if (const auto c = bound.find(static_cast<uint32_t>(*clientID)); c != bound.end()) {
                    properties = c->second->properties;
                    playedClients.insert(static_cast<uint32_t>(*clientID));
                }
            }
            for (const auto& [key, value] : entry->properties) properties[key] = value;
            const AudioObjectID id = processFor(properties, clientID, global);
            next.streamsOf[id].push_back(global);
            if (entry->state == PW_NODE_STATE_RUNNING) processByID[id].running = true;
        }
    }
    for (auto client = playedClients.begin(); client != playedClients.end();) {
        const auto c = bound.find(*client);
        if (c == bound.end() || c->second->type != PW_TYPE_INTERFACE_Client) {
            client = playedClients.erase(client);
            continue;
        }
        processFor(c->second->properties, static_cast<long>(*client), *client);
        ++client;
    }
    std::erase_if(processFacts, [&](const auto& fact) { return !processes.contains(fact.first); });
    sinkObjects = std::move(sinks);
    processObjects = std::move(processes);
    for (const auto& [id, device] : next.devices) next.deviceOrder.push_back(id);
    for (const auto& [id, process] : processByID) next.processOrder.push_back(id);
    next.processes = std::move(processByID);
    return next;
}

void PipeWireAudioHardware::Connection::refresh() {
    Model next = build();
    std::vector<Notification> changes;
    const auto changed = [&](AudioObjectID object, AudioObjectPropertySelector selector,
                             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
        changes.push_back(Notification{object, {selector, scope, kAudioObjectPropertyElementMain}});
    };
    std::vector<std::pair<Listener, AudioObjectPropertyAddress>> calls;
    {
        std::lock_guard lock(mutex);
        for (const auto& [id, before] : model.devices) {
            const auto after = next.devices.find(id);
            if (after == next.devices.end()) {
                changed(id, kAudioDevicePropertyDeviceIsAlive);
                continue;
            }
            if (after->second.name != before.name) changed(id, kAudioObjectPropertyName);
            if (after->second.rate != before.rate) changed(id, kAudioDevicePropertyNominalSampleRate);
            if (after->second.running != before.running) changed(id, kAudioDevicePropertyDeviceIsRunningSomewhere);
            if (after->second.volume != before.volume) {
                changed(id, kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput);
            }
            if (after->second.mute != before.mute) changed(id, kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput);
            if (after->second.channels != before.channels) {
                changed(id, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput);
            }
            if (after->second.members != before.members) {
                changed(id, kAudioAggregateDevicePropertyFullSubDeviceList);
                changed(id, kAudioAggregateDevicePropertyComposition);
            }
        }
        if (next.deviceOrder != model.deviceOrder) changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        if (next.defaultOutput != model.defaultOutput) {
            changed(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
            changed(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultSystemOutputDevice);
        }
        for (const auto& [id, before] : model.processes) {
            const auto after = next.processes.find(id);
            if (after != next.processes.end() && after->second.running != before.running) {
                changed(id, kAudioProcessPropertyIsRunningOutput);
            }
        }
        if (next.processOrder != model.processOrder) {
            changed(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
        }
        model = std::move(next);
        for (const auto& change : changes) {
            for (const auto& listener : listeners) {
                if (listener.object == change.object && matches(listener.address, change.address)) {
                    calls.emplace_back(listener, change.address);
                }
            }
        }
    }
    for (auto& [listener, address] : calls) {
        listener.queue->async([block = listener.block, address = address] { (*block)(1, &address); });
    }
    reconcileTaps();
    reconcileMultis();
}

bool PipeWireAudioHardware::Connection::waitForSync() {
    synced = false;
    syncSequence = syncCore(core, syncSequence);
    while (!synced && fatalError.empty()) {
        if (pw_thread_loop_timed_wait(loop, kConnectSeconds) != 0) {
            fatalError = "no answer within " + std::to_string(kConnectSeconds) + " s";
        }
    }
    return synced;
}

bool PipeWireAudioHardware::Connection::roundTrip() {
    if (lost || !core) return false;
    synced = false;
    syncSequence = syncCore(core, syncSequence);
    while (!synced && !lost) {
        if (pw_thread_loop_timed_wait(loop, kConnectSeconds) != 0) return false;
    }
    return synced;
}

void PipeWireAudioHardware::Connection::reconcileTaps() {
    if (taps.empty()) return;
    std::map<AudioObjectID, std::vector<uint32_t>> streamsOf;
    {
        std::lock_guard lock(mutex);
        streamsOf = model.streamsOf;
    }
    std::set<uint32_t> present;
    for (const auto& [process, streams] : streamsOf) present.insert(streams.begin(), streams.end());
    for (auto& [id, tap] : taps) {
        if (!tap.sink) continue;
        std::set<uint32_t> wanted;
        for (const auto process : tap.description.processes) {
            if (const auto it = streamsOf.find(process); it != streamsOf.end()) {
                wanted.insert(it->second.begin(), it->second.end());
            }
        }
        for (auto it = tap.moved.begin(); it != tap.moved.end();) {
            if (wanted.contains(it->first)) {
                ++it;
                continue;
            }
            putBack(it->first, it->second, present.contains(it->first));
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
            // By name, not by serial or id: WirePlumber remembers a target
            // given by serial or id under the stream's media.role (or its
            // application) and sends every later stream of that role there
            // too. A name it cannot resolve that way, so it remembers none.
            setStreamEntry(stream, kTargetObjectKey, MetadataValue{"Spa:String", tap.source});
            keepRememberedTarget(stream);
        }
    }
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

bool PipeWireAudioHardware::Connection::canMoveStreamsOf(const std::vector<AudioObjectID>& processes) {
    bool movable = true;
    for (const auto process : processes) {
        const auto streams = model.streamsOf.find(process);
        if (streams == model.streamsOf.end()) continue;
        for (const auto stream : streams->second) {
            const auto node = bound.find(stream);
            if (node == bound.end() || valueOf(node->second->properties, "node.dont-reconnect") != "true") continue;
            const bool linked = std::any_of(links.begin(), links.end(), [&](const auto& link) {
                return numberOf(link.second, PW_KEY_LINK_OUTPUT_NODE) == static_cast<long>(stream);
            });
            if (!linked) continue;
            movable = false;
            if (unmovableStreams.insert(stream).second) {
                auto name = valueOf(node->second->properties, PW_KEY_MEDIA_NAME);
                if (name.empty()) name = valueOf(node->second->properties, PW_KEY_NODE_NAME);
                SystemLog::log("[audio-system] " + model.processes.at(process).bundleID + " cannot be routed: its stream \"" +
                               name + "\" asks PipeWire never to move it (node.dont-reconnect)");
            }
        }
    }
    return movable;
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

void PipeWireAudioHardware::Connection::reconcileMultis() {
    if (multis.empty() || !registry) return;
    // The sinks by name, and their ports in order: what they play from, and
    // (for monitors) what they play.
    struct Port {
        uint32_t global;
        long index;
        std::string channel;
    };
    std::map<std::string, uint32_t> sinks;
    std::set<uint32_t> sinkNodes;
    for (const auto& [global, entry] : bound) {
        if (entry->type == PW_TYPE_INTERFACE_Node && valueOf(entry->properties, PW_KEY_MEDIA_CLASS) == kSinkClass) {
            sinks[valueOf(entry->properties, PW_KEY_NODE_NAME)] = global;
            sinkNodes.insert(global);
        }
    }
    std::map<uint32_t, std::vector<Port>> inputs;
    std::map<uint32_t, std::vector<Port>> monitors;
    for (const auto& [global, properties] : ports) {
        const auto node = numberOf(properties, PW_KEY_NODE_ID);
        if (!node || !sinkNodes.contains(static_cast<uint32_t>(*node))) continue;
        const Port port{global, numberOf(properties, PW_KEY_PORT_ID).value_or(0),
                        valueOf(properties, PW_KEY_AUDIO_CHANNEL)};
        const auto direction = valueOf(properties, PW_KEY_PORT_DIRECTION);
        if (direction == "in") {
            inputs[static_cast<uint32_t>(*node)].push_back(port);
        } else if (direction == "out" && valueOf(properties, PW_KEY_PORT_MONITOR) == "true") {
            monitors[static_cast<uint32_t>(*node)].push_back(port);
        }
    }
    for (auto* list : {&inputs, &monitors}) {
        for (auto& [node, found] : *list) {
            std::sort(found.begin(), found.end(), [](const Port& a, const Port& b) { return a.index < b.index; });
        }
    }
    for (auto& [uid, multi] : multis) {
        const auto own = sinks.find(uid);
        if (own == sinks.end()) continue;
        const auto& played = monitors[own->second];
        // Each channel to the device's channel of the same name; to a device
        // without it (a mono one), to its port at the same place, if any.
        std::set<Ends> wanted;
        for (const auto& member : multi.members) {
            const auto device = sinks.find(member);
            if (device == sinks.end() || device->second == own->second) continue;
            const auto& playing = inputs[device->second];
            for (std::size_t i = 0; i < played.size(); ++i) {
                auto to = std::find_if(playing.begin(), playing.end(),
                                       [&](const Port& p) { return p.channel == played[i].channel; });
                if (to == playing.end() && i < playing.size()) to = playing.begin() + static_cast<std::ptrdiff_t>(i);
                if (to != playing.end()) wanted.emplace(played[i].global, to->global);
            }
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
        for (auto it = multi.pending.begin(); it != multi.pending.end();) {
            const auto [from, to] = it->first;
            const bool seen = present.contains(it->first);
            if (seen || it->second->failed || !wanted.contains(it->first) || !ports.contains(from) ||
                !ports.contains(to)) {
                if (it->second->failed && !seen) ++multi.refusals[it->first];
                // A link that lingers stays when its proxy goes.
                release(*it->second);
                it = multi.pending.erase(it);
            } else {
                ++it;
            }
        }
        // A link refused again and again (its device plays no format the
        // sink gives) is given up, in one line.
        constexpr int kRefusalsBeforeGivingUp = 3;
        for (const auto& ends : wanted) {
            if (present.contains(ends) || multi.pending.contains(ends)) continue;
            if (const auto refused = multi.refusals.find(ends); refused != multi.refusals.end() &&
                                                                refused->second >= kRefusalsBeforeGivingUp) {
                if (refused->second++ == kRefusalsBeforeGivingUp) {
                    SystemLog::log("[audio-system] PipeWire refuses to link " + uid + " (" +
                                   valueOf(ports.at(ends.first), PW_KEY_PORT_NAME) + ") to port " +
                                   valueOf(ports.at(ends.second), PW_KEY_PORT_ALIAS) +
                                   "; that channel does not play there");
                }
                continue;
            }
            const auto node = [&](uint32_t port) { return valueOf(ports.at(port), PW_KEY_NODE_ID); };
            pw_properties* properties = pw_properties_new(
                PW_KEY_LINK_OUTPUT_NODE, node(ends.first).c_str(), PW_KEY_LINK_INPUT_NODE, node(ends.second).c_str(),
                PW_KEY_OBJECT_LINGER, "true", kMultiMark, uid.c_str(), nullptr);
            pw_properties_setf(properties, PW_KEY_LINK_OUTPUT_PORT, "%u", ends.first);
            pw_properties_setf(properties, PW_KEY_LINK_INPUT_PORT, "%u", ends.second);
            auto* proxy = createObject(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &properties->dict);
            pw_properties_free(properties);
            if (!proxy) continue;
            auto link = std::make_unique<PendingLink>();
            link->owner = this;
            link->proxy = proxy;
            pw_proxy_add_listener(proxy, &link->listener, &kLinkEvents, link.get());
            multi.pending.emplace(ends, std::move(link));
        }
    }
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
}

void PipeWireAudioHardware::Connection::closeRouting() {
    for (auto& [key, proc] : procs) proc->io->stop();
    procs.clear();
    std::set<uint32_t> present;
    {
        std::lock_guard lock(mutex);
        for (const auto& [process, streams] : model.streamsOf) present.insert(streams.begin(), streams.end());
    }
    for (auto& [id, tap] : taps) {
        for (const auto& [stream, before] : tap.moved) putBack(stream, before, present.contains(stream));
        tap.moved.clear();
        if (tap.sink) {
            // Destroying the proxy of an object this client made destroys
            // the object.
            pw_proxy_destroy(tap.sink);
            tap.sink = nullptr;
        }
    }
    std::lock_guard lock(mutex);
    taps.clear();
    aggregates.clear();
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

PipeWireAudioHardware::Connection::~Connection() {
    if (loop) {
        pw_thread_loop_lock(loop);
        closeRouting();
        // What was asked of the daemon reaches it before the connection goes.
        roundTrip();
        // Sinks of several devices stay, with their links, as public devices
        // do; the next start (or whoever finds them) removes them.
        forgetPendingLinks();
        if (reconcileSource) destroySource(pw_thread_loop_get_loop(loop), reconcileSource);
        pw_thread_loop_unlock(loop);
    }
    if (loop) pw_thread_loop_stop(loop);
    for (auto& [global, entry] : bound) {
        spa_hook_remove(&entry->objectListener);
        pw_proxy_destroy(entry->proxy);
    }
    bound.clear();
    if (defaults) {
        spa_hook_remove(&defaultsListener);
        pw_proxy_destroy(defaults);
    }
    if (registry) {
        spa_hook_remove(&registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core) {
        spa_hook_remove(&coreListener);
        pw_core_disconnect(core);
    }
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
}

// ---------------------------------------------------------------------------

PipeWireAudioHardware::PipeWireAudioHardware() : connection_(std::make_unique<Connection>()) {}

PipeWireAudioHardware::~PipeWireAudioHardware() = default;

std::shared_ptr<PipeWireAudioHardware> PipeWireAudioHardware::connect() {
    static std::once_flag initialized;
    std::call_once(initialized, [] { pw_init(nullptr, nullptr); });
    std::shared_ptr<PipeWireAudioHardware> hardware(new PipeWireAudioHardware());
    Connection& c = *hardware->connection_;
    c.loop = pw_thread_loop_new("vantrel-pipewire", nullptr);
    if (!c.loop) throw PipeWireError(std::string("PipeWire's event loop did not start: ") + std::strerror(errno));
    c.context = pw_context_new(pw_thread_loop_get_loop(c.loop),
                               pw_properties_new(PW_KEY_APP_NAME, "Vantrel", nullptr), 0);
    if (!c.context) throw PipeWireError(std::string("PipeWire could not be set up: ") + std::strerror(errno));
    if (pw_thread_loop_start(c.loop) != 0) throw PipeWireError("PipeWire's event loop did not start");

    pw_thread_loop_lock(c.loop);
    c.reconcileSource = addEvent(pw_thread_loop_get_loop(c.loop), onReconcile, &c);
    std::string failure;
    c.core = pw_context_connect(c.context, nullptr, 0);
    if (!c.core) {
        const int error = errno;
        // PipeWire says "host is down" when no daemon listens on the socket.
        failure = "PipeWire is not reachable at " + socketDescription() + ": " +
                  (error == EHOSTDOWN ? std::string("no PipeWire daemon listens there") : std::strerror(error));
    } else {
        listenToCore(c.core, &c.coreListener, &kCoreEvents, &c);
        c.registry = pw_core_get_registry(c.core, PW_VERSION_REGISTRY, 0);
        listenToRegistry(c.registry, &c.registryListener, &kRegistryEvents, &c);
        // The first round brings every global (and the binds made for
        // them); the second, what those binds report.
        if (!c.waitForSync() || !c.waitForSync()) {
            failure = "PipeWire at " + socketDescription() + " did not answer: " + c.fatalError;
        } else {
            c.connected = true;
            c.forgetEarlierTaps();
        }
    }
    pw_thread_loop_unlock(c.loop);
    if (!failure.empty()) throw PipeWireError(failure);
    return hardware;
}

std::string PipeWireAudioHardware::serverDescription() const {
    pw_thread_loop_lock(connection_->loop);
    std::string text = "PipeWire " + connection_->serverVersion + " at " + socketDescription();
    pw_thread_loop_unlock(connection_->loop);
    return text;
}

// ---------------------------------------------------------------------------
// Properties.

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
        if (selector != kAudioStreamPropertyLatency) return kAudioHardwareUnknownPropertyError;
        out = Value::uint(0);
        return kAudioHardwareNoError;
    }
    if (const auto t = taps.find(object); t != taps.end()) return readTap(t->second, selector, out);
    if (const auto a = aggregates.find(object); a != aggregates.end()) return readAggregate(a->second, address, out);
    const auto it = model.devices.find(object);
    if (it == model.devices.end()) return kAudioHardwareBadObjectError;
    const Device& device = it->second;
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
            out = Value::ids(scope == kAudioObjectPropertyScopeInput ? std::vector<UInt32>{}
                                                                     : std::vector<UInt32>{device.stream});
            return kAudioHardwareNoError;
        case kAudioDevicePropertyVolumeScalar:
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
    if (!device.multi) return kAudioHardwareUnknownPropertyError;
    switch (selector) {
        case kAudioAggregateDevicePropertyFullSubDeviceList:
            out = Value::plist(PropertyList(PropertyList::Array(device.members.begin(), device.members.end())));
            return kAudioHardwareNoError;
        case kAudioAggregateDevicePropertyActiveSubDeviceList: {
            std::vector<AudioObjectID> active;
            for (const auto& uid : device.members) {
                if (const auto member = deviceWithUID(uid)) active.push_back(*member);
            }
            out = Value::ids(std::move(active));
            return kAudioHardwareNoError;
        }
        case kAudioAggregateDevicePropertyTapList:
            out = Value::ids({});
            return kAudioHardwareNoError;
        case kAudioAggregateDevicePropertyComposition:
            if (const auto multi = multis.find(device.uid); multi != multis.end()) {
                out = Value::plist(PropertyList(multi->second.description));
                return kAudioHardwareNoError;
            }
            return kAudioHardwareUnknownPropertyError;
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus PipeWireAudioHardware::Connection::readTap(const Tap& tap, AudioObjectPropertySelector selector,
                                                    Value& out) const {
    switch (selector) {
        case kAudioTapPropertyUID:
            out = Value::string(tap.description.uuid);
            return kAudioHardwareNoError;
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

std::optional<AudioObjectID> PipeWireAudioHardware::Connection::deviceWithUID(const std::string& uid) const {
    for (const auto& [id, device] : model.devices) {
        if (device.uid == uid) return id;
    }
    return std::nullopt;
}

bool PipeWireAudioHardware::Connection::isTaken(const std::string& uid) const {
    return deviceWithUID(uid) || multis.contains(uid) ||
           std::any_of(aggregates.begin(), aggregates.end(), [&](const auto& entry) { return entry.second.uid == uid; });
}

OSStatus PipeWireAudioHardware::Connection::readAggregate(const Aggregate& aggregate,
                                                          const AudioObjectPropertyAddress& address,
                                                          Value& out) const {
    const auto scope = address.mScope;
    std::vector<AudioObjectID> active;
    for (const auto& uid : aggregate.subdevices) {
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
                    if (std::find(aggregate.taps.begin(), aggregate.taps.end(), tap.description.uuid) !=
                        aggregate.taps.end()) {
                        channels.push_back(tap.channels);
                    }
                }
            }
            out = Value::configuration(std::move(channels));
            return kAudioHardwareNoError;
        }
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
        std::lock_guard lock(connection_->mutex);
        if (const OSStatus status = connection_->read(object, address, value); status != kAudioHardwareNoError) {
            return status;
        }
    }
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
            for (std::size_t i = 0; i < value.list.size(); ++i) list->mBuffers[i] = AudioBuffer{value.list[i], 0, nullptr};
            *ioSize = needed;
            return kAudioHardwareNoError;
        }
    }
    return kAudioHardwareUnspecifiedError;
}

OSStatus PipeWireAudioHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                UInt32 size, const void* data) {
    if (address.mSelector == kAudioTapPropertyDescription) return setTapDescription(object, size, data);
    bool settable = false;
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
        if (it == connection_->model.devices.end()) return kAudioHardwareIllegalOperationError;
        name = it->second.uid;
    }
    // The session manager makes the change and the metadata announces it;
    // until then reads give the old default.
    const std::string value = nlohmann::json{{"name", name}}.dump();
    pw_thread_loop_lock(connection_->loop);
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
    return connection_->read(object, address, ignored) == kAudioHardwareNoError;
}

OSStatus PipeWireAudioHardware::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   bool* outSettable) {
    *outSettable = false;
    std::lock_guard lock(connection_->mutex);
    Value ignored;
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
    if (object != kAudioObjectSystemObject && !model.devices.contains(object) && !model.streams.contains(object) &&
        !model.processes.contains(object) && !connection_->taps.contains(object) &&
        !connection_->aggregates.contains(object)) {
        return kAudioHardwareBadObjectError;
    }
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
        return l.object == object && l.address == address && l.queue == queue && l.block == listener;
    });
    if (it == listeners.end()) return kAudioHardwareIllegalOperationError;
    listeners.erase(it);
    return kAudioHardwareNoError;
}

// The change is announced once PipeWire reports the sink's new Props.
OSStatus PipeWireAudioHardware::setDeviceControl(AudioObjectID device, AudioObjectPropertySelector selector,
                                                 UInt32 size, const void* data) {
    if (size != 4) return kAudioHardwareBadPropertySizeError;
    Connection& c = *connection_;
    pw_thread_loop_lock(c.loop);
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
        uint8_t storage[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, storage, sizeof(storage));
        const spa_pod* props = nullptr;
        if (selector == kAudioDevicePropertyVolumeScalar) {
            Float32 scalar = 0;
            std::memcpy(&scalar, data, sizeof scalar);
            scalar = std::isfinite(scalar) ? std::clamp(scalar, 0.0F, 1.0F) : 1.0F;
            props = volumeProps(builder, channels, scalar * scalar * scalar);
        } else {
            UInt32 mute = 0;
            std::memcpy(&mute, data, sizeof mute);
            props = muteProps(builder, mute != 0);
        }
        status = setProps(entry->second->proxy, props) < 0 ? kAudioHardwareUnspecifiedError : kAudioHardwareNoError;
    }
    pw_thread_loop_unlock(c.loop);
    return status;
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
            if (status == kAudioHardwareNoError && !c.canMoveStreamsOf(replacement->processes)) {
                status = kAudioHardwareIllegalOperationError;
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
            if (!c.canMoveStreamsOf(description.processes)) return unlocked(kAudioHardwareIllegalOperationError);
        }
    }
    if (tap.source.empty()) {
        // Taking streams away from where they play is the only way here to
        // hear an app alone; a tap of processes that leaves them playing
        // cannot be had.
        if (description.muteBehavior == CATapDescription::MuteBehavior::unmuted) {
            return unlocked(kAudioHardwareUnsupportedOperationError);
        }
        // WirePlumber keeps the volume of every sink it sees under the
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
    for (const auto& [stream, before] : it->second.moved) c.putBack(stream, before, present.contains(stream));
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

namespace {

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
    return unlocked(it->second->io->start(layout) ? kAudioHardwareNoError : kAudioHardwareUnspecifiedError);
}

OSStatus PipeWireAudioHardware::stopDevice(AudioObjectID device, AudioDeviceIOProcID proc) {
    Connection& c = *connection_;
    std::lock_guard changing(c.changing);
    pw_thread_loop_lock(c.loop);
    const auto it = c.procs.find(reinterpret_cast<const Connection::IOProc*>(proc));
    const bool known = it != c.procs.end() && it->second->device == device;
    if (known) it->second->io->stop();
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
