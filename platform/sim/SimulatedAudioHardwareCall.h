#pragma once
// Private to the simulated hardware's implementation files: how a contract
// call, and a change of the world made from outside, run under the model's
// lock and deliver what they announced after it.

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sim/SimulatedAudioHardware.h"

namespace sim {

// Runs one contract call: runs the hooks waiting before it, makes the late
// changes that are due, counts it,
// applies a matching fault instead of the body, then writes the lasting state
// it changed, delivers the notifications it produced and runs the hooks
// waiting for this call, all outside the lock.
class SimulatedAudioHardware::Call {
public:
    Call(SimulatedAudioHardware& hal, HALCall call, AudioObjectID object,
         AudioObjectPropertySelector selector)
        : hal_(hal), call_(call), object_(object), selector_(selector) {}

    template <class Body>
    OSStatus operator()(Body&& body) {
        OSStatus status = kAudioHardwareNoError;
        std::vector<Notification> notifications;
        std::vector<std::function<void()>> hooks;
        {
            std::unique_lock lock(hal_.mutex_);
            hooks = hal_.takeHooks(call_, selector_, true);
        }
        for (auto& hook : hooks) hook();
        {
            std::lock_guard lock(hal_.mutex_);
            hal_.applyDueChanges();
            const auto fault = hal_.takeFault(call_, object_, selector_);
            status = fault ? *fault : body();
            hooks = hal_.takeHooks(call_, selector_, false);
            notifications.swap(hal_.pending_);
        }
        hal_.saveState();
        hal_.deliver(std::move(notifications));
        for (auto& hook : hooks) hook();
        return status;
    }

private:
    SimulatedAudioHardware& hal_;
    HALCall call_;
    AudioObjectID object_;
    AudioObjectPropertySelector selector_;
};

template <class Change>
void SimulatedAudioHardware::mutate(Change&& change) {
    std::vector<Notification> out;
    {
        std::lock_guard lock(mutex_);
        applyDueChanges();
        change();
        out.swap(pending_);
    }
    saveState();
    deliver(std::move(out));
}

}  // namespace sim
