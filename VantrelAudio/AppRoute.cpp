/*
 * Builds, changes and tears down the audio path of a route. The start() variants and mirror()
 * create the object, call openAudio() and observeOutputs(), and undo everything with stop() if a
 * step throws. openAudio() makes the tap, the route device and the IO block in that order, since
 * the device names the tap and the block runs on the device. On an app route refreshProcesses()
 * later chooses between update(), which edits the living tap, and replaceAudio(), which closes and
 * reopens. The render block shares gain_ and meter_ with the route, which is how setGain() reaches
 * running audio.
 */
#include "VantrelAudio/AppRoute.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "VantrelAudio/HAL.h"
#include "VantrelAudio/HALListener.h"
#include "VantrelAudio/MultiOutput.h"
#include "VantrelAudio/RouteRenderCallback.h"
#include "platform/foundation/UUID.h"

namespace {

constexpr std::int64_t kDefaultRampFrames = 480;

// A set, so that lists naming the same processes in another order compare equal.
std::set<AudioObjectID> idsOf(const AppRoute::Processes& processes) {
    std::set<AudioObjectID> ids;
    for (const auto& p : processes) ids.insert(p.id());
    return ids;
}

std::vector<AudioObjectID> idListOf(const AppRoute::Processes& processes) {
    std::vector<AudioObjectID> ids;
    for (const auto& p : processes) ids.push_back(p.id());
    return ids;
}

}  // namespace

std::int64_t AppRoute::rampLength(Float64 rate) {
    // Written as a negation so that NaN also takes the default, along with zero and negative
    // rates.
    if (!(rate > 0)) return kDefaultRampFrames;
    const double frames = std::round(rate * 0.01);
    // Keeps the cast below in range; an infinite rate ends here too.
    if (!(frames < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) return kDefaultRampFrames;
    // 44100 gives 441 frames; a rate of 30 would round to 0 and is raised to 1.
    return std::max<std::int64_t>(static_cast<std::int64_t>(frames), 1);
}

AppRoute::AppRoute(Processes processes, std::vector<AudioDevice> outputs, float initialGain)
    : processes_(std::move(processes)),
      outputs_(std::move(outputs)),
      meter_(std::make_shared<Meter>()),
      gain_(std::make_shared<AtomicGain>(initialGain)) {}

AppRoute::~AppRoute() { stop(); }

std::shared_ptr<AppRoute> AppRoute::startCore(Processes processes, std::vector<AudioDevice> outputs,
                                              CapturePermission::Status permission, float initialGain) {
    // The order is settled before construction because outputs_ is const and checkLayout() later
    // compares the route device's own list with it.
    if (outputs.size() >= 2) outputs = MultiOutput::orderedForClock(MultiOutput::distinct(outputs));
    if (permission == CapturePermission::Status::denied) throw VantrelAudioError::captureDenied();
    if (outputs.empty()) throw VantrelAudioError::noSuchDevice("no output selected");
    for (const auto& output : outputs) {
        if (HAL::channelCount(output.id(), kAudioObjectPropertyScopeOutput) < 1) {
            throw VantrelAudioError::noSuchDevice("device " + std::to_string(output.id()) +
                                                  " has no output channels");
        }
    }
    // A shared_ptr must own the route before observeOutputs() runs, as that calls
    // shared_from_this().
    std::shared_ptr<AppRoute> route(new AppRoute(std::move(processes), std::move(outputs), initialGain));
    try {
        route->openAudio();
        route->observeOutputs();
    } catch (...) {
        // Closes whatever openAudio() had created before the throw and drops the observations made
        // so far.
        route->stop();
        throw;
    }
    return route;
}

std::shared_ptr<AppRoute> AppRoute::start(const std::string& app, const std::vector<AudioDevice>& outputs,
                                          CapturePermission::Status permission, float initialGain) {
    auto processes = AudioProcess::belonging(app);
    // The app needs an audio process at the start; only a running route may see its list become
    // empty and wait.
    if (processes.empty()) throw VantrelAudioError::noAudioProcess(app);
    auto route = startCore(std::move(processes), outputs, permission, initialGain);
    // Set before the listener exists, because refreshProcesses() dereferences it without a check.
    route->appBundleID_ = app;
    std::weak_ptr<AppRoute> weak = route;
    try {
        route->processListener_ = RouteObservation::make(
            [](RouteObservation::Action changed) -> RouteObservation::Action {
                auto listener = HALListener::processes(std::move(changed));
                return [listener] { listener->cancel(); };
            },
            [weak] {
                if (auto self = weak.lock()) self->refreshProcesses();
            },
            [weak](const VantrelAudioError& error) {
                auto self = weak.lock();
                if (!self) return;
                // The error is stored and the route stopped before the callback, so onFailure
                // finds a finished route.
                self->lastError_ = error;
                self->stop();
                if (self->onFailure) self->onFailure(error);
            });
    } catch (...) {
        route->stop();
        throw;
    }
    return route;
}

std::shared_ptr<AppRoute> AppRoute::start(const std::string& app, const AudioDevice& output) {
    return start(app, {output}, CapturePermission::status(), 1.0F);
}

std::shared_ptr<AppRoute> AppRoute::start(const std::string& app, const AudioDevice& output,
                                          CapturePermission::Status permission) {
    return start(app, {output}, permission, 1.0F);
}

std::shared_ptr<AppRoute> AppRoute::start(const Processes& processes, const AudioDevice& output) {
    return startCore(processes, {output}, CapturePermission::status(), 1.0F);
}

std::shared_ptr<AppRoute> AppRoute::start(const Processes& processes, const std::vector<AudioDevice>& outputs) {
    return startCore(processes, outputs, CapturePermission::status(), 1.0F);
}

std::shared_ptr<AppRoute> AppRoute::mirror(const AudioDevice& source, const AudioDevice& destination) {
    if (CapturePermission::status() == CapturePermission::Status::denied) {
        throw VantrelAudioError::captureDenied();
    }
    if (HAL::channelCount(destination.id(), kAudioObjectPropertyScopeOutput) < 1) {
        throw VantrelAudioError::noSuchDevice("device " + std::to_string(destination.id()) +
                                              " has no output channels");
    }
    // The process list stays empty and no process listener is made: the tap below covers processes
    // by exclusion, so there is no list to follow.
    std::shared_ptr<AppRoute> route(new AppRoute({}, {destination}, 1.0F));
    // Excluding nobody captures every process that plays to the first output stream (index 0) of
    // the source.
    auto tap = CATapDescription::excludingProcesses({}, source.uid(), 0);
    // The source must stay audible, unlike an app route, whose tap mutes the original.
    tap.muteBehavior = CATapDescription::MuteBehavior::unmuted;
    try {
        route->openAudio(std::move(tap));
        route->observeOutputs();
    } catch (...) {
        route->stop();
        throw;
    }
    return route;
}

void AppRoute::setGain(float gain) { gain_->store(gain); }

bool AppRoute::hasRenderedUnityGain() const { return gain_->renderedUnity(); }

// With no process left the audio is closed and running_ no longer tells the whole story; the
// listener still marks the route as waiting.
bool AppRoute::isRunning() const { return running_ || processListener_ != nullptr; }

void AppRoute::stop() {
    // Dropping an observation ends its subscription.
    processListener_.reset();
    aliveListeners_.clear();
    closeAudio();
}

std::optional<AudioStreamBasicDescription> AppRoute::tapFormat() const {
    // An id of 0 means that no tap is open, as before the first open or while the route waits.
    if (tapID_ == 0) return std::nullopt;
    AudioStreamBasicDescription format{};
    UInt32 size = sizeof format;
    const auto address = HAL::address(kAudioTapPropertyFormat);
    if (AudioObjectGetPropertyData(tapID_, &address, 0, nullptr, &size, &format) != 0) return std::nullopt;
    return format;
}

void AppRoute::openAudio() {
    auto tap = CATapDescription::stereoMixdownOfProcesses(idListOf(processes_));
    // Silences the app on its usual output while the route reads the tap; otherwise it would be
    // heard there as well as on the chosen outputs.
    tap.muteBehavior = CATapDescription::MuteBehavior::mutedWhenTapped;
    openAudio(std::move(tap));
}

void AppRoute::openAudio(CATapDescription tap) {
    tap.name = "Vantrel";
    tap.isPrivate = true;
    // A throw here or below leaves the ids stored so far in the members, where the next
    // closeAudio() picks them up. Callers must therefore follow a failed open with stop() or
    // replaceAudio().
    VantrelAudioError::check(AudioHardwareCreateProcessTap(tap, &tapID_), "create process tap");
    // Kept because update() copies this description and changes nothing but its processes.
    tap_ = tap;

    std::vector<std::string> outputUIDs;
    for (const auto& output : outputs_) outputUIDs.push_back(output.uid());
    // A new UUID for each open, so a reopened route does not reuse the identifier of the device it
    // just closed.
    const std::string routeUID = std::string(MultiOutput::uidPrefix) + "route." + UUID::make();
    const CFDictionaryRef description = CFCreate(PropertyList(aggregateDescription(routeUID, outputUIDs, tap.uuid)));
    const OSStatus created = AudioHardwareCreateAggregateDevice(description, &aggregateID_);
    // Released before the status is checked, since check() may throw and the reference would leak.
    CFRelease(description);
    VantrelAudioError::check(created, "create route device");

    std::optional<std::vector<int>> channelMap;
    // A single output needs no map; with several, the layout must be proven before any sound is
    // rendered.
    if (outputs_.size() >= 2) channelMap = checkLayout(outputUIDs);

    // Clears the report of an earlier open, so hasRenderedUnityGain() speaks for the new callback
    // only.
    gain_->reportUnity(false);

    Float64 rate = HAL::scalar<Float64>(aggregateID_, HAL::address(kAudioDevicePropertyNominalSampleRate)).value_or(0);
    // Falls back to the rate of the tap, and then to 0, for which rampLength() gives its default.
    if (!(rate > 0)) {
        const auto format = tapFormat();
        rate = format ? format->mSampleRate : 0;
    }
    auto render = std::make_shared<RouteRenderCallback>(gain_, meter_, std::move(channelMap), rampLength(rate));

    ioQueue_ = DispatchQueue::makeSerial("app.qoval.vantrel.route", DispatchQueue::QoS::userInteractive);
    VantrelAudioError::check(
        AudioDeviceCreateIOProcIDWithBlock(
            &procID_, aggregateID_, ioQueue_,
            [render](const AudioTimeStamp*, const AudioBufferList* inputs, const AudioTimeStamp*,
                     AudioBufferList* outputs, const AudioTimeStamp*) { (*render)(inputs, outputs); }),
        "create IO callback");
    VantrelAudioError::check(AudioDeviceStart(aggregateID_, procID_), "start route device");
    // Set only after the start succeeded, so closeAudio() can tell a started device from one that
    // was merely created.
    running_ = true;
}

// Verifies that the route device really consists of the chosen outputs and returns, for each of
// its output channels, the channel number within its own device. Two stereo outputs give 0, 1, 0,
// 1; a stereo output followed by one with four channels gives 0, 1, 0, 1, 2, 3.
std::vector<int> AppRoute::checkLayout(const std::vector<std::string>& outputUIDs) const {
    const auto unsupported = [] {
        return VantrelAudioError::coreAudio("read multi-device app output layout",
                                            kAudioDeviceUnsupportedFormatError);
    };
    const auto full = HAL::object<std::vector<std::string>>(
        aggregateID_, HAL::address(kAudioAggregateDevicePropertyFullSubDeviceList));
    // Order counts here, because the map below is laid out in the order of outputs_.
    if (!full || *full != outputUIDs) throw unsupported();
    const auto active = HAL::array<AudioObjectID>(
        aggregateID_, HAL::address(kAudioAggregateDevicePropertyActiveSubDeviceList), 0);
    std::set<AudioObjectID> wanted;
    for (const auto& output : outputs_) wanted.insert(output.id());
    // Here only membership counts: an output that is listed but not active would leave its
    // channels missing.
    if (std::set<AudioObjectID>(active.begin(), active.end()) != wanted) throw unsupported();
    std::vector<int> map;
    int total = 0;
    for (const auto& output : outputs_) {
        const int channels = HAL::channelCount(output.id(), kAudioObjectPropertyScopeOutput);
        if (channels < 1) throw unsupported();
        for (int c = 0; c < channels; ++c) map.push_back(c);
        total += channels;
    }
    // A different total would shift the map against the real channels, so the route is refused.
    if (HAL::channelCount(aggregateID_, kAudioObjectPropertyScopeOutput) != total) throw unsupported();
    return map;
}

void AppRoute::closeAudio() {
    HAL::closeTapDevice(running_, procID_, aggregateID_, tapID_);
    tap_.reset();
    // Let go only after the device is closed, since the IO block runs on this queue.
    ioQueue_.reset();
}

void AppRoute::observeOutputs() {
    std::weak_ptr<AppRoute> weak = shared_from_this();
    for (const auto& output : outputs_) {
        // The check needs only the id, so it captures neither the route nor a reference to it.
        const AudioObjectID id = output.id();
        aliveListeners_.push_back(RouteObservation::make(
            [output](RouteObservation::Action changed) -> RouteObservation::Action {
                auto listener = HALListener::isAlive(output, std::move(changed));
                return [listener] { listener->cancel(); };
            },
            [id] {
                const auto alive = HAL::scalar<UInt32>(id, HAL::address(kAudioDevicePropertyDeviceIsAlive));
                if (!alive || *alive == 0) {
                    throw VantrelAudioError::noSuchDevice("disconnected device " + std::to_string(id));
                }
            },
            [weak](const VantrelAudioError& error) {
                if (auto self = weak.lock()) self->fail(error, true);
            }));
    }
}

void AppRoute::refreshProcesses() {
    const auto fresh = AudioProcess::belonging(*appBundleID_);
    const auto freshIDs = idsOf(fresh);
    const auto currentIDs = idsOf(processes_);
    // Notifications that leave the set of processes unchanged must not disturb the sound.
    if (freshIDs == currentIDs) return;
    // Also true when either list is empty. From {5, 6} to {6, 7} the tap is updated; from {5, 6}
    // to {8}, or to nothing, the audio is replaced.
    const bool disjoint = std::none_of(freshIDs.begin(), freshIDs.end(),
                                       [&](AudioObjectID id) { return currentIDs.contains(id); });
    try {
        if (disjoint) {
            replaceAudio(fresh);
        } else {
            update(fresh);
        }
    } catch (const VantrelAudioError& error) {
        // Only a vanished audio object is worth a second try; other errors go on to the caller.
        if (error.kind() != VantrelAudioError::Kind::coreAudio || error.status() != kAudioHardwareBadObjectError) {
            throw;
        }
        // A process went away while the tap was being updated: build anew once.
        replaceAudio(AudioProcess::belonging(*appBundleID_));
    }
}

void AppRoute::update(const Processes& fresh) {
    // Needs an open tap and at least one process; an empty list is the business of replaceAudio().
    if (!running_ || !tap_ || fresh.empty()) return;
    if (idsOf(fresh) == idsOf(processes_)) return;
    CATapDescription description = *tap_;
    description.processes = idListOf(fresh);
    // The value of this property is an object reference, so the call gets the address of the
    // pointer and the size of the pointer, not of the description.
    const CATapDescription* reference = &description;
    const auto address = HAL::address(kAudioTapPropertyDescription);
    VantrelAudioError::check(AudioObjectSetPropertyData(tapID_, &address, 0, nullptr, sizeof reference, &reference),
                             "update the tapped processes");
    // The members change only once the system has accepted the new list, so after an error they
    // still describe the old tap.
    tap_ = std::move(description);
    processes_ = fresh;
    if (onProcessesChanged) onProcessesChanged(processes_);
}

void AppRoute::replaceAudio(const Processes& fresh) {
    closeAudio();
    // Must come before openAudio(), which builds the tap from processes_. If opening throws, the
    // new list stays and onProcessesChanged is not called.
    processes_ = fresh;
    if (!processes_.empty()) openAudio();
    if (onProcessesChanged) onProcessesChanged(processes_);
}

void AppRoute::fail(const VantrelAudioError& error, bool outputLost) {
    lastError_ = error;
    // Stopped before the callbacks, which may then look at lastError() and start another route.
    stop();
    if (outputLost && onOutputLost) onOutputLost();
    if (onFailure) onFailure(error);
}

PropertyList::Dictionary AppRoute::aggregateDescription(const std::string& uid,
                                                        const std::vector<std::string>& outputUIDs,
                                                        const std::string& tapUID) {
    // The entries set below replace any of the same key in this shared description.
    auto description = MultiOutput::description(uid, outputUIDs);
    description["uid"] = uid;
    description["name"] = "Vantrel Route";
    // Not stacked: the outputs' channels lie one after another, as checkLayout() expects, and do
    // not all carry the same signal.
    description["stacked"] = 0;
    description["private"] = 1;
    description["tapautostart"] = 1;
    // The tap is named by its UUID, and drift compensation keeps it in step with the device's
    // clock.
    description["taps"] = PropertyList::Array{PropertyList::Dictionary{{"uid", tapUID}, {"drift", 1}}};
    return description;
}
