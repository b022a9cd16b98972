#pragma once
// A world for the simulated Mac, described in JSON:
//
//   {
//     "devices": [
//       { "uid": "...", "name": "...", "transport": "usb",
//         "output": [2], "input": [], "hidden": false, "alive": true,
//         "canBeDefaultOutput": true, "sampleRate": 48000,
//         "latency": 0, "safetyOffset": 0, "bufferFrameSize": 512,
//         "streamLatency": 0,
//         "volume": 0.5 | [0.5, 0.5], "volumeSettable": true,
//         "mute": false, "muteSettable": true,
//         "receiver": { "id": "<UUID>", "name": "Living Room" } }
//     ],
//     "defaultOutput": "<uid>", "defaultSystemOutput": "<uid>",
//     "recordTo": "<folder> | <folder>/*.flac | <folder>/*.wav",
//     "audioState": { "path": "<file>", "fresh": false },
//     "applications": [
//       { "bundleID": "com.example.music", "name": "Music", "pid": 501,
//         "activationPolicy": "regular" | "accessory" | "prohibited",
//         "bundlePath": "/Applications/Music.app", "icon": "music" }
//     ],
//     "installed": [
//       { "bundleID": "com.example.editor", "bundlePath": "/Applications/Editor.app",
//         "icon": "editor" }
//     ],
//     "processes": [
//       { "pid": 602, "bundleID": "com.example.browser.helper.renderer",
//         "responsiblePID": 601, "playing": true,
//         "signal": { "kind": "sine", "frequency": 440, "level": 0.5 } }
//     ]
//   }
//
// Without "defaultOutput" or "defaultSystemOutput" the first device that can
// be a default output is that default, as the audio system picks one
// whenever a device can be one.
//
// "output" and "input" give the channels of each stream (a single number is
// one stream). "volume" as a number is a main-element control; as a list, one
// control per channel (elements 1, 2, ...). Without "mute" the device has no
// mute control. An AirPlay device may name the receiver behind it: choosing
// it as the system output then writes what Control Center and the audio
// server log about the switch. Transports are "built-in", "usb", "bluetooth",
// "bluetooth-le", "hdmi", "displayport", "airplay", "aggregate", "virtual",
// "pci", "thunderbolt" or "firewire".
//
// "applications" are the running applications the workspace knows (each one
// installed as well); "installed" are applications present but not running;
// "processes" are the processes that have opened audio (each one an audio
// process object), with the process responsible for them when it is another,
// and what they play: "silence" (the default), "sine" (frequency, level),
// "noise" (level) or "file" (a sound file libsndfile reads, such as WAV or
// FLAC, mono or stereo, of any sample rate; "path" relative to the world
// file).
//
// "recordTo" writes what each device plays to a sound file named after the
// device, in a folder relative to the world file: WAV files, or FLAC files
// when the pattern asks for them (see Recording.h).
//
// "audioState" keeps what outlives a process of the audio system (the public
// aggregate devices programs created, the default outputs, the volumes and
// mutes that were set) in a state file that every process on it shares (see
// AudioSystemState.h and AudioSystemStateFile.h): at "path", relative to the
// world file, else $XDG_STATE_HOME/vantrel-sim/audio-system.json. Unless
// "fresh" is true, a world that starts on it takes what it holds; a fresh one
// replaces it with the world's own state. The program always keeps the state
// (in the default place when the world says nothing, not fresh); a world
// built in a test keeps it only when it has "audioState".
//
// A world is read strictly, so that a slip shows at once instead of a world
// quietly unlike the one meant: an unknown key, a key given twice, a value of
// the wrong type or outside its range is refused with a WorldError naming the
// place, such as `devices[0].sampleRate: 0 is outside 8000...384000` or
// `unknown key "devics" at the top level`. The ranges:
//
//   channels of a stream                    1...64, at most 16 streams each way
//   sampleRate                              8000...384000 (Hz)
//   bufferFrameSize                         16...8192 frames
//   latency, safetyOffset, streamLatency    0...1000000 frames
//   volume, signal level                    0...1
//   frequency                               1...20000 (Hz)
//   pid, responsiblePID                     1...4194304
//
// Besides: device UIDs are unique, and so are the pids of the applications
// and those of the processes; a process is not responsible for itself; a
// "volume" list has at most one control per output channel; "volumeSettable"
// comes with "volume" and "muteSettable" with "mute"; only an AirPlay device
// has a "receiver"; a signal takes only the keys of its kind; the default
// outputs name a device with output streams that can be a default output;
// the folder of "recordTo" is a folder or does not exist yet; the "path" of
// "audioState" is not a folder. The world file
// may hold 16 MiB, each sound file 256 MiB.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/Workspace.h"
#include "platform/sim/SimulatedAudioHardware.h"

namespace sim {

struct WorldProcess {
    ProcessSpec audio;
    std::optional<pid_t> responsiblePID;
};

/// Where the audio system keeps its lasting state ("audioState").
struct AudioStateOptions {
    /// Unset: AudioSystemStateFile::standardPath().
    std::optional<std::filesystem::path> path;
    /// Replace what the file holds with the world's own state at start.
    bool fresh = false;

    std::filesystem::path file() const;
};

struct World {
    std::vector<DeviceSpec> devices;
    std::vector<RunningApplication> applications;
    std::vector<InstalledApplication> installed;  // besides the running ones
    std::vector<WorldProcess> processes;
    std::optional<std::string> defaultOutput;
    std::optional<std::string> defaultSystemOutput;
    /// Where each device's output is written ("recordTo").
    std::optional<std::filesystem::path> recordTo;
    /// Where the audio system's lasting state is kept; unset: nowhere.
    std::optional<AudioStateOptions> audioState;

    /// Parses a world description; throws WorldError naming what is wrong,
    /// also when lists and objects nest deeper than kMaxNestingDepth.
    static World parse(const std::string& json, const std::filesystem::path& folder = {});
    static World load(const std::string& path);
    /// Built-in speakers, a USB DAC, Bluetooth headphones, an HDMI display,
    /// an AirPlay receiver and a virtual device; the speakers play.
    static World standard();

    /// A hardware model holding this world's devices and audio processes,
    /// keeping its lasting state as "audioState" says.
    std::shared_ptr<SimulatedAudioHardware> build() const;
    /// Tells the simulated system which applications run and which process
    /// is responsible for which (replacing what it knew).
    void populateSystem() const;
};

class WorldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace sim
