#include "platform/sim/World.h"

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/foundation/NestingDepth.h"
#include "platform/foundation/UUID.h"
#include "platform/sim/SimulatedSystem.h"

namespace sim {

namespace {

using nlohmann::json;

const std::map<std::string, UInt32>& transports() {
    static const std::map<std::string, UInt32> table{
        {"built-in", kAudioDeviceTransportTypeBuiltIn},
        {"usb", kAudioDeviceTransportTypeUSB},
        {"bluetooth", kAudioDeviceTransportTypeBluetooth},
        {"bluetooth-le", kAudioDeviceTransportTypeBluetoothLE},
        {"hdmi", kAudioDeviceTransportTypeHDMI},
        {"displayport", kAudioDeviceTransportTypeDisplayPort},
        {"airplay", kAudioDeviceTransportTypeAirPlay},
        {"aggregate", kAudioDeviceTransportTypeAggregate},
        {"virtual", kAudioDeviceTransportTypeVirtual},
        {"pci", kAudioDeviceTransportTypePCI},
        {"thunderbolt", kAudioDeviceTransportTypeThunderbolt},
        {"firewire", kAudioDeviceTransportTypeFireWire},
    };
    return table;
}

std::vector<UInt32> streams(const json& value, const std::string& where) {
    if (value.is_number_unsigned()) return {value.get<UInt32>()};
    if (!value.is_array()) throw WorldError(where + ": expected a channel count or a list of them");
    std::vector<UInt32> channels;
    for (const auto& element : value) {
        if (!element.is_number_unsigned() || element.get<UInt32>() == 0) {
            throw WorldError(where + ": channel counts must be positive whole numbers");
        }
        channels.push_back(element.get<UInt32>());
    }
    return channels;
}

template <class T>
T field(const json& object, const char* key, T fallback, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    try {
        return it->get<T>();
    } catch (const json::exception&) {
        throw WorldError(where + ": \"" + key + "\" has the wrong type");
    }
}

DeviceSpec device(const json& object, std::size_t index) {
    std::string where = "device " + std::to_string(index);
    if (!object.is_object()) throw WorldError(where + ": expected an object");
    DeviceSpec spec;
    spec.uid = field<std::string>(object, "uid", "", where);
    if (spec.uid.empty()) throw WorldError(where + ": \"uid\" is missing or empty");
    where = "device \"" + spec.uid + "\"";
    spec.name = field<std::string>(object, "name", spec.uid, where);
    const auto transport = field<std::string>(object, "transport", "built-in", where);
    const auto known = transports().find(transport);
    if (known == transports().end()) throw WorldError(where + ": unknown transport \"" + transport + "\"");
    spec.transport = known->second;
    if (object.contains("output")) spec.outputStreams = streams(object["output"], where + " output");
    if (object.contains("input")) spec.inputStreams = streams(object["input"], where + " input");
    spec.alive = field(object, "alive", spec.alive, where);
    spec.hidden = field(object, "hidden", spec.hidden, where);
    spec.canBeDefaultOutput = field(object, "canBeDefaultOutput", spec.canBeDefaultOutput, where);
    spec.sampleRate = field(object, "sampleRate", spec.sampleRate, where);
    spec.latency = field(object, "latency", spec.latency, where);
    spec.safetyOffset = field(object, "safetyOffset", spec.safetyOffset, where);
    spec.bufferFrameSize = field(object, "bufferFrameSize", spec.bufferFrameSize, where);
    spec.streamLatency = field(object, "streamLatency", spec.streamLatency, where);
    const bool volumeSettable = field(object, "volumeSettable", true, where);
    if (const auto it = object.find("volume"); it != object.end()) {
        if (it->is_number()) {
            spec.volumes[kAudioObjectPropertyElementMain] = {it->get<Float32>(), volumeSettable};
        } else if (it->is_array()) {
            UInt32 element = 1;
            for (const auto& v : *it) {
                if (!v.is_number()) throw WorldError(where + ": \"volume\" list must hold numbers");
                spec.volumes[element++] = {v.get<Float32>(), volumeSettable};
            }
        } else {
            throw WorldError(where + ": \"volume\" must be a number or a list of numbers");
        }
    }
    if (const auto it = object.find("receiver"); it != object.end()) {
        if (!it->is_object()) throw WorldError(where + ": \"receiver\" must be an object");
        const auto id = field<std::string>(*it, "id", "", where);
        if (!UUID::isValid(id)) throw WorldError(where + ": the receiver's \"id\" must be a UUID");
        spec.airPlayReceiver = AirPlayReceiver{id, field<std::string>(*it, "name", spec.name, where)};
    }
    if (object.contains("mute")) {
        spec.mute = MuteControl{field(object, "mute", false, where),
                                field(object, "muteSettable", true, where)};
    }
    return spec;
}

RunningApplication application(const json& object, std::size_t index) {
    const std::string where = "application " + std::to_string(index);
    if (!object.is_object()) throw WorldError(where + ": expected an object");
    RunningApplication app;
    app.processIdentifier = field<pid_t>(object, "pid", 0, where);
    if (app.processIdentifier < 1) throw WorldError(where + ": \"pid\" must be a positive number");
    if (object.contains("bundleID")) app.bundleIdentifier = field<std::string>(object, "bundleID", "", where);
    app.localizedName = field<std::string>(object, "name", app.bundleIdentifier.value_or(""), where);
    const auto policy = field<std::string>(object, "activationPolicy", "regular", where);
    if (policy == "regular") {
        app.activationPolicy = RunningApplication::ActivationPolicy::regular;
    } else if (policy == "accessory") {
        app.activationPolicy = RunningApplication::ActivationPolicy::accessory;
    } else if (policy == "prohibited") {
        app.activationPolicy = RunningApplication::ActivationPolicy::prohibited;
    } else {
        throw WorldError(where + ": unknown activation policy \"" + policy + "\"");
    }
    if (object.contains("bundlePath")) app.bundleURL = field<std::string>(object, "bundlePath", "", where);
    if (object.contains("icon")) app.icon = field<std::string>(object, "icon", "", where);
    return app;
}

Signal signal(const json& object, const std::string& where, const std::filesystem::path& folder) {
    if (!object.is_object()) throw WorldError(where + ": \"signal\" must be an object");
    const auto kind = field<std::string>(object, "kind", "silence", where);
    const auto level = field<float>(object, "level", 0.5F, where);
    if (kind == "silence") return Signal::silence();
    if (kind == "sine") return Signal::sine(field<double>(object, "frequency", 440, where), level);
    if (kind == "noise") return Signal::noise(level);
    if (kind == "file") {
        const auto path = field<std::string>(object, "path", "", where);
        if (path.empty()) throw WorldError(where + ": a file signal needs a \"path\"");
        try {
            return Signal::wavFile(folder / path);
        } catch (const SignalError& e) {
            throw WorldError(where + ": " + e.what());
        }
    }
    throw WorldError(where + ": unknown signal kind \"" + kind + "\"");
}

WorldProcess process(const json& object, std::size_t index, const std::filesystem::path& folder) {
    const std::string where = "process " + std::to_string(index);
    if (!object.is_object()) throw WorldError(where + ": expected an object");
    WorldProcess p;
    p.audio.pid = field<SInt32>(object, "pid", 0, where);
    if (p.audio.pid < 1) throw WorldError(where + ": \"pid\" must be a positive number");
    p.audio.bundleID = field<std::string>(object, "bundleID", "", where);
    p.audio.playing = field(object, "playing", false, where);
    if (object.contains("responsiblePID")) p.responsiblePID = field<pid_t>(object, "responsiblePID", 0, where);
    if (object.contains("signal")) p.audio.signal = signal(object["signal"], where, folder);
    return p;
}

const char* const kStandardWorld = R"json({
  "devices": [
    {"uid": "BuiltInSpeakerDevice", "name": "Built-in Speakers", "transport": "built-in",
     "output": [2], "volume": [0.5, 0.5], "mute": false, "latency": 24, "safetyOffset": 32,
     "bufferFrameSize": 512, "streamLatency": 0},
    {"uid": "usb-dac-0001", "name": "USB Audio DAC", "transport": "usb",
     "output": [2], "volume": 0.8, "mute": false, "latency": 12, "safetyOffset": 16,
     "bufferFrameSize": 256, "sampleRate": 96000},
    {"uid": "bt-headphones-0002", "name": "Bluetooth Headphones", "transport": "bluetooth",
     "output": [2], "input": [1], "volume": 0.6, "latency": 2048, "safetyOffset": 64,
     "sampleRate": 48000},
    {"uid": "hdmi-display-0003", "name": "HDMI Display", "transport": "hdmi",
     "output": [8], "volumeSettable": false, "volume": 1.0},
    {"uid": "5B1B6A0E-2C44-4D7A-9E55-31F0C2A8D6B7-1234-Audio", "name": "AirPlay", "transport": "airplay",
     "receiver": {"id": "0E6C3F52-7A1D-4C8B-9F20-5D4E3B2A1C0F", "name": "Living Room"},
     "output": [2], "volume": 0.7, "latency": 88200, "sampleRate": 44100},
    {"uid": "virtual-loop-0005", "name": "Virtual Loopback", "transport": "virtual",
     "output": [2], "input": [2]}
  ],
  "defaultOutput": "BuiltInSpeakerDevice",
  "defaultSystemOutput": "BuiltInSpeakerDevice",
  "applications": [
    {"bundleID": "com.example.music", "name": "Music Player", "pid": 501,
     "bundlePath": "/Applications/Music Player.app", "icon": "music"},
    {"bundleID": "com.example.browser", "name": "Browser", "pid": 601,
     "bundlePath": "/Applications/Browser.app", "icon": "browser"},
    {"bundleID": "com.example.meet", "name": "Video Call", "pid": 701,
     "bundlePath": "/Applications/Video Call.app", "icon": "video"}
  ],
  "processes": [
    {"pid": 501, "bundleID": "com.example.music", "playing": true,
     "signal": {"kind": "sine", "frequency": 440, "level": 0.5}},
    {"pid": 602, "bundleID": "com.example.browser.helper.renderer", "playing": true,
     "signal": {"kind": "noise", "level": 0.1}},
    {"pid": 603, "bundleID": "com.apple.WebKit.WebContent", "responsiblePID": 601, "playing": false},
    {"pid": 701, "bundleID": "com.example.meet", "playing": false}
  ]
})json";

}  // namespace

World World::parse(const std::string& text, const std::filesystem::path& folder) {
    // The parser itself keeps its own stack, but copying and comparing a
    // value recurse once per level.
    const auto shallow = [](int enclosing, json::parse_event_t event, const json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            static_cast<std::size_t>(enclosing) >= kMaxNestingDepth) {
            throw WorldError("lists and objects nested deeper than " + std::to_string(kMaxNestingDepth) +
                             " levels");
        }
        return true;
    };
    json root;
    try {
        root = json::parse(text, shallow);
    } catch (const json::parse_error& e) {
        throw WorldError(std::string("not valid JSON: ") + e.what());
    }
    if (!root.is_object()) throw WorldError("the world must be a JSON object");
    World world;
    if (const auto it = root.find("devices"); it != root.end()) {
        if (!it->is_array()) throw WorldError("\"devices\" must be a list");
        for (std::size_t i = 0; i < it->size(); ++i) world.devices.push_back(device((*it)[i], i));
    }
    for (std::size_t i = 0; i < world.devices.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (world.devices[i].uid == world.devices[j].uid) {
                throw WorldError("two devices have the UID \"" + world.devices[i].uid + "\"");
            }
        }
    }
    const auto defaultUID = [&](const char* key) -> std::optional<std::string> {
        const auto it = root.find(key);
        if (it == root.end()) return std::nullopt;
        if (!it->is_string()) throw WorldError(std::string("\"") + key + "\" must be a device UID");
        const auto uid = it->get<std::string>();
        const bool present = std::any_of(world.devices.begin(), world.devices.end(),
                                         [&](const DeviceSpec& d) { return d.uid == uid; });
        if (!present) throw WorldError(std::string("\"") + key + "\" names no device: \"" + uid + "\"");
        return uid;
    };
    const auto list = [&](const char* key) -> json {
        const auto it = root.find(key);
        if (it == root.end()) return json::array();
        if (!it->is_array()) throw WorldError(std::string("\"") + key + "\" must be a list");
        return *it;
    };
    const auto apps = list("applications");
    for (std::size_t i = 0; i < apps.size(); ++i) world.applications.push_back(application(apps[i], i));
    const auto procs = list("processes");
    for (std::size_t i = 0; i < procs.size(); ++i) world.processes.push_back(process(procs[i], i, folder));
    if (const auto it = root.find("recordTo"); it != root.end()) {
        if (!it->is_string()) throw WorldError("\"recordTo\" must be a folder");
        world.recordTo = folder / it->get<std::string>();
    }
    world.defaultOutput = defaultUID("defaultOutput");
    world.defaultSystemOutput = defaultUID("defaultSystemOutput");
    return world;
}

World World::load(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw WorldError("cannot read " + path);
    return parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                 std::filesystem::path(path).parent_path());
}

World World::standard() { return parse(kStandardWorld); }

std::shared_ptr<SimulatedAudioHardware> World::build() const {
    auto hardware = std::make_shared<SimulatedAudioHardware>();
    for (const auto& spec : devices) hardware->addDevice(spec);
    if (defaultOutput) hardware->setDefaultOutput(*hardware->deviceWithUID(*defaultOutput));
    if (defaultSystemOutput) {
        hardware->setDefaultSystemOutput(*hardware->deviceWithUID(*defaultSystemOutput));
    }
    for (const auto& p : processes) hardware->addProcess(p.audio);
    if (recordTo) hardware->recordTo(*recordTo);
    return hardware;
}

void World::populateSystem() const {
    auto& workspace = Workspace::shared();
    workspace.reset();
    for (const auto& app : applications) workspace.applicationLaunched(app);
    SimulatedSystem::reset();
    for (const auto& p : processes) {
        if (p.responsiblePID) SimulatedSystem::setResponsible(p.audio.pid, *p.responsiblePID);
    }
}

}  // namespace sim
