#pragma once
// SystemPlayback: the system output resolved into the real devices it plays
// on — the device itself, or the active members of a stacked aggregate (the
// program's own multi-output device or another). Computed afresh whenever
// the routing model needs it; holds no audio resources. Main thread.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VantrelAudio/AudioDevice.h"

struct SystemPlayback {
    AudioDevice device;
    std::string uid;
    /// UID → device; never empty.
    std::map<std::string, AudioDevice> outputs;

    bool operator==(const SystemPlayback&) const = default;

    /// Throws VantrelAudioError: noSuchDevice("system output") for a missing,
    /// dead, silent or UID-less device or one of the program's own route or
    /// meter devices; the aggregate errors of aggregateOutputs().
    static SystemPlayback resolve(const std::optional<AudioDevice>& device);
    /// An aggregate transport, or one of the program's multi-output devices.
    static bool isAggregate(const AudioDevice& device);
    /// The usable members of an aggregate under their UIDs. Throws for a
    /// non-stacked aggregate, an unusable member (an aggregate among them,
    /// the aggregate itself included) or no member at all.
    static std::map<std::string, AudioDevice> aggregateOutputs(
        bool stacked, const std::vector<AudioDevice>& members,
        const std::function<std::string(const AudioDevice&)>& readUID);
};
