#pragma once
// MultiOutputCleanup: removes the program's multi-output devices — when a
// session ends and, at launch, what a crash left behind — without leaving
// the system output on a device that goes away. Before removing the device
// the system plays on, it switches the output back to the one saved when the
// session began (or a sensible substitute) and confirms the switch. The
// saved UID is forgotten only after a cleanup without failures that leaves
// the output on a device of someone else. Every problem is a message; run()
// never throws.
//
// All hardware access goes through the five operations held in the value, so
// that tests can replace any of them; the program uses live(). Main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/UserDefaults.h"
#include "platform/hal/CoreAudioTypes.h"

class MultiOutputCleanup {
public:
    struct Device {
        AudioObjectID id = 0;
        std::string uid;
        std::string name;
        bool operator==(const Device&) const = default;
    };
    struct Result {
        std::vector<std::string> removed;
        std::vector<std::string> failures;
        bool operator==(const Result&) const = default;
    };

    static constexpr std::string_view kPreviousOutputKey = "MultiOutput.previousOutputUID";
    static constexpr std::string_view kMultiUIDPrefix = "app.qoval.vantrel.multi.";

    /// Every device with its UID and name ("" when unreadable).
    std::function<std::vector<Device>()> devices;
    /// The system's default output; absent when unreadable or 0.
    std::function<std::optional<AudioObjectID>()> currentID;
    /// Moves the default output from the first device to the second; throws
    /// VantrelAudioError.
    std::function<void(AudioObjectID, AudioObjectID)> restore;
    /// Removes an aggregate device; throws VantrelAudioError.
    std::function<void(AudioObjectID)> destroy;
    /// The output to fall back on when nothing was saved.
    std::function<std::optional<AudioObjectID>()> fallbackOutput;

    /// Removes the program's multi-output devices: all of them (no session),
    /// or the session's. `memberUIDs` are the session's members in clock
    /// order, the second choice of output to return to.
    Result run(UserDefaults& defaults, const std::optional<Device>& session,
               const std::vector<std::string>& memberUIDs) const;

    static const MultiOutputCleanup& live();

private:
    /// Sets the default output from `from` to `to` when it is still `from`,
    /// and waits up to 500 ms for the change to show.
    static void restoreSystemOutput(AudioObjectID from, AudioObjectID to);
};
