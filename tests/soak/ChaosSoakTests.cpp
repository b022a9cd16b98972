// A seeded chaos soak: the menu-bar controller with its routing controller,
// saved rules and volumes and playing together, on the simulated Mac in
// virtual time, under a random stream of events — devices coming and going
// (also in the middle of a pass), apps and their helpers starting and
// stopping sound, the system output moving, the AirPlay receiver
// reconnecting under a new session UID, rules, volumes and the permission
// changing, playing together started, changed and stopped, HAL calls failing
// with random statuses and composition changes confirmed late or never.
//
// After every event each tap, aggregate and IO block must have an owner, no
// process may be captured twice and no running route may play to a device
// that is gone; once the faults are over and the retries have run, no
// listener may be left on a vanished device or process, every waiting app
// must show exactly its status text, the system output must not be left on
// a device of the program's own without its session, and the saved rules and
// volumes, in memory and on disk, must be what the soak chose.
//
// VANTREL_SOAK_EVENTS sets the number of events (default 300),
// VANTREL_SOAK_SEED the seed (default 1). A failure names the seed and the
// event, and the same seed replays the same run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>

#include "VantrelAudio/AppRoute.h"
#include "VantrelAudio/HAL.h"
#include "VantrelAudio/MultiOutput.h"
#include "VantrelAudio/ProcessCatalog.h"
#include "platform/foundation/OSLogStore.h"
#include "platform/sim/SimulatedSystem.h"
#include "tests/application/MenuBarFixture.h"

namespace {

using Status = CapturePermission::Status;

const std::vector<std::string> kApps = {"com.example.music", "com.example.browser", "com.example.meet"};
constexpr const char* kReceiver = "0E6C3F52-7A1D-4C8B-9F20-5D4E3B2A1C0F";
// What every target of the AirPlay receiver compares as, whatever session
// UID it was saved or re-pointed with.
constexpr const char* kAirPlayKey = "<Living Room>";

enum class Event {
    plug,
    unplug,
    unplugMidPass,
    soundStarts,
    soundStops,
    helperAppears,
    helperLeaves,
    systemOutputMoves,
    airPlayReconnects,
    toggleRule,
    clearRule,
    moveVolume,
    flipPermission,
    playTogether,
    changePlayingTogether,
    stopPlayingTogether,
    halFaults,
    lateConfirmation,
    popover,
};

const char* name(Event event) {
    switch (event) {
        case Event::plug: return "device plugged";
        case Event::unplug: return "device unplugged";
        case Event::unplugMidPass: return "device unplugged in a pass";
        case Event::soundStarts: return "sound starts";
        case Event::soundStops: return "sound stops";
        case Event::helperAppears: return "helper appears";
        case Event::helperLeaves: return "helper leaves";
        case Event::systemOutputMoves: return "system output moves";
        case Event::airPlayReconnects: return "AirPlay reconnects";
        case Event::toggleRule: return "rule toggled";
        case Event::clearRule: return "rule cleared";
        case Event::moveVolume: return "volume moved";
        case Event::flipPermission: return "permission flipped";
        case Event::playTogether: return "playing together started";
        case Event::changePlayingTogether: return "playing together changed";
        case Event::stopPlayingTogether: return "playing together stopped";
        case Event::halFaults: return "HAL calls fail";
        case Event::lateConfirmation: return "confirmation late or never";
        case Event::popover: return "popover opened or closed";
    }
    return "?";
}

std::uint64_t environmentNumber(const char* variable, std::uint64_t fallback) {
    const char* text = std::getenv(variable);
    if (!text || !*text) return fallback;
    return std::strtoull(text, nullptr, 10);
}

class ChaosSoak : public MenuBar {
protected:
    ChaosSoak() {
        for (const auto& spec : sim::World::standard().devices) {
            if (spec.airPlayReceiver) {
                airPlay = spec;
                airPlayUIDs.insert(spec.uid);
            } else {
                wired.push_back(spec);
            }
        }
        hw().setRecordLimit(2048);
        // The user once picked the receiver in Control Center, so the log
        // tells which receiver is behind its session device.
        OSLogStore::local().clear();
        hw().setDefaultOutput(*hw().deviceWithUID(airPlay.uid));
        hw().setDefaultOutput(*hw().deviceWithUID("BuiltInSpeakerDevice"));
        mac.time().advance(1);
    }

    // MARK: - Randomness

    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
    template <class T>
    const T& pick(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(between(0, static_cast<int>(items.size()) - 1))];
    }

    // MARK: - The world as the soak knows it (read from the model, not the HAL)

    std::string airPlayUID() const { return airPlay.uid; }
    bool present(const std::string& uid) { return hw().deviceWithUID(uid).has_value(); }
    /// The UIDs of the physical output devices present now.
    std::vector<std::string> presentUIDs() {
        std::vector<std::string> uids;
        for (const auto& spec : wired) {
            if (present(spec.uid)) uids.push_back(spec.uid);
        }
        if (present(airPlay.uid)) uids.push_back(airPlay.uid);
        return uids;
    }
    std::vector<std::string> knownUIDs() const {
        std::vector<std::string> uids;
        for (const auto& spec : wired) uids.push_back(spec.uid);
        uids.push_back(airPlay.uid);
        return uids;
    }
    std::string key(const SavedRoutes::Target& target) const {
        if (target.receiverID == kReceiver || airPlayUIDs.contains(target.uid)) return kAirPlayKey;
        return target.uid;
    }
    std::string key(const std::string& uid) const { return airPlayUIDs.contains(uid) ? kAirPlayKey : uid; }
    /// Saved targets by key, the first of each key kept (a target that
    /// follows the receiver to a new session UID replaces a later one there).
    std::map<std::string, std::vector<std::string>> keyed(const SavedRoutes::Rules& rules) const {
        std::map<std::string, std::vector<std::string>> result;
        for (const auto& [app, targets] : rules) {
            auto& keys = result[app];
            for (const auto& target : targets) {
                const auto k = key(target);
                if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
            }
        }
        return result;
    }

    RoutingController& routing() { return controller->routing(); }
    SystemOutputControls& controls() { return *controller->systemControls(); }

    // MARK: - Events

    Event chooseEvent() {
        static const std::vector<std::pair<Event, int>> weights = {
            {Event::plug, 6},          {Event::unplug, 5},
            {Event::unplugMidPass, 3}, {Event::soundStarts, 5},
            {Event::soundStops, 4},    {Event::helperAppears, 3},
            {Event::helperLeaves, 3},  {Event::systemOutputMoves, 5},
            {Event::airPlayReconnects, 3}, {Event::toggleRule, 10},
            {Event::clearRule, 2},     {Event::moveVolume, 8},
            {Event::flipPermission, 2}, {Event::playTogether, 6},
            {Event::changePlayingTogether, 3}, {Event::stopPlayingTogether, 2},
            {Event::halFaults, 8},     {Event::lateConfirmation, 4},
            {Event::popover, 2},
        };
        int total = 0;
        for (const auto& [event, weight] : weights) total += weight;
        int roll = between(0, total - 1);
        for (const auto& [event, weight] : weights) {
            if (roll < weight) return event;
            roll -= weight;
        }
        return Event::popover;
    }

    void perform(Event event) {
        switch (event) {
            case Event::plug: {
                std::vector<sim::DeviceSpec> absent;
                for (const auto& spec : wired) {
                    if (!present(spec.uid)) absent.push_back(spec);
                }
                if (!present(airPlay.uid)) absent.push_back(airPlay);
                if (!absent.empty()) hw().addDevice(pick(absent));
                break;
            }
            case Event::unplug: {
                const auto uids = presentUIDs();
                if (!uids.empty()) hw().removeDevice(*hw().deviceWithUID(pick(uids)));
                break;
            }
            case Event::unplugMidPass: {
                const auto uids = presentUIDs();
                if (uids.empty()) break;
                const AudioObjectID device = *hw().deviceWithUID(pick(uids));
                static const std::vector<AudioObjectPropertySelector> selectors = {
                    kAudioHardwarePropertyDevices, kAudioDevicePropertyDeviceUID, kAudioDevicePropertyTransportType,
                    kAudioDevicePropertyDeviceIsAlive, kAudioHardwarePropertyProcessObjectList};
                faultsArmed = true;
                auto* hardware = &hw();
                hw().afterCall(sim::HALCall::getPropertyData, pick(selectors),
                               [hardware, device] { hardware->removeDevice(device); }, between(1, 4));
                // Something that makes a pass read the lists.
                routing().refresh();
                break;
            }
            case Event::soundStarts:
            case Event::soundStops: {
                const auto processes = hw().processIDs();
                if (!processes.empty()) hw().setProcessPlaying(pick(processes), event == Event::soundStarts);
                break;
            }
            case Event::helperAppears: {
                static const std::vector<std::string> helpers = {
                    "com.apple.WebKit.WebContent", "com.example.browser.helper.renderer", "com.example.meet",
                    "com.example.music"};
                sim::ProcessSpec spec;
                spec.pid = nextPID++;
                spec.bundleID = pick(helpers);
                spec.playing = chance(0.6);
                if (spec.bundleID == "com.apple.WebKit.WebContent") sim::SimulatedSystem::setResponsible(spec.pid, 601);
                helpers_.push_back({hw().addProcess(spec), spec.pid});
                break;
            }
            case Event::helperLeaves: {
                if (helpers_.empty()) break;
                const auto index = static_cast<std::size_t>(between(0, static_cast<int>(helpers_.size()) - 1));
                hw().removeProcess(helpers_[index].first);
                sim::SimulatedSystem::forget(helpers_[index].second);
                helpers_.erase(helpers_.begin() + static_cast<std::ptrdiff_t>(index));
                break;
            }
            case Event::systemOutputMoves: {
                const auto uids = presentUIDs();
                if (!uids.empty()) hw().setDefaultOutput(*hw().deviceWithUID(pick(uids)));
                break;
            }
            case Event::airPlayReconnects: {
                if (!present(airPlay.uid)) break;
                const auto fresh = hw().reconnectAirPlay(*hw().deviceWithUID(airPlay.uid));
                airPlay.uid = AudioDevice(fresh).uid();
                airPlayUIDs.insert(airPlay.uid);
                break;
            }
            case Event::toggleRule: {
                // The user picks from the popover's list as it is shown.
                if (!item->shown) controller->showAppPanel();
                const auto& app = pick(kApps);
                const auto uid = pick(knownUIDs());
                const auto& rules = routing().saved().rules();
                const auto rule = rules.find(app);
                const bool saved = rule != rules.end() &&
                                   std::any_of(rule->second.begin(), rule->second.end(),
                                               [&uid](const SavedRoutes::Target& t) { return t.uid == uid; });
                auto& keys = chosenRules[app];
                bool adding = false;
                if (saved) {
                    std::erase(keys, key(uid));
                } else if (present(uid) && routing().permissionMonitor().status() == Status::authorized &&
                           std::find(keys.begin(), keys.end(), key(uid)) == keys.end()) {
                    keys.push_back(key(uid));
                    adding = true;
                }
                if (keys.empty()) chosenRules.erase(app);
                controller->selectOutput(uid, app);
                if (key(uid) == kAirPlayKey) {
                    // A saved target of the receiver under an older session
                    // UID stays apart from one chosen under the new UID until
                    // the receiver's lookup joins them, so which of them a
                    // choice adds or removes is the program's business; the
                    // other choices must be untouched.
                    const auto withoutAirPlay = [](std::vector<std::string> list) {
                        std::erase(list, std::string(kAirPlayKey));
                        return list;
                    };
                    const auto live = keyed(routing().saved().rules());
                    const auto kept = live.find(app);
                    const auto now = kept == live.end() ? std::vector<std::string>{} : kept->second;
                    const auto chosen = chosenRules.contains(app) ? chosenRules[app] : std::vector<std::string>{};
                    if (withoutAirPlay(now) == withoutAirPlay(chosen)) {
                        if (now.empty()) {
                            chosenRules.erase(app);
                        } else {
                            chosenRules[app] = now;
                        }
                    }
                    break;
                }
                // A HAL that fails can keep the device out of the popover's
                // list, and a device that is not listed cannot be chosen.
                if (adding && faultsArmed) {
                    const auto live = keyed(routing().saved().rules());
                    const auto kept = live.find(app);
                    if (kept == live.end() || std::find(kept->second.begin(), kept->second.end(), key(uid)) ==
                                                  kept->second.end()) {
                        std::erase(chosenRules[app], key(uid));
                        if (chosenRules[app].empty()) chosenRules.erase(app);
                    }
                }
                break;
            }
            case Event::clearRule: {
                const auto& app = pick(kApps);
                chosenRules.erase(app);
                controller->selectOutput(std::nullopt, app);
                break;
            }
            case Event::moveVolume: {
                static const std::vector<float> levels = {0.0F, 0.25F, 0.5F, 0.75F, 0.99F, 1.0F, 1.0F};
                const auto& app = pick(kApps);
                const float volume = chance(0.2) ? std::uniform_real_distribution<float>(0, 1)(rng) : pick(levels);
                if (volume >= 1) {
                    chosenVolumes.erase(app);
                } else {
                    chosenVolumes[app] = volume;
                }
                controller->adjustAppVolume(volume, app);
                break;
            }
            case Event::flipPermission: {
                setPermission(chance(0.7) ? "granted" : "denied");
                routing().permissionMonitor().check();
                break;
            }
            case Event::playTogether:
            case Event::changePlayingTogether: {
                if (event == Event::changePlayingTogether && controls().intent().requested.empty()) break;
                auto uids = presentUIDs();
                // Mostly wired devices: the receiver plays together only
                // while it is the system output.
                if (chance(0.8)) std::erase(uids, airPlay.uid);
                std::shuffle(uids.begin(), uids.end(), rng);
                uids.resize(std::min(uids.size(), static_cast<std::size_t>(chance(0.1) ? 1 : between(2, 3))));
                controls().setSelection({uids.begin(), uids.end()});
                controls().apply();
                break;
            }
            case Event::stopPlayingTogether: controls().stopPlayback(); break;
            case Event::halFaults: {
                static const std::vector<sim::HALCall> calls = {
                    sim::HALCall::getPropertyDataSize, sim::HALCall::getPropertyData,
                    sim::HALCall::setPropertyData,     sim::HALCall::hasProperty,
                    sim::HALCall::addListener,         sim::HALCall::createProcessTap,
                    sim::HALCall::createAggregateDevice, sim::HALCall::createIOProc,
                    sim::HALCall::startDevice,         sim::HALCall::stopDevice,
                    sim::HALCall::isPropertySettable,  sim::HALCall::destroyProcessTap,
                    sim::HALCall::destroyAggregateDevice, sim::HALCall::destroyIOProc};
                static const std::vector<OSStatus> statuses = {
                    kAudioHardwareUnspecifiedError, kAudioHardwareNotRunningError, kAudioHardwareBadObjectError,
                    kAudioHardwareIllegalOperationError, kAudioHardwareBadDeviceError,
                    kAudioHardwareUnknownPropertyError, kAudioDevicePermissionsError, kAudioDeviceUnsupportedFormatError,
                    -1, 1};
                const auto destroys = [](sim::HALCall call) {
                    return call == sim::HALCall::destroyProcessTap || call == sim::HALCall::destroyAggregateDevice ||
                           call == sim::HALCall::destroyIOProc;
                };
                for (int n = between(1, 3); n > 0; --n) {
                    sim::Fault fault;
                    fault.call = pick(calls);
                    fault.status = chance(0.15) ? static_cast<OSStatus>(rng()) | 1 : pick(statuses);
                    // An object that is there is never reported gone.
                    while (destroys(fault.call) && HAL::removalDone(fault.status)) fault.status = pick(statuses);
                    fault.times = between(1, 3);
                    hw().inject(fault);
                    detail << " call " << static_cast<int>(fault.call) << " status " << fault.status << " x"
                           << fault.times << ";";
                }
                auto next = chooseWorldOrUserEvent();
                if (const auto& session = controls().session(); session && session->isStacked() && chance(0.5)) {
                    hw().inject(sim::Fault{sim::HALCall::destroyAggregateDevice, session->device().id(), {},
                                           kAudioHardwareIllegalOperationError, between(1, 2)});
                    detail << " removing the playing-together device refused;";
                    // Something that removes the device: the end of the
                    // session, or a change that replaces it.
                    static const std::vector<Event> endings = {Event::stopPlayingTogether, Event::systemOutputMoves,
                                                               Event::changePlayingTogether};
                    next = pick(endings);
                }
                faultsArmed = true;
                detail << " then " << name(next);
                perform(next);
                break;
            }
            case Event::lateConfirmation: {
                static const std::vector<AudioObjectPropertySelector> selectors = {
                    kAudioAggregateDevicePropertyComposition, kAudioHardwarePropertyDefaultOutputDevice};
                sim::LateReport report;
                report.selector = pick(selectors);
                if (!chance(0.3)) report.delay = fromSeconds(std::uniform_real_distribution<double>(0.05, 2.0)(rng));
                report.times = between(1, 2);
                hw().reportLate(report);
                faultsArmed = true;
                perform(chance(0.5) ? Event::changePlayingTogether : Event::playTogether);
                break;
            }
            case Event::popover:
                if (item->shown) {
                    item->closePopover();
                } else {
                    controller->showAppPanel();
                }
                break;
        }
    }

    /// Any event but another fault.
    Event chooseWorldOrUserEvent() {
        for (;;) {
            const auto event = chooseEvent();
            if (event != Event::halFaults && event != Event::lateConfirmation) return event;
        }
    }

    /// Moves virtual time with the devices' clocks running, so that IO
    /// blocks run on their queues while the main thread changes things.
    void run(double seconds) {
        while (seconds > 0) {
            const double step = std::min(seconds, 0.2);
            mac.time().advance(step);
            hw().runCycles(1);
            seconds -= step;
        }
    }

    // MARK: - Invariants

    struct Owned {
        std::set<AudioObjectID> taps;
        std::set<AudioObjectID> aggregates;
        int ioBlocks = 0;
        // Taps no longer read, so capturing nothing.
        std::set<AudioObjectID> refusedTaps;
    };

    static void own(Owned& owned, const AppRoute& route) {
        if (route.tapIDForTesting()) owned.taps.insert(route.tapIDForTesting());
        if (route.aggregateIDForTesting()) owned.aggregates.insert(route.aggregateIDForTesting());
        if (route.hasIOBlockForTesting()) ++owned.ioBlocks;
    }

    Owned owned() {
        Owned result;
        for (const auto& [app, active] : routing().saved().active()) {
            if (const auto route = std::dynamic_pointer_cast<AppRoute>(active.route)) own(result, *route);
        }
        if (const auto& session = controls().session()) {
            for (const auto& device : session->retiredForTesting()) result.aggregates.insert(device.id);
            if (session->isStacked()) {
                result.aggregates.insert(session->device().id());
            } else if (const auto& mirror = session->mirrorForTesting()) {
                for (const auto& [id, route] : mirror->routes()) own(result, *route);
            }
        }
        // What the audio system refused to remove waits for the next pass
        // to try again.
        const auto refused = HAL::refusedRemovalsForTesting();
        result.taps.insert(refused.taps.begin(), refused.taps.end());
        result.refusedTaps.insert(refused.taps.begin(), refused.taps.end());
        result.aggregates.insert(refused.aggregates.begin(), refused.aggregates.end());
        result.ioBlocks += static_cast<int>(refused.ioBlocks.size());
        if (const auto* meter = controller->playbackMonitorForTesting()->meterForTesting()) {
            if (meter->tapIDForTesting()) result.taps.insert(meter->tapIDForTesting());
            if (meter->aggregateIDForTesting()) result.aggregates.insert(meter->aggregateIDForTesting());
            if (meter->hasIOBlockForTesting()) ++result.ioBlocks;
        }
        return result;
    }

    /// What holds whenever the main thread is between two tasks: reads
    /// only the simulator's model and the program's objects, no HAL call.
    void checkOwnership(std::vector<std::string>& problems) {
        const auto owners = owned();
        std::map<AudioObjectID, AudioObjectID> capturedBy;
        for (const auto tap : hw().tapIDs()) {
            if (!owners.taps.contains(tap)) problems.push_back("tap " + std::to_string(tap) + " has no owner");
            const auto description = hw().tapDescription(tap);
            if (!description || description->isExclusive || description->deviceUID ||
                owners.refusedTaps.contains(tap)) {
                continue;
            }
            for (const auto process : description->processes) {
                const auto [other, added] = capturedBy.emplace(process, tap);
                if (!added) {
                    problems.push_back("process " + std::to_string(process) + " is in taps " +
                                       std::to_string(other->second) + " and " + std::to_string(tap));
                }
            }
        }
        for (const auto aggregate : hw().aggregateIDs()) {
            if (!owners.aggregates.contains(aggregate)) {
                problems.push_back("aggregate " + std::to_string(aggregate) + " has no owner");
            }
        }
        if (hw().ioProcCount() > owners.ioBlocks) {
            problems.push_back(std::to_string(hw().ioProcCount()) + " IO blocks, " +
                               std::to_string(owners.ioBlocks) + " of them owned");
        }
        const auto devices = hw().deviceIDs();
        for (const auto& [app, active] : routing().saved().active()) {
            const auto route = std::dynamic_pointer_cast<AppRoute>(active.route);
            if (!route || !route->isRunning()) continue;
            for (const auto& output : route->outputs()) {
                if (std::find(devices.begin(), devices.end(), output.id()) == devices.end()) {
                    problems.push_back("the running route of " + app + " plays to vanished device " +
                                       std::to_string(output.id()));
                }
            }
        }
    }

    /// Listeners on devices and processes that are gone: nobody removes them.
    void checkListeners(std::vector<std::string>& problems) {
        const auto devices = hw().deviceIDs();
        const auto processes = hw().processIDs();
        for (const auto& [object, what] : seen) {
            if (std::find(devices.begin(), devices.end(), object) != devices.end()) continue;
            if (std::find(processes.begin(), processes.end(), object) != processes.end()) continue;
            if (const int count = hw().listenerCount(object)) {
                problems.push_back(std::to_string(count) + " listeners on vanished " + what);
            }
        }
    }

    void checkSystemOutput(std::vector<std::string>& problems) {
        const auto current = SystemOutput::current();
        if (!current) return;
        const auto uid = current->uid();
        if (!uid.starts_with(MultiOutput::uidPrefix)) return;
        const auto& session = controls().session();
        if (!session || !session->isStacked() || session->device().id() != current->id()) {
            problems.push_back("the system output is the program's own " + uid + " without its session");
        }
    }

    /// The status texts the last pass must have left, from the world as it
    /// is and the routes that run.
    std::map<std::string, std::string> expectedStatus(std::vector<std::string>& problems) {
        const auto& saved = routing().saved();
        std::set<std::string> candidates;
        for (const auto& [app, targets] : saved.rules()) candidates.insert(app);
        for (const auto& [app, volume] : saved.volumes().overrides()) candidates.insert(app);
        std::map<std::string, std::string> expected;
        if (saved.verifiedPermission() == Status::denied) {
            for (const auto& app : candidates) expected[app] = VantrelAudioError::captureDenied().errorDescription();
            if (!saved.active().empty()) problems.push_back("routes run while the permission is denied");
            return expected;
        }
        std::set<std::string> outputs;
        for (const auto& device : AudioDevice::outputs()) {
            if (device.isAlive() && !device.uid().empty()) outputs.insert(device.uid());
        }
        std::set<std::string> apps;
        for (const auto& entry : ProcessCatalog::current()->entries()) {
            if (entry.owner) apps.insert(*entry.owner);
        }
        std::optional<std::string> systemError;
        if (!saved.volumes().overrides().empty()) {
            try {
                SystemPlayback::resolve(SystemOutput::current());
            } catch (const VantrelAudioError& error) {
                systemError = error.errorDescription();
            }
        }
        for (const auto& app : candidates) {
            const auto rule = saved.rules().find(app);
            const auto targets = rule == saved.rules().end() ? std::vector<SavedRoutes::Target>{} : rule->second;
            std::vector<std::string> missing;
            for (const auto& target : targets) {
                if (!outputs.contains(target.uid)) missing.push_back(target.name);
            }
            const bool pinned = missing.size() < targets.size();
            if (!targets.empty() && !pinned) {
                expected[app] = "Waiting for device";
            } else if (!missing.empty()) {
                std::string text = "Waiting for ";
                for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
                expected[app] = text;
            }
            bool wanted = pinned;
            if (!pinned && saved.appVolume(app) < 1) {
                if (saved.verifiedPermission() != Status::authorized) {
                    expected[app] = "System Audio Recording permission required";
                } else if (systemError) {
                    expected[app] = *systemError;
                } else {
                    wanted = true;
                }
            }
            if (!wanted || saved.active().contains(app)) continue;
            if (!apps.contains(app)) {
                expected[app] = "Waiting for app";
            } else {
                const auto shown = saved.status().find(app);
                problems.push_back(app + " plays and has somewhere to go but no route (status: " +
                                   (shown == saved.status().end() ? "none" : shown->second) + ")");
            }
        }
        for (const auto& [app, active] : saved.active()) {
            if (!active.route->isRunning()) problems.push_back("the route of " + app + " stopped and is still kept");
        }
        return expected;
    }

    void checkStatus(std::vector<std::string>& problems) {
        const auto expected = expectedStatus(problems);
        const auto& shown = routing().saved().status();
        for (const auto& app : kApps) {
            const auto want = expected.find(app);
            const auto have = shown.find(app);
            const std::string wanted = want == expected.end() ? "(none)" : '"' + want->second + '"';
            const std::string has = have == shown.end() ? "(none)" : '"' + have->second + '"';
            if (wanted != has) problems.push_back(app + " shows " + has + ", expected " + wanted);
        }
    }

    static std::string describe(const std::map<std::string, std::vector<std::string>>& rules) {
        std::ostringstream text;
        for (const auto& [app, keys] : rules) {
            text << app << ": [";
            for (std::size_t i = 0; i < keys.size(); ++i) text << (i ? ", " : "") << keys[i];
            text << "] ";
        }
        return text.str();
    }

    static std::string describe(const std::map<std::string, float>& volumes) {
        std::ostringstream text;
        for (const auto& [app, volume] : volumes) text << app << ": " << volume << ' ';
        return text.str();
    }

    void checkSaved(std::vector<std::string>& problems) {
        const auto& saved = routing().saved();
        const auto live = keyed(saved.rules());
        if (live != chosenRules) {
            problems.push_back("the rules are " + describe(live) + "but the user chose " + describe(chosenRules));
        }
        if (saved.volumes().overrides() != chosenVolumes) {
            problems.push_back("the volumes are " + describe(saved.volumes().overrides()) + "but the user chose " +
                               describe(chosenVolumes));
        }
        // What a fresh start would read back.
        UserDefaults stored(defaults->path());
        const auto data = stored.data(SavedRoutes::kRulesKey);
        const auto decoded = data ? SavedRoutes::decodeRules(*data) : SavedRoutes::Rules{};
        if (!decoded) {
            problems.push_back("the stored rules cannot be read back");
        } else if (keyed(*decoded) != chosenRules) {
            problems.push_back("the stored rules are " + describe(keyed(*decoded)) + "but the user chose " +
                               describe(chosenRules));
        }
        if (const auto volumes = AppVolumes(stored).overrides(); volumes != chosenVolumes) {
            problems.push_back("the stored volumes are " + describe(volumes) + "but the user chose " +
                               describe(chosenVolumes));
        }
    }

    void report(const std::vector<std::string>& problems, std::uint64_t event, Event kind, const char* when) {
        for (const auto& problem : problems) {
            ADD_FAILURE() << "seed " << seed << ", event " << event << " (" << name(kind) << detail.str() << "), "
                          << when << ": " << problem;
        }
    }

    /// One event, then the checks: at once, and once calm.
    void step(std::uint64_t i) {
        remember();
        faultsArmed = false;
        detail.str("");
        currentEvent = chooseEvent();
        perform(currentEvent);
        remember();
        run(std::uniform_real_distribution<double>(0.05, 0.6)(rng));

        std::vector<std::string> problems;
        checkOwnership(problems);
        report(problems, i, currentEvent, "right after");
        if (!problems.empty()) return;

        // The faults are over; every retry gets its chance.
        hw().clearFaults();
        run(3.5);
        if (const auto refused = HAL::refusedRemovalsForTesting(); !refused.empty()) {
            problems.push_back(std::to_string(refused.taps.size() + refused.aggregates.size() +
                                              refused.ioBlocks.size()) +
                               " objects whose removal was refused are still there");
        }
        checkOwnership(problems);
        checkListeners(problems);
        checkSystemOutput(problems);
        checkStatus(problems);
        checkSaved(problems);
        report(problems, i, currentEvent, "once calm");
    }

    void remember() {
        for (const auto id : hw().deviceIDs()) seen.emplace(id, "device " + std::to_string(id));
        for (const auto id : hw().aggregateIDs()) seen.insert_or_assign(id, "aggregate " + std::to_string(id));
        for (const auto& uid : knownUIDs()) {
            if (const auto id = hw().deviceWithUID(uid)) seen.insert_or_assign(*id, uid + " (" + std::to_string(*id) + ")");
        }
        for (const auto id : hw().processIDs()) seen.emplace(id, "process " + std::to_string(id));
    }

    std::uint64_t seed = environmentNumber("VANTREL_SOAK_SEED", 1);
    std::uint64_t events = environmentNumber("VANTREL_SOAK_EVENTS", 300);
    std::mt19937_64 rng{seed};
    sim::DeviceSpec airPlay;
    std::vector<sim::DeviceSpec> wired;
    std::set<std::string> airPlayUIDs;
    std::vector<std::pair<AudioObjectID, SInt32>> helpers_;
    SInt32 nextPID = 900;
    /// Every device and process seen, and what it was.
    std::map<AudioObjectID, std::string> seen;
    std::map<std::string, std::vector<std::string>> chosenRules;
    std::map<std::string, float> chosenVolumes;
    /// Faults, late confirmations or hooks are armed for this event.
    bool faultsArmed = false;
    /// The event under way, and what it did beyond its kind.
    Event currentEvent = Event::popover;
    std::ostringstream detail;
};

}  // namespace

TEST_F(ChaosSoak, InvariantsHoldUnderRandomEvents) {
    std::cout << "[ soak     ] seed " << seed << ", " << events << " events\n";
    start();
    controller->showAppPanel();
    run(3.5);
    for (std::uint64_t i = 0; i < events; ++i) {
        try {
            step(i);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "seed " << seed << ", event " << i << " (" << name(currentEvent) << detail.str()
                          << ") threw: " << error.what();
        }
        if (HasFailure()) return;
    }

    // Quitting leaves nothing behind.
    controller->stopAll();
    controller.reset();
    // The stand-in popover keeps what it last showed.
    item->content = {};
    mac.time().runUntilIdle();
    EXPECT_TRUE(hw().tapIDs().empty()) << "seed " << seed;
    EXPECT_TRUE(hw().aggregateIDs().empty()) << "seed " << seed;
    EXPECT_EQ(hw().ioProcCount(), 0) << "seed " << seed;
    EXPECT_EQ(hw().listenerCount(), 0) << "seed " << seed;
}
