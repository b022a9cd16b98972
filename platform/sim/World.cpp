/*
 * Turns the JSON description of a simulated Mac into a World and builds the running parts from it.
 * World::parse reads the text with ParseWatch looking on, then walks the document through Node
 * values, which carry the path of each field so that a WorldError can name it. The helpers for
 * devices, applications, signals and processes check ranges and refuse unknown keys as they fill
 * their structs. load() and standard() both end in parse(). Afterwards build() makes new hardware,
 * while populateSystem() refills the workspace and process table shared by the whole program.
 */
#include "platform/sim/World.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/NestingDepth.h"
#include "platform/foundation/UUID.h"
#include "platform/sim/SimulatedSystem.h"

namespace sim {

namespace {

using nlohmann::json;

// Names match exactly, case included; device() refuses one that is not listed.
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

// How far a world may go: enough for any real device and process, and
// little enough that nothing built from it runs out of memory.
constexpr std::int64_t kMaxStreams = 16;
constexpr std::int64_t kMinChannels = 1;
constexpr std::int64_t kMaxChannels = 64;
// Limits passed to real() have to be whole numbers, since its message prints them cast to
// integers.
constexpr double kMinSampleRate = 8000;
constexpr double kMaxSampleRate = 384000;
constexpr std::int64_t kMinBufferFrames = 16;
constexpr std::int64_t kMaxBufferFrames = 8192;
constexpr std::int64_t kMaxLatencyFrames = 1'000'000;
constexpr double kMinFrequency = 1;
constexpr double kMaxFrequency = 20000;
constexpr std::int64_t kMaxPID = 4'194'304;  // the highest a Linux kernel hands out
// 16 MiB, or 16,777,216 bytes, which load() hands to the file reader as its limit.
constexpr std::size_t kMaxWorldFileBytes = std::size_t{16} << 20;

std::string where(const std::string& path) { return path.empty() ? "at the top level" : "in " + path; }

// In quotes and escaped as in JSON, so that a message stays on one line
// whatever the world's text holds.
std::string inQuotes(const std::string& text) { return json(text).dump(); }

// Names the kind of a value for the "found" half of a message. Numbers are what is left after the
// other kinds.
std::string found(const json& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_string()) return "a string";
    if (value.is_array()) return "a list";
    if (value.is_object()) return "an object";
    return "a number";
}

// A value of the world and the path that leads to it ("devices[2].output[0]"),
// so that every complaint names the field it is about.
struct Node {
    // A reference into the parsed document, so a Node must not outlive it; parse() keeps the
    // document in a local until it returns.
    const json& value;
    std::string path;

    // Gives messages such as "devices[2].uid: is empty". Being noreturn, it lets callers such as
    // required() end without a value and use what they checked without another branch.
    [[noreturn]] void fail(const std::string& what) const { throw WorldError(path + ": " + what); }

    void expect(bool ok, const char* what) const {
        if (!ok) fail(std::string("expected ") + what + ", found " + found(value));
    }

    // The index is not checked: callers first make sure that the value is a list and stay below
    // its size.
    Node operator[](std::size_t index) const { return {value[index], path + "[" + std::to_string(index) + "]"}; }

    // A key holding null counts as present and is refused later by its type check. Below
    // "devices[2]" the key "uid" gets the path "devices[2].uid"; at the top level it stands alone,
    // without a dot.
    std::optional<Node> member(const char* key) const {
        const auto it = value.find(key);
        if (it == value.end()) return std::nullopt;
        return Node{*it, path.empty() ? key : path + "." + key};
    }

    Node required(const char* key) const {
        if (auto node = member(key)) return *node;
        fail(inQuotes(key) + " is missing");
    }

    /// Refuses anything but an object holding only the given keys: a
    /// misspelt key would otherwise be ignored without a word.
    void onlyKeys(std::initializer_list<std::string_view> known) const {
        expect(value.is_object(), "an object");
        std::string unknown;
        std::size_t count = 0;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (std::find(known.begin(), known.end(), it.key()) != known.end()) continue;
            // Gathers the unknown keys into one message, so several misspellings show up at once:
            // unknown keys "foo", "nmae" in devices[0].
            unknown += (count++ == 0 ? "" : ", ") + inQuotes(it.key());
        }
        if (count > 0) throw WorldError((count == 1 ? "unknown key " : "unknown keys ") + unknown + " " + where(path));
    }
};

std::string stringOf(const Node& node) {
    node.expect(node.value.is_string(), "a string");
    return node.value.get<std::string>();
}

std::string nonEmptyText(const Node& node) {
    auto result = stringOf(node);
    if (result.empty()) node.fail("is empty");
    return result;
}

bool flag(const Node& node) {
    node.expect(node.value.is_boolean(), "true or false");
    return node.value.get<bool>();
}

// Accepts a whole number within min...max, both included. The library keeps a number as unsigned,
// signed or floating point, and each form needs its own range check before the cast. max must not
// be negative, because the unsigned branch converts it.
std::int64_t whole(const Node& node, std::int64_t min, std::int64_t max) {
    node.expect(node.value.is_number(), "a whole number");
    const auto outside = [&] {
        node.fail(node.value.dump() + " is outside " + std::to_string(min) + "..." + std::to_string(max));
    };
    if (node.value.is_number_unsigned()) {
        const auto value = node.value.get<std::uint64_t>();
        // Compared as unsigned first: a value above the signed range would turn negative in the
        // cast and be judged wrongly.
        if (value > static_cast<std::uint64_t>(max) || static_cast<std::int64_t>(value) < min) outside();
        return static_cast<std::int64_t>(value);
    }
    // Negative integers from the text arrive here, as the parser stores the others as unsigned.
    if (node.value.is_number_integer()) {
        const auto value = node.value.get<std::int64_t>();
        if (value < min || value > max) outside();
        return value;
    }
    const auto value = node.value.get<double>();
    // The range is checked before the cast, since converting a double that does not fit is
    // undefined. Written as a negation, so NaN fails too. 512.0 passes as 512, whereas 512.5 gets
    // through here and is refused on the next line.
    if (!(value >= static_cast<double>(min) && value <= static_cast<double>(max))) outside();
    if (value != std::floor(value)) node.fail(node.value.dump() + " is not a whole number");
    return static_cast<std::int64_t>(value);
}

double real(const Node& node, double min, double max) {
    node.expect(node.value.is_number(), "a number");
    const auto value = node.value.get<double>();
    if (!(value >= min && value <= max)) {
        // The bounds are whole numbers.
        node.fail(node.value.dump() + " is outside " + std::to_string(static_cast<std::int64_t>(min)) + "..." +
                  std::to_string(static_cast<std::int64_t>(max)));
    }
    return value;
}

// The upper bound fits in 32 bits, so the narrowing loses nothing; zero and negative ids are
// refused.
pid_t pid(const Node& node) { return static_cast<pid_t>(whole(node, 1, kMaxPID)); }

UInt32 frames(const Node& node, std::int64_t min, std::int64_t max) {
    return static_cast<UInt32>(whole(node, min, max));
}

// A bare number is short for one stream: 2 gives {2}, [2, 2] gives two stereo streams, and an
// empty list gives none.
std::vector<UInt32> streams(const Node& node) {
    const auto channels = [](const Node& count) { return frames(count, kMinChannels, kMaxChannels); };
    if (node.value.is_number()) return {channels(node)};
    node.expect(node.value.is_array(), "a channel count or a list of them");
    // The length is checked before the elements are read, so an overlong list is reported as such.
    if (node.value.size() > static_cast<std::size_t>(kMaxStreams)) {
        node.fail(std::to_string(node.value.size()) + " streams, more than " + std::to_string(kMaxStreams));
    }
    std::vector<UInt32> result;
    for (std::size_t i = 0; i < node.value.size(); ++i) result.push_back(channels(node[i]));
    return result;
}

// Keys that are absent leave the defaults of DeviceSpec in place. The order matters in places:
// name and transport are read before the receiver, which falls back on the one and checks the
// other, and the output streams before the volume list, which is measured against their channels.
DeviceSpec device(const Node& node) {
    node.onlyKeys({"uid", "name", "transport", "output", "input", "hidden", "alive", "canBeDefaultOutput",
                   "sampleRate", "latency", "safetyOffset", "bufferFrameSize", "streamLatency", "volume",
                   "volumeSettable", "mute", "muteSettable", "receiver"});
    DeviceSpec spec;
    spec.uid = nonEmptyText(node.required("uid"));
    spec.name = spec.uid;
    if (const auto n = node.member("name")) spec.name = stringOf(*n);
    if (const auto n = node.member("transport")) {
        const auto transport = stringOf(*n);
        const auto known = transports().find(transport);
        if (known == transports().end()) n->fail("unknown transport " + inQuotes(transport));
        spec.transport = known->second;
    }
    if (const auto n = node.member("output")) spec.outputStreams = streams(*n);
    if (const auto n = node.member("input")) spec.inputStreams = streams(*n);
    if (const auto n = node.member("alive")) spec.alive = flag(*n);
    if (const auto n = node.member("hidden")) spec.hidden = flag(*n);
    if (const auto n = node.member("canBeDefaultOutput")) spec.canBeDefaultOutput = flag(*n);
    if (const auto n = node.member("sampleRate")) spec.sampleRate = real(*n, kMinSampleRate, kMaxSampleRate);
    if (const auto n = node.member("latency")) spec.latency = frames(*n, 0, kMaxLatencyFrames);
    if (const auto n = node.member("safetyOffset")) spec.safetyOffset = frames(*n, 0, kMaxLatencyFrames);
    if (const auto n = node.member("bufferFrameSize")) {
        spec.bufferFrameSize = frames(*n, kMinBufferFrames, kMaxBufferFrames);
    }
    if (const auto n = node.member("streamLatency")) spec.streamLatency = frames(*n, 0, kMaxLatencyFrames);

    const auto volume = node.member("volume");
    bool volumeSettable = true;
    if (const auto n = node.member("volumeSettable")) {
        // Refused because there would be no control for the setting to apply to.
        if (!volume) n->fail("given without \"volume\"");
        volumeSettable = flag(*n);
    }
    if (volume && volume->value.is_number()) {
        // A single number makes one control on the main element, for the device as a whole,
        // instead of one for each channel.
        spec.volumes[kAudioObjectPropertyElementMain] = {static_cast<Float32>(real(*volume, 0, 1)), volumeSettable};
    } else if (volume) {
        volume->expect(volume->value.is_array(), "a number or a list of numbers");
        std::size_t channels = 0;
        // Channels are counted across all output streams: with "output": [2, 2] a volume list may
        // hold up to four values. A shorter list leaves the remaining channels without a control.
        for (const auto count : spec.outputStreams) channels += count;
        if (volume->value.size() > channels) {
            volume->fail(std::to_string(volume->value.size()) +
                         (volume->value.size() == 1 ? " control for " : " controls for ") +
                         std::to_string(channels) + (channels == 1 ? " output channel" : " output channels"));
        }
        for (std::size_t i = 0; i < volume->value.size(); ++i) {
            // Channel elements start at 1, because 0 is the main element. The list [0.5, 0.4] sets
            // element 1 to 0.5 and element 2 to 0.4.
            spec.volumes[static_cast<UInt32>(i + 1)] = {static_cast<Float32>(real((*volume)[i], 0, 1)),
                                                        volumeSettable};
        }
    }

    if (const auto n = node.member("receiver")) {
        n->onlyKeys({"id", "name"});
        // Depends on the transport read above; a device that names none is judged by the default
        // in DeviceSpec.
        if (spec.transport != kAudioDeviceTransportTypeAirPlay) n->fail("only an AirPlay device has a receiver");
        const auto idNode = n->required("id");
        const auto id = stringOf(idNode);
        if (!UUID::isValid(id)) idNode.fail(inQuotes(id) + " is not a UUID");
        const auto name = n->member("name");
        // Without a name of its own the receiver takes the device's, which in turn may be the UID.
        spec.airPlayReceiver = AirPlayReceiver{id, name ? stringOf(*name) : spec.name};
    }

    const auto mute = node.member("mute");
    const auto muteSettable = node.member("muteSettable");
    if (muteSettable && !mute) muteSettable->fail("given without \"mute\"");
    // A mute control can be set unless the world says otherwise; without "mute" the device has no
    // such control.
    if (mute) spec.mute = MuteControl{flag(*mute), muteSettable ? flag(*muteSettable) : true};
    return spec;
}

// Only the pid is required. The name falls back on the bundle ID, and to an empty text when that
// is absent too.
RunningApplication application(const Node& node) {
    node.onlyKeys({"bundleID", "name", "pid", "activationPolicy", "bundlePath", "icon"});
    RunningApplication app;
    app.processIdentifier = pid(node.required("pid"));
    if (const auto n = node.member("bundleID")) app.bundleIdentifier = nonEmptyText(*n);
    app.localizedName = app.bundleIdentifier.value_or("");
    if (const auto n = node.member("name")) app.localizedName = stringOf(*n);
    if (const auto n = node.member("activationPolicy")) {
        const auto policy = stringOf(*n);
        if (policy == "regular") {
            app.activationPolicy = RunningApplication::ActivationPolicy::regular;
        } else if (policy == "accessory") {
            app.activationPolicy = RunningApplication::ActivationPolicy::accessory;
        } else if (policy == "prohibited") {
            app.activationPolicy = RunningApplication::ActivationPolicy::prohibited;
        } else {
            n->fail("unknown activation policy " + inQuotes(policy));
        }
    }
    if (const auto n = node.member("bundlePath")) app.bundleURL = nonEmptyText(*n);
    if (const auto n = node.member("icon")) app.icon = nonEmptyText(*n);
    return app;
}

// Unlike a running application, an installed one needs both its bundle ID and its path; only the
// icon may be left out.
InstalledApplication installedApplication(const Node& node) {
    node.onlyKeys({"bundleID", "bundlePath", "icon"});
    InstalledApplication app{nonEmptyText(node.required("bundleID")), nonEmptyText(node.required("bundlePath")), {}};
    if (const auto n = node.member("icon")) app.icon = nonEmptyText(*n);
    return app;
}

// A missing kind means silence, so {"frequency": 440} alone is refused with "a silence signal has
// no frequency". Relative sound file paths start at folder, while an absolute path replaces it.
Signal signal(const Node& node, const std::filesystem::path& folder) {
    node.onlyKeys({"kind", "frequency", "level", "path"});
    const auto kindNode = node.member("kind");
    const auto kind = kindNode ? stringOf(*kindNode) : std::string("silence");
    // Keys of the other kinds would be ignored without a word.
    const auto accepts = [&](std::initializer_list<std::string_view> own) {
        // Looks for the three optional keys in turn and refuses the first one present that is not
        // in the kind's own list. "kind" itself is not among them.
        for (const char* key : {"frequency", "level", "path"}) {
            const auto n = node.member(key);
            if (n && std::find(own.begin(), own.end(), key) == own.end()) {
                n->fail("a " + kind + " signal has no " + key);
            }
        }
    };
    const auto level = [&] {
        const auto n = node.member("level");
        return n ? static_cast<float>(real(*n, 0, 1)) : 0.5F;
    };
    if (kind == "silence") {
        accepts({});
        return Signal::silence();
    }
    if (kind == "sine") {
        accepts({"frequency", "level"});
        const auto n = node.member("frequency");
        return Signal::sine(n ? real(*n, kMinFrequency, kMaxFrequency) : 440, level());
    }
    if (kind == "noise") {
        accepts({"level"});
        return Signal::noise(level());
    }
    if (kind == "file") {
        accepts({"path"});
        const auto path = node.required("path");
        try {
            // Failures while making the signal are caught here and reported against the "path"
            // field, running out of memory included, so they reach the caller as a WorldError.
            return Signal::soundFile(folder / nonEmptyText(path));
        } catch (const SignalError& e) {
            path.fail(e.what());
        } catch (const std::bad_alloc&) {
            path.fail((folder / nonEmptyText(path)).string() + ": there is not enough memory to hold its sound");
        }
    }
    // kindNode holds a value here: without the key the kind was "silence", which has returned
    // already.
    kindNode->fail("unknown signal kind " + inQuotes(kind));
}

// The responsible process need not be listed in the world; only naming the process itself is
// refused. The signal is read last and may open a sound file.
WorldProcess process(const Node& node, const std::filesystem::path& folder) {
    node.onlyKeys({"pid", "bundleID", "responsiblePID", "playing", "signal"});
    WorldProcess p;
    p.audio.pid = pid(node.required("pid"));
    if (const auto n = node.member("bundleID")) p.audio.bundleID = nonEmptyText(*n);
    if (const auto n = node.member("playing")) p.audio.playing = flag(*n);
    if (const auto n = node.member("responsiblePID")) {
        p.responsiblePID = pid(*n);
        if (*p.responsiblePID == p.audio.pid) n->fail(std::to_string(p.audio.pid) + " is the process itself");
    }
    if (const auto n = node.member("signal")) p.audio.signal = signal(*n, folder);
    return p;
}

// Follows the parser through the text. It refuses lists and objects nested
// deeper than kMaxNestingDepth before they are built (the parser keeps its
// own stack, but copying and comparing a value recurse once per level), and
// a key given twice in one object, which the parser would settle silently by
// keeping the last.
class ParseWatch {
public:
    // Called by the parser for each event. It refuses by throwing and otherwise returns true,
    // because false would make the parser discard the value.
    bool operator()(int enclosing, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // The outermost value has 0 enclosing levels, so exactly kMaxNestingDepth levels
                // pass and the next one is refused before it is pushed.
                if (static_cast<std::size_t>(enclosing) >= kMaxNestingDepth) {
                    throw WorldError("lists and objects nested deeper than " + std::to_string(kMaxNestingDepth) +
                                     " levels");
                }
                levels_.push_back({event == json::parse_event_t::object_start, {}, 0, {}});
                break;
            case json::parse_event_t::key: {
                auto& level = levels_.back();
                level.key = parsed.get<std::string>();
                // Each object has its own set, so one key may recur in different objects but not
                // within one.
                if (!level.keys.insert(level.key).second) {
                    throw WorldError("key " + inQuotes(level.key) + " given twice " + where(innermostPath()));
                }
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                // The closed level goes first, so that next() counts the finished list or object
                // as one element of the list around it.
                levels_.pop_back();
                next();
                break;
            case json::parse_event_t::value:
                next();
                break;
        }
        return true;
    }

private:
    struct Level {
        bool object;
        std::string key;    // in an object: the key being read
        std::size_t index;  // in a list: the element being read
        std::set<std::string> keys;
    };

    void next() {
        // Only lists count. A lone value at the top level has no level at all, hence the check for
        // empty.
        if (!levels_.empty() && !levels_.back().object) ++levels_.back().index;
    }

    // Leaves out the last level, which is the object whose key was just read. For a key repeated
    // in the third device the levels are the top object at "devices", the list at index 2 and the
    // device, giving "devices[2]".
    std::string innermostPath() const {
        std::string path;
        for (std::size_t i = 0; i + 1 < levels_.size(); ++i) {
            if (!levels_[i].object) {
                path += "[" + std::to_string(levels_[i].index) + "]";
            } else {
                const auto& key = levels_[i].key;
                // Keys with other characters, such as a space or a dot, are quoted in brackets so
                // that the path stays unambiguous. The unsigned char matters because isalnum is
                // undefined for negative values.
                const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
                    return std::isalnum(c) || c == '_';
                });
                path += plain ? (path.empty() ? "" : ".") + key : "[" + inQuotes(key) + "]";
            }
        }
        return path;
    }

    std::vector<Level> levels_;
};

// Passes through the same checks as a world file, so an edit that breaks a rule makes standard()
// throw. Process 602 names no responsible process and therefore answers for itself, while 603
// belongs to the browser, 601.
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

// Sections are read in a fixed order, whatever their order in the text, and the defaults come last
// because they are looked up among the devices. folder is the starting point for relative paths to
// sounds, recordings and the state file.
World World::parse(const std::string& text, const std::filesystem::path& folder) {
    json document;
    try {
        document = json::parse(text, ParseWatch{});
    } catch (const json::exception& e) {
        // The library's messages start with its own tag, "[json.exception.parse_error.101] ".
        const std::string message = e.what();
        const auto tag = message.find("] ");
        throw WorldError("not valid JSON: " + (tag == std::string::npos ? message : message.substr(tag + 2)));
    }
    if (!document.is_object()) throw WorldError("the world must be a JSON object, found " + found(document));
    const Node root{document, ""};
    root.onlyKeys({"devices", "defaultOutput", "defaultSystemOutput", "recordTo", "audioState", "applications",
                   "installed", "processes"});
    // A section that is absent gives nullopt and leaves its part of the world empty; one that is
    // present must be a list.
    const auto list = [&](const char* key) -> std::optional<Node> {
        auto node = root.member(key);
        if (node) node->expect(node->value.is_array(), "a list");
        return node;
    };
    // A value seen before is refused naming both places.
    const auto unique = [](auto& seen, const auto& value, const Node& element, const char* key) {
        // emplace leaves an existing entry alone, so on a duplicate first still holds the earlier
        // path, as in: devices[3].uid: "usb" is already the uid of devices[1].
        const auto [first, added] = seen.emplace(value, element.path);
        if (!added) {
            // Cannot fail for a missing key, as the element's own reader has already required it.
            const auto field = element.required(key);
            field.fail(field.value.dump() + " is already the " + key + " of " + first->second);
        }
    };

    World world;
    if (const auto devices = list("devices")) {
        std::map<std::string, std::string> uids;
        for (std::size_t i = 0; i < devices->value.size(); ++i) {
            const auto node = (*devices)[i];
            world.devices.push_back(device(node));
            unique(uids, world.devices.back().uid, node, "uid");
        }
    }
    if (const auto applications = list("applications")) {
        std::map<pid_t, std::string> pids;
        for (std::size_t i = 0; i < applications->value.size(); ++i) {
            const auto node = (*applications)[i];
            world.applications.push_back(application(node));
            unique(pids, world.applications.back().processIdentifier, node, "pid");
        }
    }
    if (const auto installed = list("installed")) {
        for (std::size_t i = 0; i < installed->value.size(); ++i) world.installed.push_back(installedApplication((*installed)[i]));
    }
    if (const auto processes = list("processes")) {
        // Separate from the applications' map: an application and an audio process may share a
        // pid, as 501 does in the standard world, but no two processes may.
        std::map<pid_t, std::string> pids;
        for (std::size_t i = 0; i < processes->value.size(); ++i) {
            const auto node = (*processes)[i];
            world.processes.push_back(process(node, folder));
            unique(pids, world.processes.back().audio.pid, node, "pid");
        }
    }
    if (const auto n = root.member("recordTo")) {
        world.recordTo = folder / nonEmptyText(*n);
        try {
            // The result is thrown away; the call serves to report an unusable target against its
            // field now and not when the hardware is built.
            RecordingTarget::parse(*world.recordTo);
        } catch (const RecordingError& e) {
            n->fail(e.what());
        }
    }
    // An empty object still switches the state file on, with the standard path and the default for
    // fresh. Without the key audioState stays empty, and build() attaches no file unless the
    // caller fills it in.
    if (const auto n = root.member("audioState")) {
        n->onlyKeys({"path", "fresh"});
        AudioStateOptions options;
        if (const auto path = n->member("path")) {
            options.path = folder / nonEmptyText(*path);
            std::error_code error;
            // The error_code overload returns false for a path that does not exist, so a state
            // file yet to be created is accepted.
            if (std::filesystem::is_directory(*options.path, error)) path->fail(options.path->string() + " is a folder");
        }
        if (const auto fresh = n->member("fresh")) options.fresh = flag(*fresh);
        world.audioState = std::move(options);
    }
    const auto defaultDevice = [&](const char* key) -> std::optional<std::string> {
        const auto n = root.member(key);
        if (!n) return std::nullopt;
        const auto uid = stringOf(*n);
        // Searches world.devices, so it must run after they are read. The iterator is used only
        // after the check for end(), as fail() does not return.
        const auto it = std::find_if(world.devices.begin(), world.devices.end(),
                                     [&](const DeviceSpec& d) { return d.uid == uid; });
        if (it == world.devices.end()) n->fail(inQuotes(uid) + " names no device");
        if (it->outputStreams.empty()) n->fail(inQuotes(uid) + " has no output streams");
        if (!it->canBeDefaultOutput) n->fail(inQuotes(uid) + " cannot be a default output (\"canBeDefaultOutput\")");
        return uid;
    };
    world.defaultOutput = defaultDevice("defaultOutput");
    world.defaultSystemOutput = defaultDevice("defaultSystemOutput");
    return world;
}

World World::load(const std::string& path) {
    try {
        // Relative paths inside the world start at the file's own folder: "worlds/a.json" gives
        // "worlds". A bare "a.json" gives an empty folder, which leaves them relative to the
        // working directory.
        return parse(FileContents::read(path, kMaxWorldFileBytes), std::filesystem::path(path).parent_path());
    } catch (const FileContents::Error& e) {
        throw WorldError(e.what());
    }
}

World World::standard() { return parse(kStandardWorld); }

// The order counts. Devices must exist before a default can name them, and the state file is
// attached after the defaults are set, so that stored defaults replace the world's, or, with
// fresh, the world's are what gets written to it.
std::shared_ptr<SimulatedAudioHardware> World::build() const {
    auto hardware = std::make_shared<SimulatedAudioHardware>();
    for (const auto& spec : devices) hardware->addDevice(spec);
    // deviceWithUID is dereferenced unchecked. parse() has made sure that the UID names a device;
    // a World filled in by hand has to do the same.
    if (defaultOutput) hardware->setDefaultOutput(*hardware->deviceWithUID(*defaultOutput));
    if (defaultSystemOutput) {
        hardware->setDefaultSystemOutput(*hardware->deviceWithUID(*defaultSystemOutput));
    }
    for (const auto& p : processes) hardware->addProcess(p.audio);
    if (audioState) hardware->keepStateIn(audioState->file(), audioState->fresh);
    if (recordTo) hardware->recordTo(*recordTo);
    return hardware;
}

// The argument of value_or is evaluated even when a path is given, so standardPath() runs either
// way.
std::filesystem::path AudioStateOptions::file() const { return path.value_or(AudioSystemStateFile::standardPath()); }

// Replaces what an earlier world left in the shared workspace and process table, and clears the
// table's count of questions. Installed applications are entered before the running ones are
// launched.
void World::populateSystem() const {
    auto& workspace = Workspace::shared();
    workspace.reset();
    for (const auto& app : installed) workspace.applicationInstalled(app);
    for (const auto& app : applications) workspace.applicationLaunched(app);
    SimulatedSystem::reset();
    for (const auto& p : processes) {
        // Others need no entry, since the lookup answers with the process itself when it finds
        // none.
        if (p.responsiblePID) SimulatedSystem::setResponsible(p.audio.pid, *p.responsiblePID);
    }
}

}  // namespace sim
