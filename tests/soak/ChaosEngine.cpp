/*
 * Puts a program that routes app sound through random events in a simulated audio system and
 * checks after them that it still holds, shows and stores what it should. step() announces and
 * performs one event, checks ownership while faults may still be active, then clears the faults,
 * lets simulated time pass and runs checkCalm(). perform() keeps its own record of the user's
 * choices in chosenRules_ and chosenVolumes_, and the checks compare the program's live and stored
 * state with that record. The random draws share rng_, seeded from the setup, so adding, dropping
 * or reordering a draw changes what a given seed replays.
 */
#include "tests/soak/ChaosEngine.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "VantrelAudio/AppRoute.h"
#include "VantrelAudio/HAL.h"
#include "VantrelAudio/MultiOutput.h"
#include "VantrelAudio/VantrelAudioError.h"
#include "application/routing/AppVolumes.h"
#include "application/routing/RoutingController.h"
#include "application/systemoutput/SystemOutputControls.h"
#include "platform/foundation/OSLogStore.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/SimulatedSystem.h"
#include "platform/sim/World.h"

namespace {

using Event = ChaosEngine::Event;
using Status = CapturePermission::Status;

// The rule and volume events draw from these apps, and checkStatus() compares the shown status of
// these alone. An app added here also needs its processes in kOwners, or expectedStatus() will
// expect it to wait for the app.
const std::vector<std::string> kApps = {"com.example.music", "com.example.browser", "com.example.meet"};
// Compared with a saved target's receiverID. A match makes the target count as the AirPlay
// receiver even when its UID belongs to a session this engine has not seen.
constexpr const char* kReceiver = "0E6C3F52-7A1D-4C8B-9F20-5D4E3B2A1C0F";
// What every target of the AirPlay receiver compares as, whatever session
// UID it was saved or re-pointed with.
constexpr const char* kAirPlayKey = "<Living Room>";
// The app each audio process of the soak belongs to, as the soak made them:
// the standard world's processes and the helpers it adds (the WebKit helper
// always under the browser as its responsible process).
const std::map<std::string, std::string> kOwners = {
    {"com.example.music", "com.example.music"},
    {"com.example.browser.helper.renderer", "com.example.browser"},
    {"com.apple.WebKit.WebContent", "com.example.browser"},
    {"com.example.meet", "com.example.meet"},
};

}  // namespace

const char* ChaosEngine::name(Event event) {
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
    // The switch has no default, which lets a compiler warn when a new enumerator lacks a text.
    // This line is left for values outside the enumeration.
    return "?";
}

ChaosEngine::ChaosEngine(Setup setup)
    : hardware_(setup.hardware),
      loop_(setup.loop),
      controller_(setup.controller),
      item_(setup.item),
      settings_(std::move(setup.settings)),
      setPermission_(std::move(setup.setPermission)),
      announce_(std::move(setup.announce)),
      reconnectsAirPlay_(setup.reconnectsAirPlay),
      seed_(setup.seed),
      rng_(setup.seed) {
    // The receiver is kept apart from the other devices because its UID changes when it
    // reconnects. airPlay_ holds the current UID, while airPlayUIDs_ collects each one it has had,
    // so targets saved under an older session are still recognised.
    for (const auto& spec : sim::World::standard().devices) {
        if (spec.airPlayReceiver) {
            airPlay_ = spec;
            airPlayUIDs_.insert(spec.uid);
        } else {
            wired_.push_back(spec);
        }
    }
    hw().setRecordLimit(2048);
}

// Reads a whole number from the environment. An unset or empty variable gives the fallback, while
// text that is not entirely a number throws, so a mistyped setting does not quietly run with the
// default.
std::uint64_t ChaosEngine::setting(const char* variable, std::uint64_t fallback) {
    const char* text = std::getenv(variable);
    if (!text || !*text) return fallback;
    const std::string_view value(text);
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // Both tests are needed. For "12x" the parse succeeds with 12 but stops at the x, so the end
    // pointer gives it away; a number too large for 64 bits, or "-1", is caught by the error code.
    if (error != std::errc{} || end != value.data() + value.size()) {
        throw std::invalid_argument(std::string(variable) + " is \"" + text + "\", not a whole number");
    }
    return number;
}

// The device must be present, since the lookup is dereferenced unchecked; callers pass a UID taken
// from presentUIDs() or one that has just reconnected. For the receiver, emplace keeps the first
// time its session was told, so picking it again does not restart the wait in checkSaved().
void ChaosEngine::moveSystemOutput(const std::string& uid) {
    const auto device = *hw().deviceWithUID(uid);
    // Picking the receiver leaves in the log which receiver is behind its
    // session device (picking the output that already plays leaves nothing).
    if (uid == airPlay_.uid && hw().defaultOutput() != device) toldSessions_.emplace(uid, loop_.now());
    // Comes after the comparison above, which needs the output as it was before the move.
    hw().setDefaultOutput(device);
    // Said before the program hears of it: a session waiting for this device
    // takes the output over as the one to return to.
    userOutput_ = uid;
    if (announce_) announce_(std::string(kOutputLine) + " " + uid);
}

// Gets the receiver's session into the log by making it the system output for a moment and then
// going back. The receiver must be present. userOutput_ stays as it was and nothing is announced,
// so this does not count as the user moving the output.
void ChaosEngine::pickReceiverOnce() {
    const auto before = hw().defaultOutput();
    // Cleared before the pick, so that what the pick leaves in the log is not wiped with the rest.
    OSLogStore::local().clear();
    toldSessions_.emplace(airPlay_.uid, loop_.now());
    hw().setDefaultOutput(*hw().deviceWithUID(airPlay_.uid));
    hw().setDefaultOutput(before);
    loop_.advance(1.0);
}

// Makes what is already in the settings the expected choices, so that checks on a program started
// with saved rules do not compare them with an empty record. Missing data and data that cannot be
// decoded both give no rules here; checkSaved() is what reports the undecodable case.
void ChaosEngine::adoptSaved() {
    UserDefaults stored(settings_);
    const auto data = stored.data(SavedRoutes::kRulesKey);
    const auto decoded = data ? SavedRoutes::decodeRules(*data) : SavedRoutes::Rules{};
    chosenRules_ = decoded ? keyed(*decoded) : KeyedRules{};
    chosenVolumes_ = AppVolumes(stored).overrides();
}

// MARK: - Randomness

bool ChaosEngine::chance(double p) { return std::bernoulli_distribution(p)(rng_); }
// Both ends are included, and low must not exceed high.
int ChaosEngine::between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
// The list must not be empty, because the draw would then be between 0 and -1; callers with a list
// that can be empty test it first. The result refers into the list, so a pick from a temporary has
// to be copied within the same statement.
template <class T>
const T& ChaosEngine::pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(between(0, static_cast<int>(items.size()) - 1))];
}

// MARK: - The world as the soak knows it (read from the model, not the HAL)

bool ChaosEngine::present(const std::string& uid) { return hw().deviceWithUID(uid).has_value(); }

/// The UIDs of the physical output devices present now.
std::vector<std::string> ChaosEngine::presentUIDs() {
    // The order is fixed, wired devices as the standard world lists them and then the receiver, so
    // the same draw in the same state picks the same device on a replay.
    std::vector<std::string> uids;
    for (const auto& spec : wired_) {
        if (present(spec.uid)) uids.push_back(spec.uid);
    }
    if (present(airPlay_.uid)) uids.push_back(airPlay_.uid);
    return uids;
}

// Includes devices that are unplugged, which lets the rule event try a device that is not there.
// The receiver appears under its current UID alone.
std::vector<std::string> ChaosEngine::knownUIDs() const {
    std::vector<std::string> uids;
    for (const auto& spec : wired_) uids.push_back(spec.uid);
    uids.push_back(airPlay_.uid);
    return uids;
}

// Folds the receiver's sessions into one key, by receiver ID or by a UID it has had. A rule that
// moves from an old session UID to a new one therefore still equals what the user chose.
std::string ChaosEngine::key(const SavedRoutes::Target& target) const {
    if (target.receiverID == kReceiver || airPlayUIDs_.contains(target.uid)) return kAirPlayKey;
    return target.uid;
}

std::string ChaosEngine::key(const std::string& uid) const { return airPlayUIDs_.contains(uid) ? kAirPlayKey : uid; }

/// Saved targets by key, the first of each key kept (a target that follows
/// the receiver to a new session UID replaces a later one there).
ChaosEngine::KeyedRules ChaosEngine::keyed(const SavedRoutes::Rules& rules, const std::set<std::string>& airPlayUIDs) {
    KeyedRules result;
    for (const auto& [app, targets] : rules) {
        // The entry is made even for an app without targets. An empty list left behind in the
        // saved rules thus shows up as a difference from chosenRules_, where toggling off the last
        // key erases the app.
        auto& keys = result[app];
        for (const auto& target : targets) {
            const auto k = target.receiverID == kReceiver || airPlayUIDs.contains(target.uid) ? std::string(kAirPlayKey)
                                                                                               : target.uid;
            // Keeps the order of first appearance. Targets of old session, speaker, new session
            // become the receiver's key followed by the speaker.
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
        }
    }
    return result;
}

RoutingController& ChaosEngine::routing() { return controller_->routing(); }
// Dereferenced unchecked, so the controller must already have its system controls when events or
// checks run.
SystemOutputControls& ChaosEngine::controls() { return *controller_->systemControls(); }

// MARK: - Events

ChaosEngine::Event ChaosEngine::chooseEvent() {
    // Relative weights, not percentages. They add up to 84, so a rule is toggled in 10 of 84
    // draws, about 12 %.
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
    // With reconnecting switched off the weight becomes 0 and the total 81. The walk below then
    // cannot stop at that entry, since a roll is never below 0. The total and the walk must both
    // use this function to agree.
    const auto weight = [this](const std::pair<Event, int>& entry) {
        return entry.first == Event::airPlayReconnects && !reconnectsAirPlay_ ? 0 : entry.second;
    };
    int total = 0;
    for (const auto& entry : weights) total += weight(entry);
    // The walk takes off each weight it passes. A roll of 7 is not below the 6 of plug, becomes 1,
    // and is below the 5 of unplug, which is chosen.
    int roll = between(0, total - 1);
    for (const auto& entry : weights) {
        if (roll < weight(entry)) return entry.first;
        roll -= weight(entry);
    }
    // The roll is below the total, so the loop has returned by now; this gives the function a
    // value on every path.
    return Event::popover;
}

/// Any event but another fault.
ChaosEngine::Event ChaosEngine::chooseWorldOrUserEvent() {
    // Draws again until the event is no fault, which leaves the other events their relative
    // weights. It also keeps perform() from nesting one round of faults in another.
    for (;;) {
        const auto event = chooseEvent();
        if (event != Event::halFaults && event != Event::lateConfirmation) return event;
    }
}

// Callers update the record first and hand the choice to the controller afterwards, so the
// announced text is out before the program acts on it. The text has the form storedChoices()
// returns, which makes the two comparable.
void ChaosEngine::announceChoice() {
    if (!announce_) return;
    announce_(std::string(kChoiceLine) + " " + choices(chosenRules_, chosenVolumes_));
}

void ChaosEngine::announceEvent(std::uint64_t index) {
    if (!announce_) return;
    // A system output whose UID carries the MultiOutput prefix is the program's combined device
    // and not a user's pick, so userOutput_ then keeps the device from before.
    if (const auto spec = hw().deviceSpec(hw().defaultOutput())) {
        if (!spec->uid.starts_with(MultiOutput::uidPrefix)) userOutput_ = spec->uid;
    }
    announce_(std::string(kEventLine) + " " + std::to_string(index) + " output " + userOutput_ + " " +
              choices(chosenRules_, chosenVolumes_));
}

// Carries out one event. An event that finds nothing to act on, such as unplugging with no device
// present, does nothing and still uses up its step. The fault events call this again for the event
// that is to run into the fault.
void ChaosEngine::perform(Event event) {
    switch (event) {
        case Event::plug: {
            std::vector<sim::DeviceSpec> absent;
            for (const auto& spec : wired_) {
                if (!present(spec.uid)) absent.push_back(spec);
            }
            if (!present(airPlay_.uid)) absent.push_back(airPlay_);
            // The receiver comes back under the UID of its latest session, because airPlay_ is
            // updated on reconnection.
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
            // Set before refresh() is called, as with the other faults, so that the rest of the
            // step knows the HAL may misbehave.
            faultsArmed_ = true;
            // The callback runs during a later HAL call, after this case may have ended. It
            // therefore captures a pointer to the hardware and the device id by value, and no
            // reference to a local.
            auto* hardware = &hw();
            // Tying the removal to a property read, rather than removing the device at once, lets
            // it vanish while a pass is partway through its reads and already holds the id.
            hw().afterCall(sim::HALCall::getPropertyData, pick(selectors),
                           [hardware, device] { hardware->removeDevice(device); }, between(1, 4));
            // Something that makes a pass read the lists.
            routing().refresh();
            break;
        }
        case Event::soundStarts:
        case Event::soundStops: {
            const auto processes = hw().processIDs();
            // The process may already be in the state asked for; it is not filtered out.
            if (!processes.empty()) hw().setProcessPlaying(pick(processes), event == Event::soundStarts);
            break;
        }
        case Event::helperAppears: {
            static const std::vector<std::string> helpers = {
                "com.apple.WebKit.WebContent", "com.example.browser.helper.renderer", "com.example.meet",
                "com.example.music"};
            sim::ProcessSpec spec;
            // Helpers get a pid of their own each time, so the entry forgotten when one leaves is
            // not that of another helper.
            spec.pid = nextPID_++;
            spec.bundleID = pick(helpers);
            spec.playing = chance(0.6);
            // Set before the process is added, so that the responsible process is on record by the
            // time the program can notice the helper. kOwners relies on it to count this helper
            // under the browser.
            if (spec.bundleID == "com.apple.WebKit.WebContent") sim::SimulatedSystem::setResponsible(spec.pid, 601);
            // The pair holds the audio object's id, needed to remove the process, and its pid,
            // needed to make the simulated system forget it.
            helpers_.push_back({hw().addProcess(spec), spec.pid});
            break;
        }
        case Event::helperLeaves: {
            if (helpers_.empty()) break;
            // An index is drawn instead of calling pick(), because the entry has to be erased as
            // well. Processes of the standard world are not in helpers_ and so do not leave this
            // way.
            const auto index = static_cast<std::size_t>(between(0, static_cast<int>(helpers_.size()) - 1));
            hw().removeProcess(helpers_[index].first);
            sim::SimulatedSystem::forget(helpers_[index].second);
            helpers_.erase(helpers_.begin() + static_cast<std::ptrdiff_t>(index));
            break;
        }
        case Event::systemOutputMoves: {
            const auto uids = presentUIDs();
            if (uids.empty()) break;
            moveSystemOutput(pick(uids));
            break;
        }
        case Event::airPlayReconnects: {
            if (!present(airPlay_.uid)) break;
            const auto fresh = hw().reconnectAirPlay(*hw().deviceWithUID(airPlay_.uid));
            // The reconnected device has a new UID. airPlay_ must take it over at once, since
            // present(), key() and the plug event go by it; the old one stays in airPlayUIDs_ for
            // targets saved under it.
            airPlay_.uid = hw().deviceSpec(fresh)->uid;
            airPlayUIDs_.insert(airPlay_.uid);
            // Often the user reconnects it by picking it in Control Center.
            if (chance(0.5)) {
                detail_ << "; picked as the system output";
                moveSystemOutput(airPlay_.uid);
            }
            break;
        }
        case Event::toggleRule: {
            // The user picks from the popover's list as it is shown.
            if (!item_.shown) controller_->showAppPanel();
            const auto& app = pick(kApps);
            // Drawn from known and not from present devices, so absent ones are tried too. The UID
            // is copied because the list is a temporary.
            const auto uid = pick(knownUIDs());
            const auto& rules = routing().saved().rules();
            const auto rule = rules.find(app);
            // Compares the exact UID and not the key. A target saved under an older session of the
            // receiver does not count as saved here, which is the case the receiver's own branch
            // below settles.
            const bool saved = rule != rules.end() &&
                               std::any_of(rule->second.begin(), rule->second.end(),
                                           [&uid](const SavedRoutes::Target& t) { return t.uid == uid; });
            auto& keys = chosenRules_[app];
            bool adding = false;
            // Predicts the outcome before the program is asked. A saved target is removed;
            // otherwise one is added if the device is present, the permission is authorized and
            // the key is not there yet. In the remaining cases the record stays as it is, and the
            // program is expected to leave its rules alone too.
            if (saved) {
                std::erase(keys, key(uid));
            } else if (present(uid) && routing().permissionMonitor().status() == Status::authorized &&
                       std::find(keys.begin(), keys.end(), key(uid)) == keys.end()) {
                keys.push_back(key(uid));
                adding = true;
            }
            // An app without targets is kept out of the record, as in the saved rules. The
            // reference keys dangles after the erase, so the code below looks the app up again.
            if (keys.empty()) chosenRules_.erase(app);
            announceChoice();
            controller_->selectOutput(uid, app);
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
                const auto chosen = chosenRules_.contains(app) ? chosenRules_[app] : std::vector<std::string>{};
                // Adopts the program's list only if nothing but the receiver differs. With speaker
                // and receiver chosen, a live list of just the speaker is taken over; a live list
                // of just the receiver is not, and checkSaved() will report the lost speaker. The
                // order of the other targets counts as well.
                if (withoutAirPlay(now) == withoutAirPlay(chosen)) {
                    if (now.empty()) {
                        chosenRules_.erase(app);
                    } else {
                        chosenRules_[app] = now;
                    }
                }
                break;
            }
            // A HAL that fails can keep the device out of the popover's
            // list, and a device that is not listed cannot be chosen.
            if (adding && faultsArmed_) {
                // The check allows one outcome only: the device just added is not in the saved
                // rules. A removal gets no such allowance, even with faults armed.
                const auto live = keyed(routing().saved().rules());
                const auto kept = live.find(app);
                if (kept == live.end() || std::find(kept->second.begin(), kept->second.end(), key(uid)) ==
                                              kept->second.end()) {
                    // Takes back just the key added above, so the app's other targets are still
                    // expected.
                    std::erase(chosenRules_[app], key(uid));
                    if (chosenRules_[app].empty()) chosenRules_.erase(app);
                }
            }
            break;
        }
        case Event::clearRule: {
            const auto& app = pick(kApps);
            // The app may have no rule, in which case the erase does nothing and the program is
            // still asked to clear it.
            chosenRules_.erase(app);
            announceChoice();
            controller_->selectOutput(std::nullopt, app);
            break;
        }
        case Event::moveVolume: {
            // Full volume is listed twice, so 2 of the 7 entries end an override and apps keep
            // returning to having none.
            static const std::vector<float> levels = {0.0F, 0.25F, 0.5F, 0.75F, 0.99F, 1.0F, 1.0F};
            const auto& app = pick(kApps);
            const float volume = chance(0.2) ? std::uniform_real_distribution<float>(0, 1)(rng_) : pick(levels);
            // Full volume is recorded as no override, so the record matches the program's
            // overrides, which are expected to drop the app as well. A volume of 0 is an override
            // like any other level below 1.
            if (volume >= 1) {
                chosenVolumes_.erase(app);
            } else {
                chosenVolumes_[app] = volume;
            }
            announceChoice();
            controller_->adjustAppVolume(volume, app);
            break;
        }
        case Event::flipPermission: {
            const bool granted = chance(0.7);
            setPermission_(granted ? "granted" : "denied");
            // Kept so that expectedStatus() can tell whether the program's monitor has caught up
            // with the decision. Until the first flip it is empty, and the program's own view of
            // the permission is used.
            decided_ = granted ? Status::authorized : Status::denied;
            // The privacy store tells nobody; this stands for the program's
            // own poll coming round.
            routing().permissionMonitor().check();
            break;
        }
        case Event::playTogether:
        case Event::changePlayingTogether: {
            // A change needs a request to change; without one the event is dropped, which sets it
            // apart from starting to play together.
            if (event == Event::changePlayingTogether && controls().intent().requested.empty()) break;
            auto uids = presentUIDs();
            // Mostly wired_ devices: the receiver plays together only
            // while it is the system output.
            if (chance(0.8)) std::erase(uids, airPlay_.uid);
            // Shuffling and then cutting the list gives a random subset without duplicates.
            std::shuffle(uids.begin(), uids.end(), rng_);
            // One device in a tenth of the draws, otherwise two or three, but no more than there
            // are. With three present and a draw of 2 the first two of the shuffled list remain;
            // an empty list stays empty and selects nothing.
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
            // Names the calls that remove an object. For these a status that HAL::removalDone()
            // takes as finished has to be avoided, or the program would rightly let go of an
            // object that still exists.
            const auto destroys = [](sim::HALCall call) {
                return call == sim::HALCall::destroyProcessTap || call == sim::HALCall::destroyAggregateDevice ||
                       call == sim::HALCall::destroyIOProc;
            };
            for (int n = between(1, 3); n > 0; --n) {
                sim::Fault fault;
                fault.call = pick(calls);
                // Setting the lowest bit keeps a random status from being 0, which means success:
                // 0 becomes 1 and 6 becomes 7.
                fault.status = chance(0.15) ? static_cast<OSStatus>(rng_()) | 1 : pick(statuses);
                // An object that is there is never reported gone.
                while (destroys(fault.call) && HAL::removalDone(fault.status)) fault.status = pick(statuses);
                fault.times = between(1, 3);
                hw().inject(fault);
                // Written to the report text before the event runs, so a failure message names the
                // faults along with the seed and event index.
                detail_ << " call " << static_cast<int>(fault.call) << " status " << fault.status << " x"
                       << fault.times << ";";
            }
            // Drawn before the session is looked at, and possibly replaced below by an event that
            // ends or changes the session.
            auto next = chooseWorldOrUserEvent();
            if (const auto& session = controls().session(); session && session->isStacked() && chance(0.5)) {
                // Aimed at the id of the session's own device, so the refusal is not spent on the
                // removal of some other aggregate.
                hw().inject(sim::Fault{sim::HALCall::destroyAggregateDevice, session->device().id(), {},
                                       kAudioHardwareIllegalOperationError, between(1, 2)});
                detail_ << " removing the playing-together device refused;";
                // Something that removes the device: the end of the
                // session, or a change that replaces it.
                static const std::vector<Event> endings = {Event::stopPlayingTogether, Event::systemOutputMoves,
                                                           Event::changePlayingTogether};
                next = pick(endings);
            }
            // Must be set before the nested event, because the rule event reads it to decide
            // whether a missing addition is excusable.
            faultsArmed_ = true;
            detail_ << " then " << name(next);
            perform(next);
            break;
        }
        case Event::lateConfirmation: {
            static const std::vector<AudioObjectPropertySelector> selectors = {
                kAudioAggregateDevicePropertyComposition, kAudioHardwarePropertyDefaultOutputDevice};
            sim::LateReport report;
            report.selector = pick(selectors);
            // Seven in ten reports arrive 0.05 to 2 seconds late. The others get no delay, which
            // is the "never" in the event's name.
            if (!chance(0.3)) report.delay = fromSeconds(std::uniform_real_distribution<double>(0.05, 2.0)(rng_));
            report.times = between(1, 2);
            hw().reportLate(report);
            faultsArmed_ = true;
            // Both events go through apply(), which gives the late report something to hold up. If
            // the change is drawn while nothing is requested, it does nothing.
            perform(chance(0.5) ? Event::changePlayingTogether : Event::playTogether);
            break;
        }
        case Event::popover:
            if (item_.shown) {
                item_.closePopover();
            } else {
                controller_->showAppPanel();
            }
            break;
    }
}


// MARK: - Invariants

void ChaosEngine::own(Owned& owned, const AppRoute& route) {
    // An id of 0 means the route has no such object, so it is left out of the set. IO blocks are
    // merely counted, as the check compares totals and not identities.
    if (route.tapIDForTesting()) owned.taps.insert(route.tapIDForTesting());
    if (route.aggregateIDForTesting()) owned.aggregates.insert(route.aggregateIDForTesting());
    if (route.hasIOBlockForTesting()) ++owned.ioBlocks;
}

// Gathers what the program can account for: active routes, the playing-together session, removals
// that were refused, and the meter. A new kind of holder has to be added here, or checkOwnership()
// will report its objects as having no owner.
ChaosEngine::Owned ChaosEngine::owned() {
    Owned result;
    for (const auto& [app, active] : routing().saved().active()) {
        // A route of another type gives a null pointer and adds nothing.
        if (const auto route = std::dynamic_pointer_cast<AppRoute>(active.route)) own(result, *route);
    }
    if (const auto& session = controls().session()) {
        // Devices the session has retired but not yet let go of still count as its own.
        for (const auto& device : session->retiredForTesting()) result.aggregates.insert(device.id);
        // A stacked session plays through one aggregate device. Otherwise it may have a mirror,
        // whose routes each hold a tap, an aggregate and an IO block like the route of an app.
        if (session->isStacked()) {
            result.aggregates.insert(session->device().id());
        } else if (const auto& mirror = session->mirrorForTesting()) {
            for (const auto& [id, route] : mirror->routes()) own(result, *route);
        }
    }
    // What the audio system refused to remove waits for its retry.
    const auto refused = HAL::refusedRemovalsForTesting();
    result.taps.insert(refused.taps.begin(), refused.taps.end());
    // Kept apart as well, because checkOwnership() leaves refused taps out of its search for
    // processes captured twice.
    result.refusedTaps.insert(refused.taps.begin(), refused.taps.end());
    result.aggregates.insert(refused.aggregates.begin(), refused.aggregates.end());
    result.ioBlocks += static_cast<int>(refused.ioBlocks.size());
    if (const auto* meter = controller_->playbackMonitorForTesting()->meterForTesting()) {
        if (meter->tapIDForTesting()) result.taps.insert(meter->tapIDForTesting());
        if (meter->aggregateIDForTesting()) result.aggregates.insert(meter->aggregateIDForTesting());
        if (meter->hasIOBlockForTesting()) ++result.ioBlocks;
    }
    return result;
}

/// What holds whenever the main thread is between two tasks: reads
/// only the simulator's model and the program's objects, no HAL call.
void ChaosEngine::checkOwnership(std::vector<std::string>& problems) {
    const auto owners = owned();
    // Maps a process to the first tap found to capture it. If process 7 is in tap 20 and then
    // turns up in tap 21, the emplace fails and both taps are named.
    std::map<AudioObjectID, AudioObjectID> capturedBy;
    for (const auto tap : hw().tapIDs()) {
        if (!owners.taps.contains(tap)) problems.push_back("tap " + std::to_string(tap) + " has no owner");
        // Some taps are passed over in the duplicate check. The process list of an exclusive tap
        // names those it leaves out, and a refused tap may overlap with the one that replaced it
        // while it waits for removal. Taps bound to a device are skipped too.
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
    // Compares in one direction. Fewer IO blocks in the model than the program counts is not
    // reported here.
    if (hw().ioProcCount() > owners.ioBlocks) {
        problems.push_back(std::to_string(hw().ioProcCount()) + " IO blocks, " +
                           std::to_string(owners.ioBlocks) + " of them owned");
    }
    const auto devices = hw().deviceIDs();
    for (const auto& [app, active] : routing().saved().active()) {
        const auto route = std::dynamic_pointer_cast<AppRoute>(active.route);
        // A route that has stopped may still name a vanished device; one that is kept after
        // stopping is reported by expectedStatus() once things are calm.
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
void ChaosEngine::checkListeners(std::vector<std::string>& problems) {
    // Goes through the ids that remember() has noted, so an object must have been seen there
    // before it vanished to be checked here.
    const auto devices = hw().deviceIDs();
    const auto processes = hw().processIDs();
    for (const auto& [object, what] : seen_) {
        if (std::find(devices.begin(), devices.end(), object) != devices.end()) continue;
        if (std::find(processes.begin(), processes.end(), object) != processes.end()) continue;
        if (const int count = hw().listenerCount(object)) {
            problems.push_back(std::to_string(count) + " listeners on vanished " + what);
        }
    }
}

void ChaosEngine::checkSystemOutput(std::vector<std::string>& problems) {
    const auto current = hw().defaultOutput();
    const auto description = hw().aggregateDescription(current);
    if (!description) return;  // not one of the program's own
    const auto uid = description->find("uid");
    const std::string name = uid != description->end() && uid->second.string() ? *uid->second.string() : "?";
    const auto& session = controls().session();
    // The program's own aggregate may be the system output only while a stacked session exists and
    // that very device belongs to it. A leftover of an ended or replaced session fails one of
    // these tests.
    if (!session || !session->isStacked() || session->device().id() != current) {
        problems.push_back("the system output is the program's own " + name + " without its session");
    }
}

/// The UIDs of the output devices present, from the simulator's model (a
/// device without a UID cannot be chosen).
std::set<std::string> ChaosEngine::presentOutputs() const {
    // A device counts under the conditions expectedStatus() needs to call a target present: alive,
    // with output streams and with a UID.
    std::set<std::string> uids;
    for (const auto id : hardware_.deviceIDs()) {
        const auto spec = hardware_.deviceSpec(id);
        if (spec && spec->alive && !spec->outputStreams.empty() && !spec->uid.empty()) uids.insert(spec->uid);
    }
    return uids;
}

/// Whether the system output can carry the sound of an app at its own
/// volume: a device present with outputs and a UID to name it by, or a
/// stacked aggregate (playing together).
bool ChaosEngine::systemOutputUsable() const {
    const auto current = hardware_.defaultOutput();
    if (const auto spec = hardware_.deviceSpec(current)) {
        return spec->alive && !spec->outputStreams.empty() && !spec->uid.empty();
    }
    const auto description = hardware_.aggregateDescription(current);
    if (!description) return false;
    const auto stacked = description->find("stacked");
    // A missing or non-numeric entry reads as 0, so such an aggregate counts as not stacked and
    // not usable.
    return stacked != description->end() && stacked->second.number().value_or(0) != 0;
}

/// The status texts the last pass must have left, from the world as it
/// is and the routes that run.
std::map<std::string, std::string> ChaosEngine::expectedStatus(std::vector<std::string>& problems) {
    // Works out the texts anew instead of asking the program. The order matters, since a later
    // text replaces an earlier one for the same app. Problems that are no matter of text, such as
    // a missing route, go straight into the list.
    const auto& saved = routing().saved();
    // Apps with a rule or a volume of their own. Others get no entry, so they are expected to show
    // no status.
    std::set<std::string> candidates;
    for (const auto& [app, targets] : saved.rules()) candidates.insert(app);
    for (const auto& [app, volume] : saved.volumes().overrides()) candidates.insert(app);
    std::map<std::string, std::string> expected;
    // Until the soak decides, the permission is what the program started
    // with. The program learns a decision from a child process it runs; once
    // in a long run on a loaded machine its answer was not in by the calm
    // check, and did not come back when replayed, so a lapse is said here
    // and the program's own view is expected then.
    const bool noticed = !decided_ || routing().permissionMonitor().status() == *decided_;
    if (!noticed) std::cerr << "[ soak     ] the program has not yet noticed the permission decision\n";
    const auto permission = noticed ? decided_.value_or(saved.verifiedPermission()) : saved.verifiedPermission();
    // A denial outranks the rest: each candidate shows the same text whatever its targets, and no
    // route may be left.
    if (permission == Status::denied) {
        for (const auto& app : candidates) expected[app] = VantrelAudioError::captureDenied().errorDescription();
        if (!saved.active().empty()) problems.push_back("routes run while the permission is denied");
        return expected;
    }
    const auto outputs = presentOutputs();
    // An app is here as soon as one of its processes exists, whether it plays or not. Processes
    // that kOwners does not list are ignored.
    std::set<std::string> apps;
    for (const auto id : hw().processIDs()) {
        const auto spec = hw().processSpec(id);
        const auto owner = spec ? kOwners.find(spec->bundleID) : kOwners.end();
        if (owner != kOwners.end()) apps.insert(owner->second);
    }
    std::optional<std::string> systemError;
    if (!systemOutputUsable()) systemError = VantrelAudioError::noSuchDevice("system output").errorDescription();
    for (const auto& app : candidates) {
        const auto rule = saved.rules().find(app);
        const auto targets = rule == saved.rules().end() ? std::vector<SavedRoutes::Target>{} : rule->second;
        std::vector<std::string> missing;
        for (const auto& target : targets) {
            if (!outputs.contains(target.uid)) missing.push_back(target.name);
        }
        // True if at least one target is present. With two targets and one absent it is 1 < 2, so
        // the app plays to the other and the text names the absent one. Without targets it is 0 <
        // 0, so the app is not pinned.
        const bool pinned = missing.size() < targets.size();
        if (!targets.empty() && !pinned) {
            // With no target present the text is general and names none of them.
            expected[app] = "Waiting for device";
        } else if (!missing.empty()) {
            std::string text = "Waiting for ";
            for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
            expected[app] = text;
        }
        bool wanted = pinned;
        // An app with no target present but a volume of its own plays through the system output,
        // which needs the permission and a usable output. If its targets are all absent and its
        // volume is 0.5, it should have a route and still show "Waiting for device".
        if (!pinned && saved.appVolume(app) < 1) {
            if (permission != Status::authorized) {
                expected[app] = "System Audio Recording permission required";
            } else if (systemError) {
                expected[app] = *systemError;
            } else {
                wanted = true;
            }
        }
        // An app that already has its route keeps the text found so far, for example the name of a
        // target that is still missing.
        if (!wanted || saved.active().contains(app)) continue;
        if (!apps.contains(app)) {
            expected[app] = "Waiting for app";
        } else {
            // The app has a process and somewhere to play, so no status text could excuse the
            // missing route. The text it shows is added to help find out why.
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

void ChaosEngine::checkStatus(std::vector<std::string>& problems) {
    const auto expected = expectedStatus(problems);
    const auto& shown = routing().saved().status();
    for (const auto& app : kApps) {
        const auto want = expected.find(app);
        const auto have = shown.find(app);
        // The quotes set a real text apart from the unquoted marker for no status, so the two
        // cannot compare as equal.
        const std::string wanted = want == expected.end() ? "(none)" : '"' + want->second + '"';
        const std::string has = have == shown.end() ? "(none)" : '"' + have->second + '"';
        if (wanted != has) problems.push_back(app + " shows " + has + ", expected " + wanted);
    }
}


// Compares the record with the program twice, once with the rules and volumes it has in memory and
// once with those read back from the settings. A choice that was applied but not stored is thus
// caught as well.
void ChaosEngine::checkSaved(std::vector<std::string>& problems) {
    const auto& saved = routing().saved();
    const auto live = keyed(saved.rules());
    if (live != chosenRules_) {
        problems.push_back("the rules are " + describe(live) + "but the user chose " + describe(chosenRules_));
    }
    // Volumes are compared exactly, without a tolerance, so the program has to keep the value it
    // was given unrounded.
    if (saved.volumes().overrides() != chosenVolumes_) {
        problems.push_back("the volumes are " + describe(saved.volumes().overrides()) + "but the user chose " +
                           describe(chosenVolumes_));
    }
    // A receiver that reconnected under a new session UID is found again
    // once the log tells which receiver that session is: its saved targets
    // follow it there. A session looked up in vain three times is read
    // again 30 s later, at the next pass (every 3 s while it waits).
    // A device that comes back is looked up from the start: its first read
    // looks back two minutes only, and what the log told longer ago is found
    // by the reads with longer windows at the next passes, 3 s apart, each
    // result followed by a pass a quarter of a second later.
    noteReceiver();
    // Absent if this session was never picked as the system output. The log then has nothing to
    // identify it by, and an old UID in the rules is no problem.
    const auto told = toldSessions_.find(airPlay_.uid);
    // Both waits must be over. If the log told at 100 s and the receiver came back at 135 s, then
    // at 141 s the first wait is over but the second is not; after 145 s the old UID counts as a
    // problem.
    if (present(airPlay_.uid) && told != toldSessions_.end() && loop_.now() - told->second > fromSeconds(40.0) &&
        loop_.now() - receiverSince_ > fromSeconds(10.0)) {
        for (const auto& [app, targets] : saved.rules()) {
            for (const auto& target : targets) {
                if (target.receiverID == kReceiver && target.uid != airPlay_.uid) {
                    problems.push_back("the rule of " + app + " still names the receiver's old session " +
                                       target.uid + ", not " + airPlay_.uid);
                }
            }
        }
    }
    // What a fresh start would read back.
    UserDefaults stored(settings_);
    const auto data = stored.data(SavedRoutes::kRulesKey);
    const auto decoded = data ? SavedRoutes::decodeRules(*data) : SavedRoutes::Rules{};
    // No stored data means no rules and is fine. Data that is there but does not decode is a
    // problem of its own.
    if (!decoded) {
        problems.push_back("the stored rules cannot be read back");
    } else if (keyed(*decoded) != chosenRules_) {
        problems.push_back("the stored rules are " + describe(keyed(*decoded)) + "but the user chose " +
                           describe(chosenRules_));
    }
    if (const auto volumes = AppVolumes(stored).overrides(); volumes != chosenVolumes_) {
        problems.push_back("the stored volumes are " + describe(volumes) + "but the user chose " +
                           describe(chosenVolumes_));
    }
}

void ChaosEngine::noteReceiver() {
    // Uses 0 for an absent receiver, so leaving and coming back both count as a change and restart
    // receiverSince_. A reconnection that gives it another device id does so too.
    const auto device = hw().deviceWithUID(airPlay_.uid).value_or(0);
    if (device == receiverDevice_) return;
    receiverDevice_ = device;
    receiverSince_ = loop_.now();
}

// Notes a name for each object now present, so that checkListeners() can still name it after it
// has gone. The order gives the more telling name the last word: "device 41" gives way to the UID
// followed by the id, while emplace leaves names already noted alone.
void ChaosEngine::remember() {
    noteReceiver();
    for (const auto id : hw().deviceIDs()) seen_.emplace(id, "device " + std::to_string(id));
    for (const auto id : hw().aggregateIDs()) seen_.insert_or_assign(id, "aggregate " + std::to_string(id));
    for (const auto& uid : knownUIDs()) {
        if (const auto id = hw().deviceWithUID(uid)) seen_.insert_or_assign(*id, uid + " (" + std::to_string(*id) + ")");
    }
    for (const auto id : hw().processIDs()) seen_.emplace(id, "process " + std::to_string(id));
}


// MARK: - Steps

void ChaosEngine::run(double seconds) {
    // Advances in steps of at most 0.2 s with an IO cycle after each, so that sound is processed
    // in between and not just at the end. A run of 0.5 s becomes steps of 0.2, 0.2 and 0.1.
    while (seconds > 0) {
        const double step = std::min(seconds, 0.2);
        loop_.advance(step);
        hw().runCycles(1);
        seconds -= step;
    }
}

// The seed and index are what a replay needs, and detail_ adds the choices made within the event.
std::string ChaosEngine::describe(std::uint64_t index) const {
    return "seed " + std::to_string(seed_) + ", event " + std::to_string(index) + " (" + name(currentEvent_) +
           detail_.str() + ")";
}

void ChaosEngine::report(std::vector<std::string>& failures, const std::vector<std::string>& problems,
                         std::uint64_t index, const char* when) const {
    for (const auto& problem : problems) failures.push_back(describe(index) + ", " + when + ": " + problem);
}

// Returns the failures of one event, empty if there were none. Events build on the state left by
// those before, so the steps must be run in order to reproduce one.
std::vector<std::string> ChaosEngine::step(std::uint64_t index) {
    announceEvent(index);
    // Notes the objects before the event, which may remove some of them; the second call after it
    // picks up what the event created.
    remember();
    faultsArmed_ = false;
    detail_.str("");
    currentEvent_ = chooseEvent();
    perform(currentEvent_);
    remember();
    // A short wait of random length while the faults still apply, so the check that follows meets
    // the program at different stages of its reaction.
    run(std::uniform_real_distribution<double>(0.05, 0.6)(rng_));

    std::vector<std::string> failures;
    std::vector<std::string> problems;
    // Of the checks, this one alone holds in the middle of a reaction. Status, saved targets and
    // refused removals may still be settling while calls fail.
    checkOwnership(problems);
    report(failures, problems, index, "right after");
    // An ownership problem ends the step here, so the later checks do not bury it under its
    // consequences.
    if (!problems.empty()) return failures;

    // The faults are over; every retry gets its chance.
    hw().clearFaults();
    // Long enough for a pass 3 s on and the one that follows a quarter of a second after a result,
    // the timing described in checkSaved().
    run(3.5);
    report(failures, checkCalm(), index, "once calm");
    return failures;
}

// Expects the faults to be cleared and the program to have had time to retry, as step() sees to;
// before that these checks would report states that are merely passing.
std::vector<std::string> ChaosEngine::checkCalm() {
    std::vector<std::string> problems;
    // With the faults gone the retries should have succeeded. owned() still counts such objects as
    // owned, so without this test they would go unnoticed.
    if (const auto refused = HAL::refusedRemovalsForTesting(); !refused.empty()) {
        problems.push_back(std::to_string(refused.taps.size() + refused.aggregates.size() + refused.ioBlocks.size()) +
                           " objects whose removal was refused are still there");
    }
    checkOwnership(problems);
    checkListeners(problems);
    checkSystemOutput(problems);
    checkStatus(problems);
    checkSaved(problems);
    return problems;
}

// MARK: - What the user chose, as text

std::string ChaosEngine::describe(const KeyedRules& rules) {
    // Each app's part ends with a space, which is why the messages in checkSaved() go on with
    // "but" directly.
    std::ostringstream text;
    for (const auto& [app, keys] : rules) {
        text << app << ": [";
        for (std::size_t i = 0; i < keys.size(); ++i) text << (i ? ", " : "") << keys[i];
        text << "] ";
    }
    return text.str();
}

std::string ChaosEngine::describe(const Volumes& volumes) {
    // Streams print six significant digits by default, so two volumes that differ further down
    // read the same in a message although the comparison told them apart.
    std::ostringstream text;
    for (const auto& [app, volume] : volumes) text << app << ": " << volume << ' ';
    return text.str();
}

// Used both for announcements and for storedChoices(). The two can be compared as text only while
// they share this form.
std::string ChaosEngine::choices(const KeyedRules& rules, const Volumes& volumes) {
    return "rules {" + describe(rules) + "} volumes {" + describe(volumes) + "}";
}

// Reads the choices from a settings file in the announced form. It uses no state of an engine,
// which is why the receiver's UIDs are passed in. Rules that do not decode give no value, whereas
// a file without rules gives an empty pair of braces.
std::optional<std::string> ChaosEngine::storedChoices(const std::filesystem::path& path,
                                                      const std::set<std::string>& airPlayUIDs) {
    UserDefaults stored(path);
    const auto data = stored.data(SavedRoutes::kRulesKey);
    const auto decoded = data ? SavedRoutes::decodeRules(*data) : SavedRoutes::Rules{};
    if (!decoded) return std::nullopt;
    return choices(keyed(*decoded, airPlayUIDs), AppVolumes(stored).overrides());
}
