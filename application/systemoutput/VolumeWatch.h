#pragma once
// VolumeWatch: keeps one set of volume listeners per listed output device,
// so that a row's volume follows changes made elsewhere (keys, another
// program). Each device's listeners live in an Entry; dropping the entry
// ends them, and a notification that arrives after that does nothing.
//
// How a device's UID is read and how its listeners are made are given at
// creation (the program uses AudioDevice::uid and HALListener::volume), so
// that tests can count and fire them. Main thread only; owned by the
// system output controls.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VantrelAudio/AudioDevice.h"

class VolumeWatch {
public:
    using Cancellation = std::function<void()>;
    using UIDReader = std::function<std::string(const AudioDevice&)>;
    /// Registers listeners on a device that call the handler; returns one
    /// cancellation per listener that could be registered.
    using Subscribe = std::function<std::vector<Cancellation>(const AudioDevice&, std::function<void()>)>;

    /// The listeners of one device, cancelled when the entry goes.
    class Entry {
    public:
        explicit Entry(std::string deviceUID) : uid(std::move(deviceUID)) {}
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        const std::string uid;
        std::vector<Cancellation> cancellations;
    };

    explicit VolumeWatch(std::function<void(const AudioDevice&)> changed, UIDReader uid = defaultUID(),
                         Subscribe subscribe = defaultSubscribe());
    VolumeWatch(const VolumeWatch&) = delete;
    VolumeWatch& operator=(const VolumeWatch&) = delete;

    /// Keeps exactly one set of listeners for each device of `devices`: a
    /// device that left loses its listeners, one that came (or came back
    /// under another UID, or had none) gets new ones.
    void update(const std::vector<AudioDevice>& devices);

    /// Device id → its entry.
    const std::map<AudioObjectID, std::shared_ptr<Entry>>& entries() const noexcept { return entries_; }

    static UIDReader defaultUID();
    static Subscribe defaultSubscribe();

private:
    const UIDReader uid_;
    const Subscribe subscribe_;
    const std::function<void(const AudioDevice&)> changed_;
    std::map<AudioObjectID, std::shared_ptr<Entry>> entries_;
};
