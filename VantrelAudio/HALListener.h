#pragma once
// HALListener: owns one property-listener registration with the audio
// hardware. The handler runs on the given queue after each change of the
// property; the registration ends with cancel() or destruction, whichever
// comes first.
//
// A notification already queued when the listener is cancelled may still
// run, so handlers hold their owners weakly and check that they still want
// it. The factories deliver on the main queue. Create and cancel on the main
// thread.

#include <functional>
#include <memory>
#include <vector>

#include "VantrelAudio/AudioDevice.h"
#include "VantrelAudio/AudioProcess.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/hal/CoreAudioTypes.h"

class HALListener {
public:
    using Handler = std::function<void()>;
    using List = std::vector<std::shared_ptr<HALListener>>;

    /// Registers at once; throws VantrelAudioError ("listen for a property
    /// change") and keeps nothing registered when the hardware refuses.
    HALListener(AudioObjectID object, AudioObjectPropertySelector selector,
                AudioObjectPropertyScope scope, AudioObjectPropertyElement element,
                std::shared_ptr<DispatchQueue> queue, Handler handler);
    ~HALListener();
    HALListener(const HALListener&) = delete;
    HALListener& operator=(const HALListener&) = delete;

    /// Removes the registration; later calls do nothing.
    void cancel();
    bool isRegistered() const noexcept { return block_ != nullptr; }
    AudioObjectID object() const noexcept { return object_; }
    const AudioObjectPropertyAddress& address() const noexcept { return address_; }

    static std::shared_ptr<HALListener> systemOutput(Handler handler);
    static std::shared_ptr<HALListener> devices(Handler handler);
    static std::shared_ptr<HALListener> processes(Handler handler);
    static std::shared_ptr<HALListener> isAlive(const AudioDevice& device, Handler handler);
    static std::shared_ptr<HALListener> isPlaying(const AudioProcess& process, Handler handler);
    /// Active and full sub-device lists and composition of an aggregate;
    /// registrations the hardware refuses are left out.
    static List aggregateMembers(const AudioDevice& device, Handler handler);
    /// Mute, then the volume of elements 0 ... max(channels, 2) — each only
    /// where the device has it; registrations refused are left out.
    static List volume(const AudioDevice& device, Handler handler);

private:
    static std::shared_ptr<HALListener> onMain(AudioObjectID object, AudioObjectPropertySelector selector,
                                               Handler handler);
    static List tryEach(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses,
                        const Handler& handler);

    const AudioObjectID object_;
    const AudioObjectPropertyAddress address_;
    const std::shared_ptr<DispatchQueue> queue_;
    AudioObjectPropertyListenerBlock block_;
};
