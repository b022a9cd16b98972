// What tests make the simulated hardware do: calls that fail, code that
// runs around a chosen call, and accepted changes that take effect late or
// never.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/dispatch/RunLoop.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedAudioHardwareCall.h"

namespace sim {

// ---------------------------------------------------------------------------
// Fault injection.

void SimulatedAudioHardware::inject(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
}

// Drops hooks and late reports as well as faults. Changes already waiting in pendingChanges_ still
// take effect, and the call counts, tap format and short list behaviour stay as they are.
void SimulatedAudioHardware::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
    hooks_.clear();
    lateReports_.clear();
}

void SimulatedAudioHardware::reportLate(LateReport report) {
    // applyChange treats every selector but the composition as a default output, so any other
    // property has to be refused here.
    if (report.selector != kAudioAggregateDevicePropertyComposition &&
        report.selector != kAudioHardwarePropertyDefaultOutputDevice &&
        report.selector != kAudioHardwarePropertyDefaultSystemOutputDevice) {
        throw std::invalid_argument("reportLate: only a composition or a default output can be reported late");
    }
    std::lock_guard lock(mutex_);
    lateReports_.push_back(report);
}

void SimulatedAudioHardware::afterCall(HALCall call, AudioObjectPropertySelector selector,
                                       std::function<void()> action, int times) {
    std::lock_guard lock(mutex_);
    hooks_.push_back(Hook{call, selector, std::move(action), times, false});
}

void SimulatedAudioHardware::beforeCall(HALCall call, AudioObjectPropertySelector selector,
                                        std::function<void()> action, int times) {
    std::lock_guard lock(mutex_);
    // The action runs without the lock and before takeFault is asked, so it can inject a fault
    // that hits the very call it precedes.
    hooks_.push_back(Hook{call, selector, std::move(action), times, true});
}

void SimulatedAudioHardware::setTapFormat(std::optional<AudioStreamBasicDescription> format) {
    std::lock_guard lock(mutex_);
    tapFormat_ = format;
}

void SimulatedAudioHardware::setShortListRead(ShortListRead behaviour) {
    std::lock_guard lock(mutex_);
    shortListRead_ = behaviour;
}

int SimulatedAudioHardware::callCount(HALCall call,
                                      std::optional<AudioObjectPropertySelector> selector) const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [key, count] : calls_) {
        // Without a selector the counts of all selectors are added: two calls with one and three
        // with another give 5.
        if (key.first == call && (!selector || key.second == *selector)) total += count;
    }
    return total;
}

int SimulatedAudioHardware::listenerCount(std::optional<AudioObjectID> object) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
        return !object || l.object == *object;
    }));
}

std::optional<OSStatus> SimulatedAudioHardware::takeFault(HALCall call, AudioObjectID object,
                                                          AudioObjectPropertySelector selector) {
    // Counted before any fault is looked for, so calls that fail by injection are included in
    // callCount.
    ++calls_[{call, selector}];
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // An unset object or selector matches anything, and the earliest injected match wins.
        if (it->call != call || (it->object && *it->object != object) ||
            (it->selector && *it->selector != selector)) {
            continue;
        }
        const OSStatus status = it->status;
        // A fault with times 2 fails two calls and is then removed; one with times 0 or less stays
        // until clearFaults. The status was copied first because erasing destroys the entry.
        if (it->times > 0 && --it->times == 0) faults_.erase(it);
        return status;
    }
    return std::nullopt;
}

std::vector<std::function<void()>> SimulatedAudioHardware::takeHooks(
    HALCall call, AudioObjectPropertySelector selector, bool before) {
    // Returns copies, since the caller runs them after releasing the lock, when their entries may
    // be gone and the actions may register further hooks. Unlike a fault's, a hook's selector must
    // match exactly.
    std::vector<std::function<void()>> actions;
    for (auto it = hooks_.begin(); it != hooks_.end();) {
        if (it->call == call && it->selector == selector && it->before == before) {
            actions.push_back(it->action);
            // Counts down without testing for a positive start, so a hook registered with times 0
            // goes to -1 and is kept.
            if (--it->times == 0) {
                it = hooks_.erase(it);
                continue;
            }
        }
        ++it;
    }
    return actions;
}

// ---------------------------------------------------------------------------
// Changes that take effect late.

std::optional<std::optional<Nanos>> SimulatedAudioHardware::takeLateReport(AudioObjectID object,
                                                                           AudioObjectPropertySelector selector) {
    // The result has three cases: empty means no report applies, a present but empty inner value
    // means the change gets lost, and an inner value is the delay.
    for (auto it = lateReports_.begin(); it != lateReports_.end(); ++it) {
        if (it->selector != selector || (it->object && *it->object != object)) continue;
        const auto delay = it->delay;
        if (it->times > 0 && --it->times == 0) lateReports_.erase(it);
        return delay;
    }
    return std::nullopt;
}

void SimulatedAudioHardware::requestChange(PendingChange change, std::optional<std::optional<Nanos>> late) {
    if (late && !*late) return;  // accepted, and lost
    std::optional<Nanos> waitFor;
    for (const auto& pending : pendingChanges_) {
        // Each due time is at least that of the change before it for the same property, so the
        // last match is also the latest.
        if (pending.object == change.object && pending.selector == change.selector) waitFor = pending.due;
    }
    // Applied at once only if nothing older is waiting; otherwise the older change would later
    // overwrite this newer one.
    if (!late && !waitFor) {
        applyChange(change);
        return;
    }
    // At time 100 with a delay of 50, a change behind one due at 400 is due at 400, not 150.
    change.due = std::max(RunLoop::main().now() + (late ? **late : Nanos{0}), waitFor.value_or(Nanos{0}));
    // Reads make it when they find it due (a main thread that waits for it
    // cannot run this); the run loop makes it on time for the listeners.
    RunLoop::main().schedule(change.due, [weak = std::weak_ptr(self_)] {
        // The weak pointer turns this into a no-op once the hardware is destroyed. The empty
        // change suffices because mutate applies whatever is due before running it, then delivers
        // the announcements.
        if (const auto self = weak.lock()) (*self)->mutate([] {});
    });
    pendingChanges_.push_back(std::move(change));
}

void SimulatedAudioHardware::applyChange(const PendingChange& change) {
    if (change.selector == kAudioAggregateDevicePropertyComposition) {
        const auto it = devices_.find(change.object);
        // The aggregate may likewise have been removed in the meantime; the change is then dropped
        // silently.
        if (it != devices_.end() && it->second.aggregate) setComposition(change.object, change.composition);
        return;
    }
    // The device may have left while the change waited.
    const auto it = devices_.find(change.device);
    if (it != devices_.end() && !it->second.spec.outputStreams.empty()) setDefault(change.selector, change.device);
}

// Call and mutate run this under the lock before their own work, so that work sees every change
// already due. At time 300, changes due at 100, 400 and 250 leave only the one due at 400 waiting.
void SimulatedAudioHardware::applyDueChanges() {
    if (pendingChanges_.empty()) return;
    const Nanos now = RunLoop::main().now();
    std::vector<PendingChange> waiting;
    // A change waits for the earlier ones of its property, so a change that
    // is not due yet holds back only later ones that are not due either.
    for (auto& change : std::exchange(pendingChanges_, {})) {
        if (change.due <= now) {
            applyChange(change);
        } else {
            waiting.push_back(std::move(change));
        }
    }
    pendingChanges_ = std::move(waiting);
}

}  // namespace sim
