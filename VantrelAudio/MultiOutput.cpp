#include "VantrelAudio/MultiOutput.h"

#include "VantrelAudio/HAL.h"
#include "VantrelAudio/HALListener.h"
#include "VantrelAudio/VantrelAudioError.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/UUID.h"

namespace {

// How long a composition written in place may take to show.
constexpr Nanos kCompositionTimeout = std::chrono::milliseconds(500);

// A failed read and a system without a default output both come back as kAudioObjectUnknown, so
// callers test for that value before comparing IDs.
AudioObjectID defaultOutputID() {
    return HAL::scalar<AudioObjectID>(kAudioObjectSystemObject, HAL::address(kAudioHardwarePropertyDefaultOutputDevice))
        .value_or(kAudioObjectUnknown);
}

void setDefaultOutput(AudioObjectID device) {
    const auto address = HAL::address(kAudioHardwarePropertyDefaultOutputDevice);
    VantrelAudioError::check(AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof device,
                                                        &device),
                             "set default output");
}

std::vector<AudioDevice> airPlayMembers(const std::vector<AudioDevice>& members) {
    std::vector<AudioDevice> airPlay;
    for (const auto& member : members) {
        if (member.transport() == AudioDevice::Transport::airPlay) airPlay.push_back(member);
    }
    return airPlay;
}

// The AirPlay member, which must be the only one and the system output.
AudioDevice airPlaySource(const std::vector<AudioDevice>& airPlay) {
    const AudioObjectID current = defaultOutputID();
    if (airPlay.size() != 1 || current == kAudioObjectUnknown || airPlay.front().id() != current) {
        throw VantrelAudioError::selectAirPlayOutput();
    }
    return airPlay.front();
}

std::vector<std::string> uidsOf(const std::vector<AudioDevice>& devices) {
    std::vector<std::string> uids;
    for (const auto& device : devices) uids.push_back(device.uid());
    return uids;
}

// A device nobody plays on any more: removed now, or left to the program's
// refused removals, which are tried again for a while.
void letGo(AudioObjectID device) noexcept {
    bool running = false;
    AudioDeviceIOProcID proc = nullptr;
    AudioObjectID tap = kAudioObjectUnknown;
    HAL::closeTapDevice(running, proc, device, tap);
}

// Counts after duplicates are dropped: the same device given twice leaves one member and throws.
std::vector<AudioDevice> usableMembers(const std::vector<AudioDevice>& members) {
    auto ordered = MultiOutput::orderedForClock(MultiOutput::distinct(members));
    if (ordered.size() < 2) throw VantrelAudioError::needsTwoOutputs();
    return ordered;
}

}  // namespace

// Only stores its arguments. start() fills in stacked_ or mirror_ afterwards, because
// observeMirror() needs weak_from_this(), which works only once a shared_ptr owns the session.
MultiOutput::MultiOutput(std::vector<AudioDevice> members, std::vector<std::string> memberUIDs, UserDefaults& defaults)
    : members_(std::move(members)),
      defaults_(defaults),
      memberUIDs_(std::move(memberUIDs)),
      cleanup_(MultiOutputCleanup::live()) {}

std::shared_ptr<MultiOutput> MultiOutput::start(const std::vector<AudioDevice>& members, UserDefaults& defaults) {
    auto ordered = usableMembers(members);
    auto uids = uidsOf(ordered);
    const auto airPlay = airPlayMembers(ordered);
    if (!airPlay.empty()) {
        // Made before ordered is moved into the session, and before any session exists, so a throw
        // here leaves nothing to stop.
        auto mirror = AirPlayMirror::make(airPlaySource(airPlay), ordered);
        std::shared_ptr<MultiOutput> session(new MultiOutput(std::move(ordered), std::move(uids), defaults));
        session->mirror_ = std::move(mirror);
        session->observeMirror();
        return session;
    }
    const auto device = startStacked(uids, defaults);
    std::shared_ptr<MultiOutput> session(new MultiOutput(std::move(ordered), std::move(uids), defaults));
    session->stacked_ = device;
    return session;
}

MultiOutputCleanup::Device MultiOutput::create(const std::vector<std::string>& uids) {
    // A fresh UUID gives every aggregate its own UID, so a replacement can exist beside the device
    // it replaces.
    const std::string uid = std::string(MultiOutputCleanup::kMultiUIDPrefix) + UUID::make();
    const CFDictionaryRef description = CFCreate(PropertyList(MultiOutput::description(uid, uids)));
    AudioObjectID id = kAudioObjectUnknown;
    const OSStatus status = AudioHardwareCreateAggregateDevice(description, &id);
    // Released before the check, which may throw and would otherwise leak the dictionary.
    CFRelease(description);
    VantrelAudioError::check(status, "create multi-output device");
    return {id, uid, std::string(deviceName)};
}

MultiOutputCleanup::Device MultiOutput::startStacked(const std::vector<std::string>& uids, UserDefaults& defaults) {
    const auto device = create(uids);
    // A leftover or one of the program's own devices is never the output to
    // return to.
    if (const AudioObjectID previous = defaultOutputID(); previous != kAudioObjectUnknown) {
        const auto uid = AudioDevice(previous).uid();
        if (!uid.empty() && !uid.starts_with(uidPrefix)) {
            defaults.set(std::string(MultiOutputCleanup::kPreviousOutputKey), uid);
        }
    }
    try {
        setDefaultOutput(device.id);
    } catch (const VantrelAudioError&) {
        // The cleanup puts the output back should the switch have happened
        // after all. Whatever keeps it from removing the device (an output
        // it cannot identify, a refused removal), no session owns the device
        // and nothing plays on it: it must not stay a public output of ours.
        if (MultiOutputCleanup::live().run(defaults, device, uids).removed.empty()) letGo(device.id);
        throw;
    }
    return device;
}

MultiOutput::~MultiOutput() {
    if (state_ != State::stopped) stop([](const std::string&) {});
    // Nobody is left to try again: what the audio system still refuses joins
    // the program's other refused removals, which are retried for a while.
    for (const auto& device : retired_) letGo(device.id);
}

AudioDevice MultiOutput::device() const { return mirror_ ? mirror_->source() : AudioDevice(stacked_.id); }

bool MultiOutput::isSystemOutput() const {
    // A session that is ending plays on its members no more: its device may
    // still be the output (the switch back failed), or the receiver it
    // mirrored still plays alone, but the output is not the session's.
    if (state_ != State::active) return false;
    const AudioObjectID current = defaultOutputID();
    return current != kAudioObjectUnknown && current == device().id();
}

std::optional<std::vector<float>> MultiOutput::mirrorPeaks() {
    if (!mirror_) return std::nullopt;
    return mirror_->peaks();
}

void MultiOutput::update(const std::vector<AudioDevice>& members) {
    auto ordered = usableMembers(members);
    auto uids = uidsOf(ordered);
    if (state_ != State::active || uids == memberUIDs_) return;
    // Every change is a chance to remove what earlier rebuilds left behind.
    removeRetired([](const std::string&) {});
    const auto airPlay = airPlayMembers(ordered);
    if (!airPlay.empty()) {
        const auto source = airPlaySource(airPlay);
        if (mirror_ && mirror_->source() == source) {
            mirror_->update(ordered);
        } else {
            auto mirror = AirPlayMirror::make(source, ordered);
            if (!mirror_) {
                const auto result = cleanup_.run(defaults_, stacked_, memberUIDs_);
                if (!result.failures.empty()) {
                    mirror->stop();
                    throw MultiOutputError(1, result.failures.front());
                }
                stacked_ = {};
            }
            mirror_ = std::move(mirror);  // an old mirror stops as it goes
            observeMirror();
        }
    } else if (mirror_) {
        stacked_ = startStacked(uids, defaults_);
        mirror_->stop();
        mirror_.reset();
    } else {
        updateStacked(uids);
    }
    members_ = std::move(ordered);
    memberUIDs_ = std::move(uids);
}

void MultiOutput::updateStacked(const std::vector<std::string>& uids) {
    const AudioObjectID device = stacked_.id;
    const std::string uid = stacked_.uid;
    const auto observe = [device](std::function<void()> signal) -> std::function<void()> {
        auto listener = std::make_shared<HALListener>(device, kAudioAggregateDevicePropertyFullSubDeviceList,
                                                      kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain,
                                                      DispatchQueue::global(), std::move(signal));
        return [listener] { listener->cancel(); };
    };
    const auto write = [&] {
        const CFDictionaryRef composition = CFCreate(PropertyList(description(uid, uids)));
        const auto address = HAL::address(kAudioAggregateDevicePropertyComposition);
        const OSStatus status =
            AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof composition, &composition);
        CFRelease(composition);
        return status == kAudioHardwareNoError;
    };
    const auto matches = [&] {
        return HAL::object<std::vector<std::string>>(device, HAL::address(kAudioAggregateDevicePropertyFullSubDeviceList)) ==
               uids;
    };
    if (!applyComposition(kCompositionTimeout, observe, write, matches)) rebuild(uids);
}

bool MultiOutput::applyComposition(Nanos timeout,
                                   const std::function<std::function<void()>(std::function<void()>)>& observe,
                                   const std::function<bool()>& write, const std::function<bool()>& matches) {
    // Shared with the listener, because a notification already queued may still signal after this
    // function has returned.
    auto changed = std::make_shared<DispatchSemaphore>();
    // Registered before the write, so a change that shows at once is not missed.
    const auto cancel = observe([changed] { changed->signal(); });
    if (!write()) {
        cancel();
        return false;
    }
    const Nanos deadline = RunLoop::main().now() + timeout;
    for (;;) {
        if (matches()) {
            cancel();
            return true;
        }
        // The time left is worked out anew on each round, so unrelated notifications cannot
        // stretch the wait: with 500 ms allowed and a signal after 200 ms, the next wait lasts at
        // most 300 ms.
        const Nanos left = deadline - RunLoop::main().now();
        if (left <= Nanos(0) || changed->wait(left) == DispatchWaitResult::timedOut) break;
    }
    cancel();
    // One last look, in case the list changed without a signal arriving in time.
    return matches();
}

// The replacement becomes the default output only if the old aggregate still was, so an output the
// user chose meanwhile is kept. The old device goes last; if the switch fails, the replacement is
// retired instead and stacked_ stays.
void MultiOutput::rebuild(const std::vector<std::string>& uids) {
    const AudioObjectID current = defaultOutputID();
    const auto old = stacked_;
    const auto replacement = create(uids);
    if (current != kAudioObjectUnknown && current == old.id) {
        try {
            setDefaultOutput(replacement.id);
        } catch (const VantrelAudioError&) {
            retire(replacement);
            throw;
        }
    }
    stacked_ = replacement;
    retire(old);
}

void MultiOutput::retire(const MultiOutputCleanup::Device& device) {
    if (!HAL::removalDone(AudioHardwareDestroyAggregateDevice(device.id))) retired_.push_back(device);
}

// Reports each device that is refused again and keeps it for the next call. updateStacked() passes
// a silent report, while stop() passes on its caller's.
bool MultiOutput::removeRetired(const std::function<void(const std::string&)>& report) {
    std::erase_if(retired_, [&](const MultiOutputCleanup::Device& device) {
        const OSStatus status = AudioHardwareDestroyAggregateDevice(device.id);
        if (HAL::removalDone(status)) return true;
        report(device.name + ": " + VantrelAudioError::coreAudio("remove multi-output device", status).errorDescription());
        return false;
    });
    return retired_.empty();
}

void MultiOutput::observeMirror() {
    mirror_->onFailure = [weak = weak_from_this()](const VantrelAudioError& error) {
        const auto session = weak.lock();
        if (!session) return;
        // The mirror stopped itself; the session has ended only once no
        // device of an earlier stacked stretch remains.
        session->state_ = session->removeRetired([](const std::string&) {}) ? State::stopped : State::stopping;
        if (session->onFailure) session->onFailure(error);
    };
}

bool MultiOutput::stop(const std::function<void(const std::string&)>& report) {
    if (state_ == State::stopped) return true;
    state_ = State::stopping;
    bool complete = true;
    if (mirror_) {
        mirror_->stop();
    } else {
        const auto result = cleanup_.run(defaults_, stacked_, memberUIDs_);
        for (const auto& message : result.failures) report(message);
        complete = result.failures.empty();
    }
    // Devices replaced in a stacked stretch go too, whatever the mode now.
    if (!removeRetired(report)) complete = false;
    if (complete) state_ = State::stopped;
    return complete;
}

std::vector<std::string> MultiOutput::recoverAfterCrash(UserDefaults& defaults,
                                                        const std::function<void(const std::string&)>& report) {
    // Runs without a session, so there is no current device or member list to pass.
    const auto result = MultiOutputCleanup::live().run(defaults, std::nullopt, {});
    for (const auto& message : result.failures) report(message);
    return result.removed;
}
