/*
 * Removes the program's aggregate devices from a device list read once at the start, moving the
 * default output away first when it sits on one of them. The current output's ID is read afresh at
 * each check but matched against that first list. A problem with one device is recorded and the
 * loop goes on to the next, unless the current output can't be identified, which ends it. The
 * saved UID is dropped at the end, and any recorded failure keeps it for a later attempt.
 */
#include "VantrelAudio/MultiOutputCleanup.h"

#include <algorithm>
#include <memory>

#include "VantrelAudio/AudioDevice.h"
#include "VantrelAudio/HAL.h"
#include "VantrelAudio/HALListener.h"
#include "VantrelAudio/VantrelAudioError.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "platform/dispatch/RunLoop.h"

namespace {

// This is the budget for the whole wait in restoreSystemOutput, not for each wake-up.
constexpr Nanos kRestoreTimeout = std::chrono::milliseconds(500);

// A failed read and the unknown object ID both become nullopt, so callers have one "no output"
// case to handle.
std::optional<AudioObjectID> defaultOutputID() {
    const auto id = HAL::scalar<AudioObjectID>(kAudioObjectSystemObject,
                                               HAL::address(kAudioHardwarePropertyDefaultOutputDevice));
    if (!id || *id == kAudioObjectUnknown) return std::nullopt;
    return id;
}

}  // namespace

// The value is built on the first call and then shared. Its functions hold no state, so each call
// of one asks the hardware again.
const MultiOutputCleanup& MultiOutputCleanup::live() {
    static const MultiOutputCleanup instance{
        [] {
            std::vector<Device> found;
            for (const auto& device : AudioDevice::all()) found.push_back({device.id(), device.uid(), device.name()});
            return found;
        },
        defaultOutputID,
        restoreSystemOutput,
        [](AudioObjectID device) {
            VantrelAudioError::check(AudioHardwareDestroyAggregateDevice(device), "remove multi-output device");
        },
        []() -> std::optional<AudioObjectID> {
            const auto outputs = AudioDevice::outputs();
            // front() on an empty vector is undefined, so having no outputs must be answered
            // first.
            if (outputs.empty()) return std::nullopt;
            return outputs.front().id();
        },
    };
    return instance;
}

MultiOutputCleanup::Result MultiOutputCleanup::run(UserDefaults& defaults, const std::optional<Device>& session,
                                                   const std::vector<std::string>& memberUIDs) const {
    Result result;
    const auto all = devices();
    std::vector<Device> candidates;
    for (const auto& device : all) {
        // The prefix is required even with a session, so a session device with a foreign UID is
        // never a candidate. Without a session the prefix alone decides, which takes in leftovers
        // of earlier runs.
        if (device.uid.starts_with(kMultiUIDPrefix) && (!session || device.uid == session->uid)) {
            candidates.push_back(device);
        }
    }
    std::optional<std::string> saved = defaults.string(std::string(kPreviousOutputKey));
    // An empty saved UID counts as nothing saved. Left in place it would match no device and still
    // rule out the fallback output below.
    if (saved && saved->empty()) saved.reset();
    // A session without candidates goes on, so that the check for its unreadable UID can still
    // report a failure.
    if (candidates.empty() && !saved && !session) return result;

    // The current output, looked up in the list read at the start.
    const auto current = [&]() -> std::optional<Device> {
        // Only the ID is fresh; the UID and name come from the first list. An output that appeared
        // after that list was read is therefore reported as unidentified.
        const auto id = currentID();
        if (!id) return std::nullopt;
        const auto it = std::find_if(all.begin(), all.end(), [&](const Device& d) { return d.id == *id; });
        if (it == all.end() || it->uid.empty()) return std::nullopt;
        return *it;
    };
    // This runs before anything is destroyed: with the output unknown, there is no telling whether
    // a candidate is the device being played on.
    if (!current()) return {{}, {"Could not identify the current output; cleanup deferred"}};
    // A session device whose UID reads as empty fails the prefix test above and would be passed
    // over silently, so it is looked up by ID here.
    if (session && std::any_of(all.begin(), all.end(), [&](const Device& d) {
            return d.id == session->id && d.uid.empty();
        })) {
        return {{}, {"Could not identify the session's multi-output device"}};
    }

    for (const auto& candidate : candidates) {
        // The output is read again for each candidate because an earlier pass may have moved it.
        // Once it is unreadable the loop ends, and devices already removed stay in the result.
        const auto output = current();
        if (!output) {
            result.failures.push_back("Could not identify the current output before removing " + candidate.name);
            break;
        }
        if (output->id == candidate.id) {
            std::vector<Device> alternatives;
            for (const auto& device : all) {
                // This prefix is shorter than kMultiUIDPrefix, so it covers the multi-output
                // devices and others sharing it. It also keeps out candidates destroyed in earlier
                // passes, which are still in the first list.
                if (!device.uid.empty() && !device.uid.starts_with("app.qoval.vantrel.")) alternatives.push_back(device);
            }
            const auto withUID = [&](const std::string& uid) -> std::optional<AudioObjectID> {
                const auto it = std::find_if(alternatives.begin(), alternatives.end(),
                                             [&](const Device& d) { return d.uid == uid; });
                if (it == alternatives.end()) return std::nullopt;
                return it->id;
            };
            // The saved output comes first, then the members in order. With "A" saved but absent
            // and members "B" and "C", of which only "C" is present, the target is C's ID. If none
            // is present, the fallback is not asked because something was saved, and the candidate
            // stays.
            std::optional<AudioObjectID> target = saved ? withUID(*saved) : std::nullopt;
            for (auto uid = memberUIDs.begin(); !target && uid != memberUIDs.end(); ++uid) target = withUID(*uid);
            if (!target && !saved) target = fallbackOutput();
            if (!target) {
                result.failures.push_back("No available output to restore before removing " + candidate.name);
                continue;
            }
            try {
                restore(candidate.id, *target);
            } catch (const std::exception& e) {
                result.failures.push_back(candidate.name + ": " + e.what());
                continue;
            }
            // restore can return normally without the output having moved, for instance after its
            // timeout, so the result is read back. Destroying the device is allowed only once
            // another known device is the output.
            const auto now = current();
            if (!now || now->id == candidate.id) {
                result.failures.push_back("Default output change not confirmed; keeping " + candidate.name +
                                          " for retry");
                continue;
            }
        }
        try {
            destroy(candidate.id);
            result.removed.push_back(candidate.name);
        } catch (const std::exception& e) {
            result.failures.push_back(candidate.name + ": " + e.what());
        }
    }

    // If the output is still a multi-output device, the saved UID is kept without a failure, so a
    // later cleanup can still return to it.
    if (result.failures.empty() && saved) {
        const auto output = current();
        if (!output) {
            result.failures.push_back("Could not confirm the default output; keeping its saved UID for retry");
        } else if (!output->uid.starts_with(kMultiUIDPrefix)) {
            defaults.removeObject(std::string(kPreviousOutputKey));
        }
    }
    return result;
}

void MultiOutputCleanup::restoreSystemOutput(AudioObjectID from, AudioObjectID to) {
    // The listener's block shares ownership of the semaphore, so a notification running late on
    // the global queue still finds it alive.
    auto changed = std::make_shared<DispatchSemaphore>();
    std::shared_ptr<HALListener> listener;
    try {
        listener = std::make_shared<HALListener>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                                                 kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain,
                                                 DispatchQueue::global(), [changed] { changed->signal(); });
    } catch (const VantrelAudioError&) {
        // Without a listener the switch is made but not waited for.
    }
    const auto read = [] { return defaultOutputID().value_or(kAudioObjectUnknown); };
    // If the default output has already moved elsewhere, that choice is left alone. The listener
    // is registered before this point, so a change arriving right after the set call is not
    // missed.
    if (read() != from) return;
    VantrelAudioError::check([&] {
        const auto address = HAL::address(kAudioHardwarePropertyDefaultOutputDevice);
        return AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof to, &to);
    }(), "set default output");
    if (!listener) return;
    const Nanos deadline = RunLoop::main().now() + kRestoreTimeout;
    // A signal says only that the property changed, so the value is read again after each one. If
    // the first signal comes after 120 ms and the output is still `from`, the next wait lasts at
    // most 380 ms. Running out of time is not an error here; run() checks the outcome itself.
    for (;;) {
        const auto id = read();
        if (id != kAudioObjectUnknown && id != from) return;
        const Nanos left = deadline - RunLoop::main().now();
        if (left <= Nanos(0) || changed->wait(left) == DispatchWaitResult::timedOut) return;
    }
}
