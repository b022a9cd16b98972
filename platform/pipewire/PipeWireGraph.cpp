// The mirror of PipeWire's graph: the registry's globals that matter bound
// (sinks and streams, clients, devices, the "default" metadata) or noted
// (ports, links) and let go when they leave or the daemon goes, and the
// snapshot the contract reads built from them, each change announced to the
// listeners of what changed. Also what a sink's or a stream's properties say
// of it (the free functions of PipeWireAudioHardware.h), and the round trips
// that wait for the daemon.
//
// Threads: the events here run on PipeWire's loop thread; bind, forget and
// refresh also run with the loop locked from the contract's calls. refresh
// swaps the snapshot under the mutex and hands listener blocks to their
// queues after letting it go.

#include "platform/pipewire/PipeWireConnection.h"

#include <spa/pod/iter.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SystemLog.h"

namespace pipewire {

using namespace detail;

namespace {

// Matched whole in build, so capture streams and streams of other classes never count as playback.
constexpr const char* kPlaybackStreamClass = "Stream/Output/Audio";
constexpr const char* kDefaultSinkKey = "default.audio.sink";
// How long connecting waits for the daemon's first answers.
constexpr int kConnectSeconds = 5;

// Copies every pair, as the strings of a spa_dict belong to the event that brought it and may be
// gone once the callback returns. A null dict gives an empty map, and an item without key or value
// is skipped, since a std::string can't be made from null.
Properties toMap(const spa_dict* dict) {
    Properties out;
    if (!dict) return out;
    const spa_dict_item* item = nullptr;
    spa_dict_for_each(item, dict) {
        if (item->key && item->value) out[item->key] = item->value;
    }
    return out;
}

std::string lowercase(std::string text) {
    // The characters go through unsigned char because std::tolower is undefined for negative
    // values, which bytes above 127 would be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The sink named in a "default" metadata value: {"name": "..."}.
std::string sinkNameIn(const char* value) {
    if (!value) return {};
    // With exceptions turned off, malformed text parses to a discarded value that is no object, so
    // the next line turns it into an empty name. No exception may leave here: the caller is a
    // callback run from PipeWire's C code.
    const auto json = nlohmann::json::parse(value, nullptr, false);
    if (!json.is_object() || !json.contains("name") || !json["name"].is_string()) return {};
    return json["name"].get<std::string>();
}

// Wildcards count only on the listener's side. The changed address is always concrete, and all
// three parts must agree.
bool matches(const AudioObjectPropertyAddress& wanted, const AudioObjectPropertyAddress& changed) {
    return (wanted.mSelector == kAudioObjectPropertySelectorWildcard || wanted.mSelector == changed.mSelector) &&
           (wanted.mScope == kAudioObjectPropertyScopeWildcard || wanted.mScope == changed.mScope) &&
           (wanted.mElement == kAudioObjectPropertyElementWildcard || wanted.mElement == changed.mElement);
}

}  // namespace

// Finds the launcher's name in the environment the process was started with. The result is empty
// for no PID, for an environment that can't be read (the process has ended or belongs to another
// user), and for a process that merely inherited the variables.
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
    // Entries in /proc's environ end in a zero byte, not a newline. The two prefixes can't be
    // mistaken for each other, since each includes its equals sign.
    while (std::getline(environ, entry, '\0')) {
        if (entry.starts_with(filePrefix)) file = entry.substr(filePrefix.size());
        if (entry.starts_with(pidPrefix)) launchedPid = entry.substr(pidPrefix.size());
    }
    if (file.empty() || launchedPid != std::to_string(pid)) return {};
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is kept.
    // "/usr/share/applications/org.example.Player.desktop" becomes "org.example.Player".
    std::string name = file.substr(file.find_last_of('/') + 1);
    if (name.ends_with(".desktop")) name.resize(name.size() - std::string(".desktop").size());
    return name;
}

// The first match wins, so the order of the tests is part of the result: Bluetooth and AirPlay by
// what made the sink, then the bus, then the profile, and only then the general ALSA or PCI case.
// For a sink, build passes its node's properties laid over its card's.
UInt32 transportOf(const Properties& properties) {
    auto api = valueOf(properties, "device.api");
    const auto factory = valueOf(properties, PW_KEY_FACTORY_NAME);
    // A card's node says what made it even before its device says more.
    if (api.empty() && factory.starts_with("api.alsa.")) api = "alsa";
    if (api.empty() && (factory.starts_with("api.bluez5.") || properties.contains("api.bluez5.address"))) {
        api = "bluez5";
    }
    const auto bus = lowercase(valueOf(properties, "device.bus"));
    // Name and description are joined so that one search covers both; the space keeps the end of
    // one and the start of the other from forming a word.
    const auto profile = lowercase(valueOf(properties, "device.profile.name") + " " +
                                   valueOf(properties, "device.profile.description"));
    if (api == "bluez5") {
        // LE Audio's profiles are BAP's.
        return lowercase(valueOf(properties, "api.bluez5.profile")).starts_with("bap")
                   ? kAudioDeviceTransportTypeBluetoothLE
                   : kAudioDeviceTransportTypeBluetooth;
    }
    // What module-raop-discover finds: a sink of module-raop-sink, which
    // names the receiver it plays to.
    if (properties.contains("raop.ip") || properties.contains("raop.hostname") ||
        valueOf(properties, PW_KEY_NODE_NAME).starts_with("raop_sink.")) {
        return kAudioDeviceTransportTypeAirPlay;
    }
    if (bus == "usb") return kAudioDeviceTransportTypeUSB;
    if (bus == "bluetooth") return kAudioDeviceTransportTypeBluetooth;
    if (bus == "firewire") return kAudioDeviceTransportTypeFireWire;
    if (bus == "thunderbolt") return kAudioDeviceTransportTypeThunderbolt;
    // DisplayPort is looked for first, so a profile described as "HDMI / DisplayPort" counts as
    // DisplayPort. Both tests must come before the built-in case below, which would otherwise
    // claim these outputs, as they too sit on ALSA cards.
    if (profile.find("displayport") != std::string::npos) return kAudioDeviceTransportTypeDisplayPort;
    if (profile.find("hdmi") != std::string::npos) return kAudioDeviceTransportTypeHDMI;
    if (api == "alsa" || bus == "pci") return kAudioDeviceTransportTypeBuiltIn;
    // A sink that no device API stands behind, such as a null sink, is virtual. Unknown is left
    // for an API other than ALSA and BlueZ whose bus and profile say nothing either.
    if (api.empty() || valueOf(properties, "node.virtual") == "true") return kAudioDeviceTransportTypeVirtual;
    return kAudioDeviceTransportTypeUnknown;
}

// Tries the stated count, then the number of named positions, and falls back to stereo, so the
// result is always between 1 and 64.
UInt32 channelsOf(const Properties& properties) {
    // PipeWire itself carries at most 64 channels; a larger count is not real.
    if (const auto channels = numberOf(properties, "audio.channels"); channels && *channels > 0 && *channels <= 64) {
        return static_cast<UInt32>(*channels);
    }
    // "FL,FR" or "[ FL FR ]"
    std::string positions = valueOf(properties, "audio.position");
    // Commas and brackets become blanks, and the words left are the channels: "[ FL, FR, LFE ]"
    // counts 3.
    std::replace_if(positions.begin(), positions.end(),
                    [](char c) { return c == ',' || c == '[' || c == ']'; }, ' ');
    std::istringstream words(positions);
    const auto count = std::distance(std::istream_iterator<std::string>(words),
                                     std::istream_iterator<std::string>());
    return count > 0 && count <= 64 ? static_cast<UInt32>(count) : 2;
}

// The PID the daemon took from the socket is preferred to the one a client states of itself. For
// clients of pipewire-pulse it is the other way round: the socket there is the Pulse server's, and
// going by it would merge all its applications into one process.
std::optional<long> processIDOf(const Properties& properties) {
    // Zero and negative numbers count as no PID, so the other source gets its turn.
    const auto valid = [](std::optional<long> pid) { return pid && *pid > 0 ? pid : std::nullopt; };
    const auto onSocket = valid(numberOf(properties, PW_KEY_SEC_PID));
    const auto given = valid(numberOf(properties, PW_KEY_APP_PROCESS_ID));
    if (valueOf(properties, PW_KEY_CLIENT_API) == "pipewire-pulse") return given ? given : onSocket;
    return onSocket ? onSocket : given;
}

// Goes from the most specific source to the least: the portal's identifier, the application's own,
// the desktop file that launched it, and last the name of its binary. An empty value is passed
// over like a missing one.
std::string applicationIdentifierOf(const Properties& properties, const std::string& desktopFile) {
    for (const char* key : {"pipewire.access.portal.app_id", "application.id"}) {
        if (auto value = valueOf(properties, key); !value.empty()) return value;
    }
    if (!desktopFile.empty()) return desktopFile;
    return valueOf(properties, "application.process.binary");
}

std::string applicationNameOf(const Properties& properties) {
    auto name = valueOf(properties, PW_KEY_APP_NAME);
    // PipeWire's ALSA plugin names its clients after itself: "PipeWire
    // ALSA [aplay]".
    const std::string plugin = "PipeWire ALSA [";
    // The prefix has 15 characters, so "PipeWire ALSA [aplay]" with its 21 leaves 21 - 15 - 1 = 5,
    // "aplay". The size test asks for at least one character between the brackets; "PipeWire ALSA
    // []" stays as it is.
    if (name.starts_with(plugin) && name.ends_with("]") && name.size() > plugin.size() + 1) {
        name = name.substr(plugin.size(), name.size() - plugin.size() - 1);
    }
    return name.empty() ? valueOf(properties, PW_KEY_APP_PROCESS_BINARY) : name;
}

namespace {

// The change mask says which fields this event brings; the others keep what an earlier event
// stored. hasInfo lets build take the node into the snapshot, which it doesn't do while only the
// registry has spoken of it.
void onNodeInfo(void* data, const pw_node_info* info) {
    auto* bound = static_cast<PipeWireAudioHardware::Connection::Bound*>(data);
    if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) bound->properties = toMap(info->props);
    if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) bound->state = info->state;
    bound->hasInfo = true;
    bound->owner->refresh();
}

// A client's properties reach the snapshot through its streams, as build lays a stream's own
// properties over them.
void onClientInfo(void* data, const pw_client_info* info) {
    auto* bound = static_cast<PipeWireAudioHardware::Connection::Bound*>(data);
    if (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) bound->properties = toMap(info->props);
    bound->hasInfo = true;
    bound->owner->refresh();
}

// A device isn't listed by itself: its properties fill in what the node of its sink leaves out, so
// a change here can alter that sink's transport or channels.
void onDeviceInfo(void* data, const pw_device_info* info) {
    auto* bound = static_cast<PipeWireAudioHardware::Connection::Bound*>(data);
    if (info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) bound->properties = toMap(info->props);
    bound->hasInfo = true;
    bound->owner->refresh();
}

// Takes volume and mute from a sink's Props. Either may be missing from an event, and then the
// stored value stands.
void onNodeParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* bound = static_cast<PipeWireAudioHardware::Connection::Bound*>(data);
    if (id != SPA_PARAM_Props || !param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) return;
    bool changed = false;
    const auto* object = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop = nullptr;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        if (prop->key == SPA_PROP_channelVolumes) {
            float volumes[SPA_AUDIO_MAX_CHANNELS];
            // The count is 0 when the property isn't an array of floats; the volume known so far
            // is kept then.
            const uint32_t count = spa_pod_copy_array(&prop->value, SPA_TYPE_Float, volumes, SPA_AUDIO_MAX_CHANNELS);
            if (count == 0) continue;
            // A volume that is no number is not believed (it would never
            // equal itself, and every event would announce a change).
            float loudest = 0;
            bool finite = true;
            for (uint32_t i = 0; i < count; ++i) {
                finite = finite && std::isfinite(volumes[i]);
                // The loudest channel stands for the whole sink: 0.2 and 0.5 give 0.5. The value
                // is stored as PipeWire gives it, linear; build turns it into the scale of the
                // contract.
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
    // Refreshing once after the loop puts a volume and a mute that came together into one
    // snapshot.
    if (changed) bound->owner->refresh();
}

// A listener hook keeps a pointer to its table, so these tables must outlive every hook. bind also
// compares the address of this one to tell nodes from clients and devices.
const pw_node_events kNodeEvents = {.version = PW_VERSION_NODE_EVENTS, .info = onNodeInfo, .param = onNodeParam};
const pw_client_events kClientEvents = {.version = PW_VERSION_CLIENT_EVENTS, .info = onClientInfo, .permissions = nullptr};
const pw_device_events kDeviceEvents = {.version = PW_VERSION_DEVICE_EVENTS, .info = onDeviceInfo, .param = nullptr};

// One metadata object carries two matters. Entries about the core name the default sink; entries
// about any other subject say where that stream is to play, and are kept by the stream's global.
int onMetadataProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value) {
    auto* connection = static_cast<PipeWireAudioHardware::Connection*>(data);
    if (subject != PW_ID_CORE) {
        // This creates the entry even when the key turns out to be of no interest. The check for
        // emptiness further down takes it out again, so the map holds only subjects with a target,
        // and the reference must not be used after that.
        auto& entries = connection->streamMetadata[subject];
        if (!key) {
            entries.clear();
        } else if (std::strcmp(key, kTargetObjectKey) == 0 || std::strcmp(key, kTargetNodeKey) == 0) {
            if (value) {
                // Type may be null and becomes an empty string; a null value means that the key
                // was removed.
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
        // On clearing, the value is null as well, sinkNameIn gives an empty name, and the refresh
        // announces that there is no default output.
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

void onCoreInfo(void* data, const pw_core_info* info) {
    auto* connection = static_cast<PipeWireAudioHardware::Connection*>(data);
    if (info->version) connection->serverVersion = info->version;
}

void onCoreDone(void* data, uint32_t id, int sequence) {
    auto* connection = static_cast<PipeWireAudioHardware::Connection*>(data);
    // Only the answer to the latest request counts. An answer to an earlier one that comes after
    // its wait timed out must not end a newer wait before its time.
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
    // PipeWire reports errors as negative errno values, so -EPIPE reads "Broken pipe" here. The
    // text must be set before lose, which logs it.
    connection->fatalError = std::string(message ? message : "") + " (" + std::strerror(-result) + ")";
    // While still connecting there is nothing to let go of yet in this way: waitForSync sees the
    // text in fatalError and gives up. The signal below wakes whichever wait is going on.
    if (connection->connected) connection->lose();
    pw_thread_loop_signal(connection->loop, false);
}

}  // namespace

namespace detail {

const pw_registry_events kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS, .global = onGlobal, .global_remove = onGlobalRemove};

// Events left null are not delivered, as SPA checks for the function before each call.
const pw_core_events kCoreEvents = {.version = PW_VERSION_CORE_EVENTS,
                                    .info = onCoreInfo,
                                    .done = onCoreDone,
                                    .ping = nullptr,
                                    .error = onCoreError,
                                    .remove_id = nullptr,
                                    .bound_id = nullptr,
                                    .add_mem = nullptr,
                                    .remove_mem = nullptr};

}  // namespace detail

// Sorts a new global by its type and ignores types the mirror has no use for. A bound object adds
// nothing to the snapshot yet: its properties come later, through the info event its listener
// waits for.
void PipeWireAudioHardware::Connection::bind(uint32_t global, const char* type, uint32_t version,
                                             const spa_dict* properties) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        // Only the "default" metadata, which names the default sink.
        // A global may come without properties at all.
        const char* name = properties ? spa_dict_lookup(properties, PW_KEY_METADATA_NAME) : nullptr;
        // The first "default" metadata is kept until forget or lose lets it go; only then can
        // another take its place.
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
        // No refresh is needed here, because build doesn't read ports or links.
        reconcileLinks();
        return;
    }
    const void* events = nullptr;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        events = &kNodeEvents;
        // Binding asks for the lower of the daemon's version and the one these headers know, as
        // neither side can speak a newer interface than it has.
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
    // The listener is given the address of the entry and a hook inside it, so the entry must not
    // move in memory. It lives on the heap for that reason, and moving the unique_ptr into the map
    // leaves it where it is.
    pw_proxy_add_object_listener(entry->proxy, &entry->objectListener, events, entry.get());
    // A sink's volume and mute come, and change, as its Props.
    const char* mediaClass = properties ? spa_dict_lookup(properties, PW_KEY_MEDIA_CLASS) : nullptr;
    if (events == &kNodeEvents && mediaClass && std::strcmp(mediaClass, kSinkClass) == 0) subscribeToProps(entry->proxy);
    bound[global] = std::move(entry);
}

// Undoes bind for a global that has left. PipeWire gives ids out again, so an entry left behind
// would be taken for whatever object gets the number next.
void PipeWireAudioHardware::Connection::forget(uint32_t global) {
    if (global == defaultsGlobal && defaults) {
        // The hook goes before its proxy, so that it is unlinked while the list it hangs in still
        // exists.
        spa_hook_remove(&defaultsListener);
        pw_proxy_destroy(defaults);
        defaults = nullptr;
        defaultsGlobal = SPA_ID_INVALID;
        defaultSinkName.clear();
        refresh();
        return;
    }
    // The sum makes both maps get their erase; a logical "or" would skip the second when the first
    // had the id.
    if (ports.erase(global) + links.erase(global) > 0) {
        reconcileLinks();
        return;
    }
    const auto it = bound.find(global);
    // The registry reports the leaving of every global, including the types bind passed over.
    if (it == bound.end()) return;
    spa_hook_remove(&it->second->objectListener);
    pw_proxy_destroy(it->second->proxy);
    // The hook is part of the entry, so the entry may be freed only after the hook is removed.
    bound.erase(it);
    unmovableStreams.erase(global);
    refresh();
}

// Empties the mirror once the connection is gone. The flag at the top makes a second call do
// nothing and ends a roundTrip that is waiting.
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
    // With everything cleared, this builds an empty snapshot, so listeners hear that each device
    // is no longer alive and that the lists changed. It stands outside the block above because
    // refresh locks the same mutex itself.
    refresh();
}

// Builds a fresh snapshot from the bound objects, yet isn't a pure read: it hands out object ids
// and replaces the maps that remember them. A sink keeps its ids as long as its global stays, a
// process as long as its key is found again. One that drops out and returns gets new ids, as
// nextID only grows.
PipeWireAudioHardware::Connection::Model PipeWireAudioHardware::Connection::build() {
    Model next;
    std::map<uint32_t, std::pair<AudioObjectID, AudioObjectID>> sinks;
    std::map<std::string, AudioObjectID> processes;
    std::map<AudioObjectID, Process> processByID;
    // One process per PID, however many streams and clients it has.
    const auto processFor = [&](const Properties& properties, std::optional<long> clientID, uint32_t global) {
        const auto pid = processIDOf(properties);
        // The best identity available makes the key: "pid 4321", else "client 57", else "node 80".
        // The words keep equal numbers of different kinds apart.
        const std::string key = pid && *pid > 0 ? "pid " + std::to_string(*pid)
                                : clientID      ? "client " + std::to_string(*clientID)
                                                : "node " + std::to_string(global);
        if (const auto p = processes.find(key); p != processes.end()) return p->second;
        const AudioObjectID id = processObjects.contains(key) ? processObjects.at(key) : nextID++;
        processes[key] = id;
        // The facts of a known process are reused, which spares reading /proc on every refresh.
        if (const auto known = processFacts.find(key); known != processFacts.end()) {
            processByID[id] = known->second;
            return id;
        }
        Process process;
        // A PID too large for SInt32 is stored as 0 rather than cut to a wrong number.
        process.pid = pid && *pid > 0 && *pid <= std::numeric_limits<SInt32>::max() ? static_cast<SInt32>(*pid) : 0;
        process.bundleID = applicationIdentifierOf(properties, desktopFileOf(pid.value_or(0)));
        process.name = applicationNameOf(properties);
        processByID[id] = process;
        // Kept before the running flag is set, so every build starts from "not running" and raises
        // it only for streams it finds running.
        processFacts[key] = process;
        return id;
    };
    for (const auto& [global, entry] : bound) {
        // Until its first info arrives a node's properties are unknown, and it couldn't be told
        // for a sink or a stream.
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
            // The type is checked as well, because the id might by now belong to something other
            // than a device.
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
            // The node's name serves as the UID: the default metadata names its sink by it, and
            // multis is keyed by it.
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
                // Overrides what transportOf made of the properties.
                device.transport = kAudioDeviceTransportTypeAggregate;
                if (const auto multi = multis.find(device.uid); multi != multis.end()) device.members = multi->second.members;
            }
            // PipeWire's volume is linear, while the contract's scale follows its cube root: 0.125
            // becomes 0.5. Clamping comes first, so an amplified 1.5 reads as 1. A sink whose
            // Props haven't come has no volume at all, which is different from 0.
            if (entry->volume) device.volume = static_cast<Float32>(std::cbrt(std::clamp(*entry->volume, 0.0F, 1.0F)));
            device.mute = entry->mute;
            next.devices[ids.first] = device;
            next.streams[ids.second] = ids.first;
            // Without the test for emptiness, a sink that has no name would become the default
            // whenever no default is set.
            if (!defaultSinkName.empty() && device.uid == defaultSinkName) next.defaultOutput = ids.first;
        } else if (mediaClass == kPlaybackStreamClass) {
            const std::optional<long> clientID = numberOf(entry->properties, PW_KEY_CLIENT_ID);
            Properties properties;
            if (clientID) {
                if (const auto c = bound.find(static_cast<uint32_t>(*clientID)); c != bound.end()) {
                    properties = c->second->properties;
                    // Remembered beyond the stream's life, for the loop over playedClients below.
                    playedClients.insert(static_cast<uint32_t>(*clientID));
                }
            }
            for (const auto& [key, value] : entry->properties) properties[key] = value;
            const AudioObjectID id = processFor(properties, clientID, global);
            next.streamsOf[id].push_back(global);
            // One running stream is enough; idle ones of the same process don't lower the flag
            // again.
            if (entry->state == PW_NODE_STATE_RUNNING) processByID[id].running = true;
        }
    }
    // A client that has played stays listed as a process while it is connected, even between
    // streams, so its object id doesn't change with each new sound. One whose streams were met
    // above has its key already, and processFor just returns the same id.
    for (auto client = playedClients.begin(); client != playedClients.end();) {
        const auto c = bound.find(*client);
        if (c == bound.end() || c->second->type != PW_TYPE_INTERFACE_Client) {
            client = playedClients.erase(client);
            continue;
        }
        processFor(c->second->properties, static_cast<long>(*client), *client);
        ++client;
    }
    // Facts go with their process, so a PID the system hands out again later is read afresh.
    std::erase_if(processFacts, [&](const auto& fact) { return !processes.contains(fact.first); });
    // The old maps are replaced only now, since the loops above looked ids up in them.
    sinkObjects = std::move(sinks);
    processObjects = std::move(processes);
    for (const auto& [id, device] : next.devices) next.deviceOrder.push_back(id);
    // The map is sorted by id and ids only grow, so the order changes only when a process comes or
    // goes, which is what refresh compares. It must be read before the map is moved away below.
    for (const auto& [id, process] : processByID) next.processOrder.push_back(id);
    next.processes = std::move(processByID);
    return next;
}

// Builds the new snapshot, compares it with the old one to find what to announce, swaps them, and
// queues the calls.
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
        // A device that is gone announces only that it is no longer alive. A new one isn't
        // announced by itself; the changed device list tells of it.
        for (const auto& [id, before] : model.devices) {
            const auto after = next.devices.find(id);
            if (after == next.devices.end()) {
                changed(id, kAudioDevicePropertyDeviceIsAlive);
                continue;
            }
            if (after->second.name != before.name) changed(id, kAudioObjectPropertyName);
            if (after->second.rate != before.rate) changed(id, kAudioDevicePropertyNominalSampleRate);
            if (after->second.running != before.running) changed(id, kAudioDevicePropertyDeviceIsRunningSomewhere);
            // The volumes are optional values, so gaining or losing one counts as a change here
            // too.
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
        // A sink's Props come after it appears, and its card's properties
        // may too: a device that gains (or loses) a volume or mute, or
        // turns out to be of another kind, is a change of the list, so that
        // whoever lists the devices reads them again and follows their
        // controls.
        const bool offersOtherwise = std::any_of(model.devices.begin(), model.devices.end(), [&](const auto& entry) {
            const auto after = next.devices.find(entry.first);
            return after != next.devices.end() &&
                   (after->second.volume.has_value() != entry.second.volume.has_value() ||
                    after->second.mute.has_value() != entry.second.mute.has_value() ||
                    after->second.transport != entry.second.transport);
        });
        if (next.deviceOrder != model.deviceOrder || offersOtherwise) {
            changed(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        }
        // The mirror knows a single default sink, so both the default output and the system output
        // follow it.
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
        // The swap follows the last comparison, as it empties next and replaces the values
        // compared with. Since the calls are queued later still, a listener that reads on being
        // called finds the new state.
        model = std::move(next);
        for (const auto& change : changes) {
            for (const auto& listener : listeners) {
                if (listener.object == change.object && matches(listener.address, change.address)) {
                    // Each change makes a call of its own. A listener with wildcards on the system
                    // object gets two when the default sink changes, one for each selector.
                    calls.emplace_back(listener, change.address);
                }
            }
        }
    }
    for (auto& [listener, address] : calls) {
        // The closure holds its own copy of the address, because the block receives a pointer to
        // it and runs on its queue when this function may long have returned.
        listener.queue->async([block = listener.block, address = address] { (*block)(1, &address); });
    }
    // These two come last, when the new snapshot is in place and the mutex is free.
    reconcileTaps();
    reconcileLinks();
}

// The daemon answers requests in order, so its answer to this sync means that what was asked
// before it has been dealt with. The loop must be locked by the caller, and this must not run on
// the loop thread: the wait lets go of the lock so that the events can come in.
bool PipeWireAudioHardware::Connection::waitForSync() {
    // Cleared before the request, or the result of an earlier round trip would end the wait at
    // once.
    synced = false;
    syncSequence = syncCore(core, syncSequence);
    // Asked again after each wake, since a signal may have been meant for something else. Each
    // wake also starts the 5 seconds anew.
    while (!synced && fatalError.empty()) {
        if (pw_thread_loop_timed_wait(loop, kConnectSeconds) != 0) {
            fatalError = "no answer within " + std::to_string(kConnectSeconds) + " s";
        }
    }
    return synced;
}

// The same exchange for a connection already in use. A timeout here only fails this call and
// leaves fatalError alone, so the connection stays usable; the wait also ends when lose sets its
// flag. The loop must be locked here too.
bool PipeWireAudioHardware::Connection::roundTrip() {
    if (lost || !core) return false;
    synced = false;
    syncSequence = syncCore(core, syncSequence);
    while (!synced && !lost) {
        if (pw_thread_loop_timed_wait(loop, kConnectSeconds) != 0) return false;
    }
    return synced;
}

}  // namespace pipewire
