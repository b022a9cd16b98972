#pragma once
// AudioProcess: the program's handle on one audio process object (a process
// that has opened audio) — a value holding only the object id. Every
// property is a fresh read with a neutral fallback; a process that has ended
// simply reads as empty. Any thread except the real-time IO thread.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/hal/CoreAudioTypes.h"

class AudioProcess {
public:
    explicit AudioProcess(AudioObjectID id) noexcept : id_(id) {}
    AudioObjectID id() const noexcept { return id_; }
    bool operator==(const AudioProcess& other) const noexcept { return id_ == other.id_; }

    pid_t pid() const;
    std::string bundleID() const;
    bool isPlaying() const;
    /// The application that owns this process (helpers and processes another
    /// application is responsible for included), or nothing.
    std::optional<std::string> owningAppBundleID() const;

    static std::vector<AudioProcess> all();
    /// The processes of `appBundleID`, in the audio system's order.
    static std::vector<AudioProcess> belonging(const std::string& appBundleID);

private:
    AudioObjectID id_;
};

template <>
struct std::hash<AudioProcess> {
    std::size_t operator()(const AudioProcess& process) const noexcept {
        return std::hash<AudioObjectID>{}(process.id());
    }
};
