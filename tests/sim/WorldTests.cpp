/*
 * Turns JSON descriptions into a simulated audio system and checks what comes out. A text or a
 * file path goes into sim::World, which either throws sim::WorldError with an exact message or
 * yields a world; a SimulatedMac built from that world then answers Core Audio property calls,
 * made directly or through HAL. The hardware object is a second view of the same devices, used to
 * find IDs by UID, change state and read what was played. The tests drive time themselves:
 * listener blocks run during runUntilIdle, and played samples are read after runCycles.
 * Application lookups go through Workspace::shared() instead, whose contents come from a world's
 * populateSystem.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Workspace.h"

#include <filesystem>
#include <fstream>

#include "VantrelAudio/HAL.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/sim/World.h"
#include "tests/support/SimulatedMac.h"
#include "tests/support/TemporaryHome.h"

// Reads the standard world back through the HAL and compares it with a fixed table. Other tests
// here look up its devices by the same UIDs, so renaming or removing one breaks them as well.
TEST(World, StandardWorldHasOneDeviceOfEachKindAndTheSpeakersPlay) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    // The rows are in the order in which the system object lists its devices, because the loop
    // below pairs the two by index. A device added to the standard world or moved within it needs
    // the same change here.
    const std::vector<std::pair<const char*, UInt32>> expected{
        {"BuiltInSpeakerDevice", kAudioDeviceTransportTypeBuiltIn},
        {"usb-dac-0001", kAudioDeviceTransportTypeUSB},
        {"bt-headphones-0002", kAudioDeviceTransportTypeBluetooth},
        {"hdmi-display-0003", kAudioDeviceTransportTypeHDMI},
        {"5B1B6A0E-2C44-4D7A-9E55-31F0C2A8D6B7-1234-Audio", kAudioDeviceTransportTypeAirPlay},
        {"virtual-loop-0005", kAudioDeviceTransportTypeVirtual},
    };
    const auto ids = HAL::array<AudioObjectID>(
        kAudioObjectSystemObject, HAL::address(kAudioHardwarePropertyDevices), 0);
    // Must be an ASSERT: the loop indexes expected with positions from ids, so a longer device
    // list would read past the end of the table.
    ASSERT_EQ(ids.size(), expected.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(HAL::string(ids[i], HAL::address(kAudioDevicePropertyDeviceUID)), expected[i].first);
        EXPECT_EQ(HAL::scalar<UInt32>(ids[i], HAL::address(kAudioDevicePropertyTransportType)),
                  expected[i].second)
            << expected[i].first;
    }
    // The HAL reports the default output as an object ID, not a UID, so the expected side is
    // looked up from the UID as well.
    EXPECT_EQ(HAL::scalar<UInt32>(kAudioObjectSystemObject,
                                  HAL::address(kAudioHardwarePropertyDefaultOutputDevice)),
              hw.deviceWithUID("BuiltInSpeakerDevice"));
    EXPECT_EQ(HAL::channelCount(*hw.deviceWithUID("hdmi-display-0003"), kAudioObjectPropertyScopeOutput), 8);
}

// Uses one device with uneven settings, so that a mixed-up stream, channel or scope shows as a
// wrong number.
TEST(World, DescribesVolumeControlsAndStreams) {
    SimulatedMac mac(sim::World::parse(R"({"devices": [
        {"uid": "a", "name": "A", "transport": "usb", "output": [2, 4], "input": 1,
         "volume": [0.25, 0.75], "volumeSettable": false, "mute": true}]})"));
    const auto id = *mac.hardware().deviceWithUID("a");
    // Channels are summed over the streams of one scope: output [2, 4] gives 2 + 4 = 6, while the
    // plain number 1 for input means a single stream of one channel.
    EXPECT_EQ(HAL::channelCount(id, kAudioObjectPropertyScopeOutput), 6);
    EXPECT_EQ(HAL::channelCount(id, kAudioObjectPropertyScopeInput), 1);
    // A list of volumes makes controls per channel, counted from element 1: 0.25 belongs to
    // element 1 and 0.75 to element 2. Element 0 gets no control from a list, hence the false
    // result below.
    EXPECT_EQ(mac.hardware().volumeOf(id, 2), 0.75F);
    EXPECT_FALSE(mac.hardware().volumeOf(id, 0));
    // Starts as 1 so that the 0 expected afterwards can only come from the call writing it, not
    // from the initial value.
    Boolean settable = 1;
    const auto element1 = HAL::address(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1);
    // The 0 here is the call's status, meaning success. Whether the volume can be set comes back
    // through settable, so a control that is read-only still answers the question without an
    // error.
    EXPECT_EQ(AudioObjectIsPropertySettable(id, &element1, &settable), 0);
    EXPECT_EQ(settable, 0);
    EXPECT_EQ(HAL::scalar<UInt32>(id, HAL::address(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput)), 1u);
}

// The devices are tried in list order and four of them are there to test the choice: "microphone"
// has no output streams, "hidden" is hidden, "fixed" rules itself out with canBeDefaultOutput, and
// "later" qualifies but comes after "out". "out" gives no "output" key and is still chosen, so
// leaving the key out must not mean having no output.
TEST(World, WithoutDefaultOutputsTheFirstDeviceThatCanBeOneIsBoth) {
    SimulatedMac mac(sim::World::parse(R"({"devices": [
        {"uid": "microphone", "output": [], "input": 1}, {"uid": "hidden", "hidden": true},
        {"uid": "fixed", "canBeDefaultOutput": false}, {"uid": "out"}, {"uid": "later"}]})"));
    const auto out = mac.hardware().deviceWithUID("out");
    // The two defaults are separate properties and a world can name them separately, so the
    // fallback has to fill both.
    for (const auto selector :
         {kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDefaultSystemOutputDevice}) {
        EXPECT_EQ(HAL::scalar<UInt32>(kAudioObjectSystemObject, HAL::address(selector)), out);
    }
}

namespace {

// The error a world gives, or "" when it loads.
template <class F>
std::string worldError(F&& load) {
    // Runs the callable and turns its outcome into a string, so that a table of cases can compare
    // results with a single EXPECT_EQ and carry on after a mismatch.
    try {
        load();
        // The rows in both tables that use this expect a non-empty text, so a description that is
        // accepted by mistake fails the comparison.
        return "";
    } catch (const sim::WorldError& e) {
        return e.what();
    } catch (const std::exception& e) {
        // The prefix keeps an exception of another type from passing, even if its text equals the
        // expected one: a raw parser or filesystem error must reach the caller wrapped as a
        // WorldError.
        return std::string("not a WorldError: ") + e.what();
    }
}

}  // namespace

// Each row is parsed on its own and the whole message has to match. For a bad value the message
// starts with the field's path, counting list entries from 0: "output": [2, "2"] in the first
// device gives "devices[0].output[1]: expected a whole number, found a string". For a duplicate or
// unknown key it names the key first and the place after it.
TEST(World, RejectsBadDescriptionsNamingTheFieldAndTheFault) {
    TemporaryHome home;
    // Serves as the base folder for relative paths in the descriptions: a signal path of "songs"
    // is reported as folder / "songs". The expected texts are built from the same value, because
    // the temporary location is not known in advance.
    const auto folder = home.root();
    // Stands in where a file is wanted, for a signal's path and for audioState.path.
    std::filesystem::create_directory(folder / "songs");
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before a case reads it. The file serves both as a signal that is not
    // sound and as a recording folder that is not a folder.
    std::ofstream(folder / "notes.txt") << "not a recording";
    // Wraps the given fields in a one-device world, so latency -1 becomes {"devices": [{"uid":
    // "x", "latency": -1}]}. The fields must not be empty, or the comma after the uid would make
    // the JSON itself invalid and hide the fault under test.
    const auto device = [](const std::string& fields) { return R"({"devices": [{"uid": "x", )" + fields + "}]}"; };
    // The pid is fixed at 602, and the "responsible for itself" case relies on that number when it
    // sets responsiblePID to 602.
    const auto process = [](const std::string& fields) { return R"({"processes": [{"pid": 602, )" + fields + "}]}"; };
    // Nests twice: the fields go into a signal object, which goes into the process above. A signal
    // given without "kind" counts as silence, which is why the row with only a level expects "a
    // silence signal has no level".
    const auto signal = [&](const std::string& fields) { return process(R"("signal": {)" + fields + "}"); };
    struct Case {
        const char* name;
        // Owns its text, because many rows build it at run time with the helpers above.
        std::string json;
        // The complete message, not a fragment, so a change of wording in the parser has to be
        // made here too.
        std::string error;
    };
    // Where a limit is tested, several rows sit right beside it: 0 and 65 channels for 1...64,
    // buffers of 15 and 8193 for 16...8192, pids 0 and 4194305 for 1...4194304. The row "key twice
    // under an odd key" holds two faults, as its outer key is unknown too, and expects the
    // duplicate, so duplicates must be reported ahead of unknown keys. In raw strings \n stays a
    // backslash and an n: the JSON carries an escape, and the message must show it escaped as
    // well, keeping it on one line.
    const std::vector<Case> cases{
        // The text and its shape.
        {"not JSON", "{",
         "not valid JSON: parse error at line 1, column 2: syntax error while parsing object key - unexpected end "
         "of input; expected string literal"},
        {"number beyond a double", device(R"("sampleRate": 1e400)"),
         "not valid JSON: number overflow parsing '1e400'"},
        {"a list", "[]", "the world must be a JSON object, found a list"},
        {"key twice at the top", R"({"devices": [], "devices": []})", R"(key "devices" given twice at the top level)"},
        {"key twice in a device", R"({"devices": [{"uid": "a"}, {"uid": "b", "uid": "c"}]})",
         R"(key "uid" given twice in devices[1])"},
        {"key twice in a signal", R"({"processes": [{"pid": 1}, {"pid": 2, "signal": {"level": 1, "level": 0}}]})",
         R"(key "level" given twice in processes[1].signal)"},

        {"key twice under an odd key", R"({"devices": [], "a\nb": {"x": 1, "x": 2}})",
         R"(key "x" given twice in ["a\nb"])"},

        // Unknown keys.
        {"misspelt top-level key", R"({"devics": []})", R"(unknown key "devics" at the top level)"},
        {"unknown device keys", device(R"("nmae": "X", "rate": 1)"), R"(unknown keys "nmae", "rate" in devices[0])"},
        {"unknown receiver key", device(R"("transport": "airplay", "receiver": {"label": "x"})"),
         R"(unknown key "label" in devices[0].receiver)"},
        {"unknown application key", R"({"applications": [{"pid": 1, "bundle": "a"}]})",
         R"(unknown key "bundle" in applications[0])"},
        {"unknown process key", process(R"("parent": 1)"), R"(unknown key "parent" in processes[0])"},
        {"unknown key with a line break", R"({"dev\nices": []})", R"(unknown key "dev\nices" at the top level)"},
        {"unknown signal key", signal(R"("kind": "sine", "freq": 1)"), R"(unknown key "freq" in processes[0].signal)"},

        // Types.
        {"devices an object", R"({"devices": {}})", "devices: expected a list, found an object"},
        {"device a number", R"({"devices": [3]})", "devices[0]: expected an object, found a number"},
        {"uid a number", R"({"devices": [{"uid": 7}]})", "devices[0].uid: expected a string, found a number"},
        {"name a list", device(R"("name": [])"), "devices[0].name: expected a string, found a list"},
        {"channel count a string", device(R"("output": [2, "2"])"),
         "devices[0].output[1]: expected a whole number, found a string"},
        {"streams an object", device(R"("input": {})"),
         "devices[0].input: expected a channel count or a list of them, found an object"},
        {"hidden a string", device(R"("hidden": "yes")"), "devices[0].hidden: expected true or false, found a string"},
        {"sample rate a string", device(R"("sampleRate": "fast")"),
         "devices[0].sampleRate: expected a number, found a string"},
        {"latency true", device(R"("latency": true)"), "devices[0].latency: expected a whole number, found true"},
        {"volume a string", device(R"("volume": "loud")"),
         "devices[0].volume: expected a number or a list of numbers, found a string"},
        {"playing null", process(R"("playing": null)"), "processes[0].playing: expected true or false, found null"},
        {"signal a string", process(R"("signal": "sine")"), "processes[0].signal: expected an object, found a string"},
        {"default output a number", R"({"defaultOutput": 5})", "defaultOutput: expected a string, found a number"},
        {"applications an object", R"({"applications": {}})", "applications: expected a list, found an object"},
        {"recordTo a number", R"({"recordTo": 3})", "recordTo: expected a string, found a number"},

        // Missing and empty values.
        {"device without uid", R"({"devices": [{"name": "x"}]})", R"(devices[0]: "uid" is missing)"},
        {"empty uid", R"({"devices": [{"uid": ""}]})", "devices[0].uid: is empty"},
        {"application without pid", R"({"applications": [{"bundleID": "a"}]})",
         R"(applications[0]: "pid" is missing)"},
        {"empty bundle ID", process(R"("bundleID": "")"), "processes[0].bundleID: is empty"},
        {"empty recordTo", R"({"recordTo": ""})", "recordTo: is empty"},

        // Channels and streams.
        {"four billion channels", device(R"("output": [4000000000])"),
         "devices[0].output[0]: 4000000000 is outside 1...64"},
        {"no channels", device(R"("output": [0])"), "devices[0].output[0]: 0 is outside 1...64"},
        {"negative channels", device(R"("input": [-2])"), "devices[0].input[0]: -2 is outside 1...64"},
        {"65 channels", device(R"("input": 65)"), "devices[0].input: 65 is outside 1...64"},
        {"half a channel", device(R"("output": 2.5)"), "devices[0].output: 2.5 is not a whole number"},
        {"17 streams", device(R"("output": [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1])"),
         "devices[0].output: 17 streams, more than 16"},

        // Rates, buffers and latencies.
        {"no sample rate", device(R"("sampleRate": 0)"), "devices[0].sampleRate: 0 is outside 8000...384000"},
        {"negative sample rate", device(R"("sampleRate": -48000)"),
         "devices[0].sampleRate: -48000 is outside 8000...384000"},
        {"huge sample rate", device(R"("sampleRate": 1e300)"),
         "devices[0].sampleRate: 1e+300 is outside 8000...384000"},
        {"sample rate just above", device(R"("sampleRate": 384000.5)"),
         "devices[0].sampleRate: 384000.5 is outside 8000...384000"},
        {"tiny buffer", device(R"("bufferFrameSize": 15)"), "devices[0].bufferFrameSize: 15 is outside 16...8192"},
        {"huge buffer", device(R"("bufferFrameSize": 8193)"), "devices[0].bufferFrameSize: 8193 is outside 16...8192"},
        {"negative latency", device(R"("latency": -1)"), "devices[0].latency: -1 is outside 0...1000000"},
        {"huge safety offset", device(R"("safetyOffset": 1e7)"),
         "devices[0].safetyOffset: 10000000.0 is outside 0...1000000"},
        {"stream latency beyond 32 bits", device(R"("streamLatency": 4294967296)"),
         "devices[0].streamLatency: 4294967296 is outside 0...1000000"},

        // Volume and mute.
        {"volume above one", device(R"("volume": 1.5)"), "devices[0].volume: 1.5 is outside 0...1"},
        {"channel volume below zero", device(R"("volume": [0.5, -0.1])"),
         "devices[0].volume[1]: -0.1 is outside 0...1"},
        {"more volumes than channels", device(R"("output": [2], "volume": [0.5, 0.5, 0.5])"),
         "devices[0].volume: 3 controls for 2 output channels"},
        {"volumes of an input", device(R"("output": [], "input": [1], "volume": [0.5])"),
         "devices[0].volume: 1 control for 0 output channels"},
        {"volumes of a mono output", device(R"("output": 1, "volume": [0.5, 0.5])"),
         "devices[0].volume: 2 controls for 1 output channel"},
        {"volumeSettable alone", device(R"("volumeSettable": false)"),
         R"(devices[0].volumeSettable: given without "volume")"},
        {"muteSettable alone", device(R"("muteSettable": false)"), R"(devices[0].muteSettable: given without "mute")"},

        // Transports and receivers.
        {"unknown transport", device(R"("transport": "carrier-pigeon")"),
         R"(devices[0].transport: unknown transport "carrier-pigeon")"},
        {"receiver on USB", device(R"("transport": "usb", "receiver": {"id": "0E6C3F52-7A1D-4C8B-9F20-5D4E3B2A1C0F"})"),
         "devices[0].receiver: only an AirPlay device has a receiver"},
        {"receiver id not a UUID", device(R"("transport": "airplay", "receiver": {"id": "living-room"})"),
         R"(devices[0].receiver.id: "living-room" is not a UUID)"},
        {"receiver without id", device(R"("transport": "airplay", "receiver": {"name": "Kitchen"})"),
         R"(devices[0].receiver: "id" is missing)"},

        // The same thing twice.
        {"two devices with one UID", R"({"devices": [{"uid": "x"}, {"uid": "y"}, {"uid": "x"}]})",
         R"(devices[2].uid: "x" is already the uid of devices[0])"},
        {"two applications with one pid", R"({"applications": [{"pid": 501}, {"pid": 501}]})",
         "applications[1].pid: 501 is already the pid of applications[0]"},
        {"two processes with one pid", R"({"processes": [{"pid": 602}, {"pid": 603}, {"pid": 603}]})",
         "processes[2].pid: 603 is already the pid of processes[1]"},

        // Default devices.
        {"default output names nothing", R"({"devices": [{"uid": "x"}], "defaultOutput": "y"})",
         R"(defaultOutput: "y" names no device)"},
        {"default system output without outputs",
         R"({"devices": [{"uid": "mic", "output": [], "input": [1]}], "defaultSystemOutput": "mic"})",
         R"(defaultSystemOutput: "mic" has no output streams)"},
        {"default output that cannot be one",
         R"({"devices": [{"uid": "x", "canBeDefaultOutput": false}], "defaultOutput": "x"})",
         R"(defaultOutput: "x" cannot be a default output ("canBeDefaultOutput"))"},

        // Applications.
        {"pid zero", R"({"applications": [{"pid": 0}]})", "applications[0].pid: 0 is outside 1...4194304"},
        {"pid beyond the kernel's", R"({"applications": [{"pid": 4194305}]})",
         "applications[0].pid: 4194305 is outside 1...4194304"},
        {"unknown activation policy", R"({"applications": [{"pid": 1, "activationPolicy": "background"}]})",
         R"(applications[0].activationPolicy: unknown activation policy "background")"},

        // Processes.
        {"negative pid", R"({"processes": [{"pid": -1}]})", "processes[0].pid: -1 is outside 1...4194304"},
        {"responsible pid too big", process(R"("responsiblePID": 5000000)"),
         "processes[0].responsiblePID: 5000000 is outside 1...4194304"},
        {"responsible for itself", process(R"("responsiblePID": 602)"),
         "processes[0].responsiblePID: 602 is the process itself"},

        // Signals.
        {"unknown signal kind", signal(R"("kind": "chirp")"), R"(processes[0].signal.kind: unknown signal kind "chirp")"},
        {"level above one", signal(R"("kind": "sine", "level": 2)"),
         "processes[0].signal.level: 2 is outside 0...1"},
        {"negative level", signal(R"("kind": "noise", "level": -0.5)"),
         "processes[0].signal.level: -0.5 is outside 0...1"},
        {"no frequency", signal(R"("kind": "sine", "frequency": 0)"),
         "processes[0].signal.frequency: 0 is outside 1...20000"},
        {"frequency of noise", signal(R"("kind": "noise", "frequency": 440)"),
         "processes[0].signal.frequency: a noise signal has no frequency"},
        {"level of silence", signal(R"("level": 0.5)"), "processes[0].signal.level: a silence signal has no level"},
        {"level of a file", signal(R"("kind": "file", "path": "a.wav", "level": 0.5)"),
         "processes[0].signal.level: a file signal has no level"},
        {"file without path", signal(R"("kind": "file")"), R"(processes[0].signal: "path" is missing)"},
        {"file that is a folder", signal(R"("kind": "file", "path": "songs")"),
         "processes[0].signal.path: cannot read " + (folder / "songs").string() + ": it is a folder"},
        {"file that is missing", signal(R"("kind": "file", "path": "nope.wav")"),
         "processes[0].signal.path: cannot read " + (folder / "nope.wav").string() + ": no such file or directory"},
        {"file that is no WAV", signal(R"("kind": "file", "path": "notes.txt")"),
         "processes[0].signal.path: " + (folder / "notes.txt").string() +
             ": cannot be read as sound: Format not recognised."},

        // The recording folder.
        {"recordTo a file", R"({"recordTo": "notes.txt"})",
         "recordTo: " + (folder / "notes.txt").string() + " is not a folder"},
        {"recordTo a file with a pattern", R"({"recordTo": "notes.txt/*.flac"})",
         "recordTo: " + (folder / "notes.txt").string() + " is not a folder"},
        {"recordTo a format unknown", R"({"recordTo": "heard/*.mp3"})",
         "recordTo: " + (folder / "heard/*.mp3").string() +
             ": recordings are written as \"*.wav\" or \"*.flac\", not \"*.mp3\""},

        // The audio system's lasting state.
        {"audioState a path only", R"({"audioState": "state.json"})", "audioState: expected an object, found a string"},
        {"audioState unknown key", R"({"audioState": {"file": "state.json"}})",
         R"(unknown key "file" in audioState)"},
        {"audioState path empty", R"({"audioState": {"path": ""}})", "audioState.path: is empty"},
        {"audioState path a folder", R"({"audioState": {"path": "songs"}})",
         "audioState.path: " + (folder / "songs").string() + " is a folder"},
        {"audioState fresh a word", R"({"audioState": {"fresh": "yes"}})",
         "audioState.fresh: expected true or false, found a string"},

        {"installed without a path", R"({"installed": [{"bundleID": "com.example.editor"}]})",
         R"(installed[0]: "bundlePath" is missing)"},
        {"installed with an unknown key", R"({"installed": [{"bundleID": "a", "bundlePath": "/A.app", "pid": 3}]})",
         R"(unknown key "pid" in installed[0])"},
        {"installed with an empty icon", R"({"installed": [{"bundleID": "a", "bundlePath": "/A.app", "icon": ""}]})",
         "installed[0].icon: is empty"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure. The name and the JSON
    // are printed because the line number is the same for each row.
    for (const auto& c : cases) {
        EXPECT_EQ(worldError([&] { sim::World::parse(c.json, folder); }), c.error) << c.name << ": " << c.json;
    }
}

// The counterpart to the rejected ranges: limits are inclusive, so the lowest and highest values
// must load. It also fixes two finer rules. A number written 64.0 counts as whole, and pids need
// to be unique only within their own list, since 1 and 4194304 appear among both applications and
// processes.
TEST(World, AcceptsValuesAtTheEdgesOfTheirRanges) {
    const auto world = sim::World::parse(R"({
      "devices": [
        {"uid": "low", "output": [1, 1], "input": 1, "sampleRate": 8000, "bufferFrameSize": 16,
         "latency": 0, "safetyOffset": 0, "streamLatency": 0, "volume": [0, 1]},
        {"uid": "high", "output": [64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64],
         "sampleRate": 384000, "bufferFrameSize": 8192, "latency": 1000000, "safetyOffset": 1000000,
         "streamLatency": 1000000, "volume": 1, "input": [64.0]}],
      "applications": [{"pid": 1}, {"pid": 4194304}],
      "processes": [{"pid": 4194304, "responsiblePID": 1, "signal": {"kind": "sine", "frequency": 20000, "level": 1}},
                    {"pid": 1, "signal": {"kind": "sine", "frequency": 1, "level": 0}}]})");
    // Guards the indexing of devices below; a vector that is too short would be read out of
    // bounds.
    ASSERT_EQ(world.devices.size(), 2u);
    EXPECT_EQ(world.devices[0].sampleRate, 8000);
    // Two controls are the maximum here: the output [1, 1] has 1 + 1 = 2 channels, and a third
    // volume would be rejected.
    EXPECT_EQ(world.devices[0].volumes.size(), 2u);
    EXPECT_EQ(world.devices[1].bufferFrameSize, 8192u);
    // Parentheses matter: this is sixteen elements of 64, the largest stream count with the
    // largest channel count. With braces it would be the two elements 16 and 64.
    EXPECT_EQ(world.devices[1].outputStreams, std::vector<UInt32>(16, 64));
    // Braces this time, for a single element of 64. Parentheses would make 64 zeros.
    EXPECT_EQ(world.devices[1].inputStreams, std::vector<UInt32>{64});
    EXPECT_EQ(world.processes[0].responsiblePID, 1);
    EXPECT_EQ(world.processes[1].audio.signal.frequency, 1);
}

// Applications present on the system, running or not, are what the
// workspace finds by identifier and by path.
TEST(World, InstalledApplicationsAreFoundWhetherTheyRunOrNot) {
    // Covers four situations: "music" runs and has a bundle, "tool" runs without one, "editor" is
    // installed but not running, and "plain" is installed without an icon.
    const auto world = sim::World::parse(R"({
        "applications": [{"bundleID": "com.example.music", "pid": 501, "bundlePath": "/Applications/Music.app",
                          "icon": "music"},
                         {"bundleID": "com.example.tool", "pid": 502}],
        "installed": [{"bundleID": "com.example.editor", "bundlePath": "/Applications/Editor.app", "icon": "editor"},
                      {"bundleID": "com.example.plain", "bundlePath": "/Applications/Plain.app"}]})");
    // Parsing alone only yields data; this call puts the applications where Workspace::shared()
    // finds them. The lookups below depend on it having run first.
    world.populateSystem();
    auto& workspace = Workspace::shared();
    EXPECT_EQ(workspace.urlForApplication("com.example.music"), "/Applications/Music.app");
    EXPECT_EQ(workspace.urlForApplication("com.example.editor"), "/Applications/Editor.app");
    EXPECT_EQ(workspace.urlForApplication("com.example.tool"), std::nullopt) << "running without a bundle";
    EXPECT_EQ(workspace.urlForApplication("com.example.unknown"), std::nullopt);
    EXPECT_EQ(workspace.iconForFile("/Applications/Music.app"), "music");
    EXPECT_EQ(workspace.iconForFile("/Applications/Editor.app"), "editor");
    // An application whose description has no "icon" gets the generic icon instead of an empty
    // name.
    EXPECT_EQ(workspace.iconForFile("/Applications/Plain.app"), Workspace::kGenericApplicationIcon);
    // 501 is the pid of "music". Ending the process must leave its bundle registered, so the
    // lookup after this still returns the path.
    workspace.applicationTerminated(501);
    EXPECT_EQ(workspace.urlForApplication("com.example.music"), "/Applications/Music.app") << "still installed";
    // Populating from an empty world replaces the earlier contents rather than adding to them,
    // which is why "editor" is gone afterwards. It also keeps this test's applications from
    // lingering in the shared workspace.
    sim::World{}.populateSystem();
    EXPECT_EQ(workspace.urlForApplication("com.example.editor"), std::nullopt);
}

// Unlike parse, load takes a path and opens the file itself, so its errors begin with "cannot
// read" and the path rather than with a field name.
TEST(World, LoadNamesTheFileAndWhyItCannotBeRead) {
    TemporaryHome home;
    std::filesystem::create_directory(home.root() / "worlds");
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string error;
    };
    // /dev/zero never reaches an end of file, so the limit has to apply while reading: a loader
    // that read to the end before checking the size would not return.
    const std::vector<Case> cases{
        {"a folder", home.root() / "worlds", "cannot read " + (home.root() / "worlds").string() + ": it is a folder"},
        {"a missing file", home.root() / "none.json",
         "cannot read " + (home.root() / "none.json").string() + ": no such file or directory"},
        {"endless", "/dev/zero", "cannot read /dev/zero: it is larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(worldError([&] { sim::World::load(c.path.string()); }), c.error) << c.name;
    }
}

// Two changes are made before time is allowed to run, which shows that notifications are queued,
// kept in order and not merged, although two of them carry the same selector.
TEST(SimulatedAudioHardware, AnnouncesChangesAsynchronouslyOnTheListenersQueue) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    std::vector<AudioObjectPropertySelector> heard;
    // One call can carry several addresses, so each is recorded. The block captures heard by
    // reference, and heard must therefore outlive the listener's registration.
    auto block = makeListenerBlock([&](UInt32 count, const AudioObjectPropertyAddress* addresses) {
        for (UInt32 i = 0; i < count; ++i) heard.push_back(addresses[i].mSelector);
    });
    // Wildcards in all three fields make this one listener receive any property change of the
    // object it is added to. The exact list checked below thus also proves that no further change
    // was announced.
    const auto any = HAL::address(kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                  kAudioObjectPropertyElementWildcard);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &any, DispatchQueue::main(), block), 0);

    const auto dac = *hw.deviceWithUID("usb-dac-0001");
    const auto defaultOutput = HAL::address(kAudioHardwarePropertyDefaultOutputDevice);
    // The size 4 is that of an AudioObjectID, a 32-bit number. Making the DAC the default first is
    // what lets its removal trigger a second default change.
    ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &defaultOutput, 0, nullptr, 4, &dac), 0);
    hw.removeDevice(dac);  // the default output leaves: the speakers take over
    // Has to stay ahead of runUntilIdle, which delivers the queued notifications; after it the
    // list is no longer empty.
    EXPECT_TRUE(heard.empty()) << "nothing is delivered synchronously";
    mac.time().runUntilIdle();
    // The first entry comes from setting the DAC as default. Removing it adds the other two, the
    // device list before the new default, so a listener hears of the departure before the
    // replacement.
    EXPECT_EQ(heard, (std::vector<AudioObjectPropertySelector>{
                         kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDevices,
                         kAudioHardwarePropertyDefaultOutputDevice}));
    EXPECT_EQ(HAL::scalar<UInt32>(kAudioObjectSystemObject, defaultOutput), hw.deviceWithUID("BuiltInSpeakerDevice"));

    // Removal is matched by address, queue and block together, so the same ones used for adding
    // are passed again.
    ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &any, DispatchQueue::main(), block), 0);
    // Makes a real change of default, from the speakers to the display, that the listener would
    // have recorded. Without it the unchanged count of 3 would prove nothing.
    hw.setDefaultOutput(*hw.deviceWithUID("hdmi-display-0003"));
    mac.time().runUntilIdle();
    EXPECT_EQ(heard.size(), 3u) << "a removed listener hears nothing";
}

// Separates three outcomes of a write: refused because the value names no usable device, accepted
// after limiting the value, and refused because the device does not support it.
TEST(SimulatedAudioHardware, RefusesAnInvalidDefaultOutputAndVolumeBeyondRange) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    const auto defaultOutput = HAL::address(kAudioHardwarePropertyDefaultOutputDevice);
    const AudioObjectID nothing = 9999;
    EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &defaultOutput, 0, nullptr, 4, &nothing),
              kAudioHardwareIllegalOperationError);
    const auto dac = *hw.deviceWithUID("usb-dac-0001");
    const auto volume = HAL::address(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput);
    // Lies above the volume range of 0...1. The DAC accepts the write with status 0 and then reads
    // back 1.0, so the value is clamped and the caller gets no error.
    const Float32 loud = 1.5F;
    EXPECT_EQ(AudioObjectSetPropertyData(dac, &volume, 0, nullptr, 4, &loud), 0);
    EXPECT_EQ(hw.volumeOf(dac, 0), 1.0F);
    const auto hdmi = *hw.deviceWithUID("hdmi-display-0003");
    // The same value and address that the DAC just accepted, so this error depends on the device
    // and not on the volume being too high.
    EXPECT_EQ(AudioObjectSetPropertyData(hdmi, &volume, 0, nullptr, 4, &loud),
              kAudioHardwareUnsupportedOperationError);
}

// Follows sound the whole way, from a file named in a world description to the samples recorded at
// the device, with a second process that must stay unheard.
TEST(World, ProcessesPlayTheirSignalsToTheDefaultOutput) {
    const auto wav = std::filesystem::temp_directory_path() / "vantrel-world-test.wav";
    {
        // 16-bit mono WAV of four samples: 0.5, -0.5, 0.25, 0.
        const unsigned char bytes[] = {'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                       16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0, 0x77, 1, 0, 2, 0, 16, 0,
                                       'd', 'a', 't', 'a', 8, 0, 0, 0, 0x00, 0x40, 0x00, 0xC0, 0x00, 0x20, 0, 0};
        // The temporary stream closes at the end of the statement, so the file is complete before
        // parse opens it. Binary mode keeps the bytes unaltered.
        std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    // The file name is spliced in between two raw strings and resolved against the parent_path
    // passed as the second argument. Process 11 has a loud signal but "playing": false; if it were
    // mixed in, its 0.9 sine would disturb the exact samples checked below.
    SimulatedMac mac(sim::World::parse(R"({"devices": [{"uid": "out", "output": [2]}], "defaultOutput": "out",
        "processes": [{"pid": 10, "bundleID": "a", "playing": true, "signal": {"kind": "file", "path": ")" +
                                       wav.filename().string() + R"("}},
                      {"pid": 11, "bundleID": "b", "playing": false,
                       "signal": {"kind": "sine", "frequency": 1000, "level": 0.9}}]})",
                                       wav.parent_path()));
    // Renders one cycle by hand; the samples read below are what this cycle played.
    mac.hardware().runCycles(1);
    const auto out = *mac.hardware().deviceWithUID("out");
    const auto played = mac.hardware().played(out, 0);
    // The next check forms begin() + 6, which is valid only with at least six samples.
    ASSERT_GE(played.size(), 6U);
    // Six samples from a file of four show that it loops: positions 4 and 5 repeat 0.5 and -0.5.
    // Exact comparison of floats works because these values are binary fractions, which a float
    // holds without rounding.
    EXPECT_EQ(std::vector<float>(played.begin(), played.begin() + 6),
              (std::vector<float>{0.5F, -0.5F, 0.25F, 0.0F, 0.5F, -0.5F}));
    // The file has one channel and the device two; the sound is copied to both rather than played
    // on the first alone.
    EXPECT_EQ(mac.hardware().played(out, 1), mac.hardware().played(out, 0)) << "mono plays on both";
    std::filesystem::remove(wav);
    // Both descriptions are parsed without a base folder, and the faults must still surface as
    // WorldError.
    EXPECT_THROW(sim::World::parse(R"({"processes": [{"pid": 1, "signal": {"kind": "chirp"}}]})"), sim::WorldError);
    EXPECT_THROW(sim::World::parse(R"({"processes": [{"pid": 1, "signal": {"kind": "file", "path": "nope.wav"}}]})"),
                 sim::WorldError);
}
