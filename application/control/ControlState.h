#pragma once
// ControlState: what the control interface shows of the running program, as
// plain values: the apps the panel lists, the output devices, the system
// output, playing together, the recording permission and "Start at Login". Derived from the
// popover's state and the system output controls, so that a script sees
// what the panel shows.

#include <optional>
#include <string>
#include <vector>

struct ControlState {
    /// One saved output of an app.
    struct Output {
        std::string uid;
        std::string name;
        bool present = false;  // connected now
        bool operator==(const Output&) const = default;
    };

    struct App {
        std::string id;  // bundle identifier
        std::string name;
        bool playing = false;
        /// Its saved outputs in saved order; none: it follows the system output.
        std::vector<Output> outputs;
        /// The devices its sound reaches now.
        std::vector<std::string> playsOn;
        /// Where it plays, as its card says ("USB Audio DAC", "2 outputs").
        std::string destination;
        int volume = 100;  // percent
        /// Its status text and its volume notice, as the panel shows them.
        std::optional<std::string> status;
        std::optional<std::string> notice;
        bool operator==(const App&) const = default;
    };

    struct Device {
        std::string uid;
        std::string name;
        std::string transport;  // a transport's raw value; empty when not connected
        bool present = false;
        bool isVirtual = false;
        /// Absent where its volume cannot be set from here.
        std::optional<int> volume;
        /// The system output plays on it.
        bool systemOutput = false;
        bool operator==(const Device&) const = default;
    };

    struct SystemOutput {
        std::string name;                // as the panel's header says it
        std::optional<std::string> uid;  // the system output device
        std::vector<std::string> playsOn;
        bool operator==(const SystemOutput&) const = default;
    };

    struct PlayingTogether {
        /// "off", "playing" or "waiting" (suspended until devices return).
        std::string state = "off";
        std::vector<std::string> members;  // what was asked for
        std::vector<std::string> active;   // what plays together now
        std::vector<std::string> waitingFor;
        std::optional<std::string> message;
        bool operator==(const PlayingTogether&) const = default;
    };

    std::vector<App> apps;
    std::vector<Device> devices;
    SystemOutput systemOutput;
    PlayingTogether playingTogether;
    std::string permission;  // "authorized", "denied" or "unknown"
    /// "Start at Login" is on.
    bool startsAtLogin = false;
    bool operator==(const ControlState&) const = default;
};
