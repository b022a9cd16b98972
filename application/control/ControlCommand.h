#pragma once
// ControlCommand: what `vantrel ctl` is asked to do, read from its
// arguments. Usage mistakes (an unknown command or option, a missing or
// extra argument, a volume that is not a number) are found here, before the
// running program is asked anything; whether an app, a device or a volume
// is acceptable the running program decides.
//
// Plain functions, no state; any thread.

#include <optional>
#include <string>
#include <vector>

struct ControlCommandParse;

struct ControlCommand {
    enum class Kind {
        help,
        apps,
        devices,
        status,
        route,
        followSystem,
        volume,
        deviceVolume,
        together,
        stopTogether,
        checkUpdates,
        open,
        quit,
        watch,
        autostart,
    };

    Kind kind = Kind::help;
    bool json = false;
    /// route, follow-system, volume: the app as named; device-volume: the device.
    std::string target;
    /// route, together: the devices as named.
    std::vector<std::string> devices;
    /// volume, device-volume.
    double percent = 0;
    /// autostart: on or off; none: only say whether it is on.
    std::optional<bool> enabled;

    bool operator==(const ControlCommand&) const = default;

    /// `arguments` are those after "ctl". "--help" or "-h" anywhere asks
    /// for help; "--json" anywhere for machine-readable output; after "--"
    /// every argument is a name or a number, even one that begins with "-".
    static ControlCommandParse parse(const std::vector<std::string>& arguments);

    /// A percentage as typed: "40", "40%", "12.5"; nothing for anything else.
    static std::optional<double> percentFrom(const std::string& text);

    /// What `vantrel ctl --help` prints.
    static std::string help();
};

/// The command, or one line that says what is wrong with the arguments.
struct ControlCommandParse {
    std::optional<ControlCommand> command;
    std::string problem;
};
