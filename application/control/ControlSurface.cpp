/*
 * Shows the running program as a ControlState and carries out commands by making the calls the
 * panel's own controls make. Observers and hardware listeners lead to update(), which derives a
 * fresh state, compares it with state_ and tells onChange which properties differ. A command that
 * names an app or device starts with begin(), which refreshes the panel, finds the names among
 * what the panel lists, acts through the menu bar or the system output controls, and refreshes the
 * state again before it returns an Outcome. The surface holds the menu bar weakly: once that is
 * gone, commands answer kQuitting and updates do nothing.
 */
#include "application/control/ControlSurface.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "VantrelAudio/AudioDevice.h"
#include "VantrelAudio/AudioProcess.h"
#include "VantrelAudio/VantrelAudioError.h"
#include "application/launch/AppActivation.h"
#include "application/menubar/MenuBarController.h"
#include "application/routing/AppVolumeTargets.h"
#include "application/updates/UpdateManager.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/UserDefaults.h"

using Candidate = ControlNames::Candidate;
using Error = ControlSurface::Error;
using State = AppOutputPopoverState;

namespace {

// A set yields its members sorted, so two lists of the same devices compare equal in update() and
// no change is reported for order alone.
std::vector<std::string> listOf(const std::set<std::string>& uids) {
    return {uids.begin(), uids.end()};
}

// Rounds instead of cutting off: 0.29 as a float is slightly less than 0.29, and a plain cast of
// its hundredfold would give 28 instead of 29.
int percentOf(float volume) {
    return static_cast<int>(std::lround(static_cast<double>(volume) * 100.0));
}

// "150": a number as it was meant, without a trail of zeros.
std::string number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Both ends are allowed: 0 and 100 pass, 100.5 and -5 are refused, and so are infinity and NaN. No
// value means the percentage is fine.
std::optional<Error> percentError(double percent) {
    if (std::isfinite(percent) && percent >= 0.0 && percent <= 100.0) return std::nullopt;
    return Error{ControlSurface::kOutOfRange,
                 "A volume is a percentage from 0 to 100, not " + number(percent)};
}

// The pointer leads into `state` itself, so it must not be kept across anything that may change
// the panel's state.
const State::App* listedApp(const State& state, const std::string& id) {
    const auto found = std::find_if(state.apps.begin(), state.apps.end(),
                                    [&](const State::App& a) { return a.id == id; });
    return found == state.apps.end() ? nullptr : &*found;
}

}  // namespace

// install() runs here and not in the constructor, because shared_from_this() works only once a
// shared_ptr owns the surface. Without a menu bar nothing is installed, and the commands answer
// kQuitting.
std::shared_ptr<ControlSurface> ControlSurface::make(
    const std::shared_ptr<MenuBarController>& menuBar) {
    std::shared_ptr<ControlSurface> surface(new ControlSurface(menuBar));
    if (menuBar) surface->install(*menuBar);
    return surface;
}

ControlSurface::ControlSurface(std::weak_ptr<MenuBarController> menuBar)
    : menuBar_(std::move(menuBar)) {}

// Undoes what install() set up. Whatever belongs to the menu bar can be taken back only while it
// still exists, hence the lock(); the listeners and the pending update are the surface's own and
// are cancelled either way.
ControlSurface::~ControlSurface() {
    if (pending_) pending_->cancel();
    for (const auto& listener : listeners_) listener->cancel();
    for (const auto& [id, listener] : playingListeners_) listener->cancel();
    if (const auto menuBar = menuBar_.lock()) {
        menuBar->panel().removeObserver(panelObserver_);
        menuBar->setPanelFollowed(false);
        menuBar->routing().onPass = nullptr;
        menuBar->onStartsAtLoginChanged = nullptr;
        if (const auto& controls = menuBar->systemControls()) {
            controls->removeObserver(controlsObserver_);
            controls->setFollowed(false);
        }
    }
}

// Connects the surface to everything that can change what it shows, then takes a first state. Each
// callback holds the surface weakly, so that the menu bar and the listeners do not keep it alive.
void ControlSurface::install(MenuBarController& menuBar) {
    std::weak_ptr<ControlSurface> weak = shared_from_this();
    // For notices that tend to come in bursts: the update waits a moment, and the others that
    // arrive meanwhile are folded into it.
    const auto settle = [weak] {
        if (auto self = weak.lock()) self->scheduleUpdate(kSettleSeconds);
    };
    menuBar.setPanelFollowed(true);
    // What the panel would show changed: its state is published only when
    // it differs.
    panelObserver_ = menuBar.panel().addObserver([weak] {
        if (auto self = weak.lock()) self->update();
    });
    menuBar.routing().onPass = settle;
    // Turned from the panel or from here: told at once.
    menuBar.onStartsAtLoginChanged = [weak] {
        if (auto self = weak.lock()) self->update();
    };
    const auto& controls = menuBar.systemOutputControls();
    controls->setFollowed(true);
    // Told before a field changes: the state is derived once it has.
    controlsObserver_ = controls->addObserver([weak](SystemOutputControls::Field) {
        auto self = weak.lock();
        // Several fields may change in one go, each with its own notice. The flag lets the first
        // queue the work and the rest pass; it is cleared before the refresh, so that a change
        // made during the refresh queues another.
        if (!self || self->updateQueued_) return;
        self->updateQueued_ = true;
        DispatchQueue::main()->async([weak] {
            if (auto later = weak.lock()) {
                later->updateQueued_ = false;
                later->refreshAndUpdate();
            }
        });
    });
    // The panel's own state follows the permission and the updates; the
    // hardware it reads afresh on every refresh, which these bring about.
    try {
        listeners_.push_back(HALListener::devices(settle));
        listeners_.push_back(HALListener::systemOutput(settle));
        listeners_.push_back(HALListener::processes([weak] {
            if (auto self = weak.lock()) {
                // The set of processes changed, so the listeners on each of them have to be
                // matched to the new list before the state is read.
                self->watchProcesses();
                self->scheduleUpdate(kSettleSeconds);
            }
        }));
    } catch (const VantrelAudioError&) {
        // The routing controller says so in its own line; its passes, which
        // it retries, still bring the state up to date.
    }
    // The processes that exist already bring no notice of their own, so they are picked up once
    // here.
    watchProcesses();
    controls->refresh();
    menuBar.refreshPanel();
    // The state later updates are compared with. It is taken after both refreshes, so that the
    // first real change is not reported together with everything that was there from the start.
    state_ = derive(menuBar);
}

// Brings the listeners in line with the processes that exist now, keeping those that still fit.
// With listeners on 11 and 12 and processes 12 and 13 listed, 12 is moved over, 13 gets a new one
// and 11 is cancelled.
void ControlSurface::watchProcesses() {
    std::weak_ptr<ControlSurface> weak = shared_from_this();
    std::map<AudioObjectID, std::shared_ptr<HALListener>> kept;
    for (const auto& process : AudioProcess::all()) {
        if (const auto known = playingListeners_.find(process.id());
            known != playingListeners_.end()) {
            // extract() moves the entry without touching the listener, so a process that stays is
            // listened to without a gap. It also takes it out of the old map, which the cancelling
            // below relies on.
            kept.insert(playingListeners_.extract(known));
            continue;
        }
        try {
            kept.emplace(process.id(), HALListener::isPlaying(process, [weak] {
                             if (auto self = weak.lock()) self->scheduleUpdate(kSettleSeconds);
                         }));
        } catch (const VantrelAudioError&) {
            // A process that went as it was listed.
        }
    }
    // What is left in the old map belongs to processes that are no longer listed.
    for (const auto& [id, listener] : playingListeners_) listener->cancel();
    playingListeners_ = std::move(kept);
}

// The first call sets the time and later ones do not push it back, so a steady stream of notices
// cannot hold the update off for ever.
void ControlSurface::scheduleUpdate(double seconds) {
    if (pending_ && !pending_->isCancelled()) return;  // folded into the one scheduled
    std::weak_ptr<ControlSurface> weak = shared_from_this();
    pending_ = std::make_shared<DispatchWorkItem>([weak] {
        const auto self = weak.lock();
        if (!self) return;
        // Cleared before the refresh, so that a notice that arrives during it can schedule the
        // next update instead of being folded into this one.
        self->pending_.reset();
        if (const auto menuBar = self->menuBar_.lock()) {
            if (const auto& controls = menuBar->systemControls()) controls->refresh();
        }
        self->refreshAndUpdate();
    });
    DispatchQueue::main()->asyncAfter(fromSeconds(seconds), pending_);
}

void ControlSurface::refreshAndUpdate() {
    // The popover's state, published only when it differs, tells update()
    // itself; when it does not differ, the rest may.
    if (const auto menuBar = menuBar_.lock()) menuBar->refreshPanel();
    // If the panel's observer has already run update(), this one finds nothing different and tells
    // nobody, since state_ was replaced the first time.
    update();
}

// The one place where state_ is replaced after install() and where changes are told. Properties
// are compared whole: one app's new volume reports Property::apps.
void ControlSurface::update() {
    const auto menuBar = menuBar_.lock();
    if (!menuBar) return;
    ControlState next = derive(*menuBar);
    std::vector<Property> changed;
    if (next.apps != state_.apps) changed.push_back(Property::apps);
    if (next.devices != state_.devices) changed.push_back(Property::devices);
    if (next.systemOutput != state_.systemOutput) changed.push_back(Property::systemOutput);
    if (next.playingTogether != state_.playingTogether)
        changed.push_back(Property::playingTogether);
    if (next.permission != state_.permission) changed.push_back(Property::permission);
    if (next.startsAtLogin != state_.startsAtLogin) changed.push_back(Property::startsAtLogin);
    // Stored before anyone is told, so that a handler that reads the state sees the new one, and
    // an update() it causes compares with that.
    state_ = std::move(next);
    if (!changed.empty() && onChange) {
        // Called through a copy, so that a handler may replace or clear onChange without
        // destroying the function that is running.
        const auto told = onChange;
        told(changed);
    }
}

// Builds the whole state anew from the panel, the saved rules and the system output controls, and
// leaves state_ alone. The panel and the controls are read as they stand, so callers refresh them
// first. Without controls the devices carry no transport or volume, and playing together stays
// "off".
ControlState ControlSurface::derive(MenuBarController& menuBar) const {
    const State& panel = menuBar.panel().state();
    auto& routing = menuBar.routing();
    const auto& controls = menuBar.systemControls();
    ControlState state;

    std::set<std::string> present;
    for (const auto& output : panel.outputs) present.insert(output.id);
    const auto& rules = routing.saved().rules();
    for (const auto& app : panel.apps) {
        ControlState::App entry;
        entry.id = app.id;
        entry.name = app.name;
        entry.playing = app.playing;
        // An app without a rule keeps an empty list, which is how the state says that it follows
        // the system output.
        if (const auto rule = rules.find(app.id); rule != rules.end()) {
            for (const auto& target : rule->second) {
                // A connected device is shown under its present name. The name saved with the rule
                // serves when the device is away.
                const auto shown =
                    std::find_if(panel.outputs.begin(), panel.outputs.end(),
                                 [&](const State::Output& o) { return o.id == target.uid; });
                entry.outputs.push_back({target.uid,
                                         shown != panel.outputs.end() ? shown->name : target.name,
                                         present.contains(target.uid)});
            }
        }
        entry.playsOn =
            listOf(AppVolumeTargets::uids(app.liveOutputs, std::nullopt, panel.systemOutputs));
        entry.destination = panel.destination(app);
        entry.volume = percentOf(app.volume);
        entry.status = app.status;
        if (app.volumeNotice) entry.notice = State::noticeText(*app.volumeNotice);
        state.apps.push_back(std::move(entry));
    }

    for (const auto& output : panel.outputs) {
        ControlState::Device device;
        device.uid = output.id;
        device.name = output.name;
        device.present = true;
        device.isVirtual = output.isVirtual;
        device.systemOutput = panel.systemOutputs.contains(output.id);
        if (controls) {
            const auto& rows = controls->rows();
            const auto row = std::find_if(rows.begin(), rows.end(),
                                          [&](const OutputRow& r) { return r.id() == output.id; });
            // A device without a row keeps an empty transport and no volume; one whose row has no
            // volume gets the transport only.
            if (row != rows.end()) {
                device.transport = std::string(AudioDevice::rawValue(row->transport()));
                if (row->volume()) device.volume = percentOf(*row->volume());
            }
        }
        state.devices.push_back(std::move(device));
    }
    // Saved outputs that are not connected, as the apps' cards list them.
    std::set<std::string> offline;
    for (const auto& app : panel.apps) {
        for (const auto& output : app.offline) {
            // insert() says whether the UID is new here, so a headset saved for two apps is listed
            // once, under the name the first app has for it.
            if (present.contains(output.id) || !offline.insert(output.id).second) continue;
            // Filled by position, so the order of the fields in ControlState::Device matters:
            // present, isVirtual and systemOutput are the three false values.
            state.devices.push_back(
                {output.id, output.name, "", false, false, std::nullopt, false});
        }
    }

    state.systemOutput.name = panel.systemName;
    // With no current system output, or one with an empty UID, the field stays absent rather than
    // holding an empty string.
    if (const auto current = SystemOutput::current()) {
        if (auto uid = current->uid(); !uid.empty()) state.systemOutput.uid = std::move(uid);
    }
    state.systemOutput.playsOn = listOf(panel.systemOutputs);

    if (controls) {
        const auto& intent = controls->intent();
        auto& together = state.playingTogether;
        // A suspension is looked at first, so "waiting" is reported even if some devices are still
        // active.
        together.state = intent.suspension             ? "waiting"
                         : !controls->active().empty() ? "playing"
                                                       : "off";
        // `members` comes from the request and `active` from what plays now, so while a device is
        // away it can stay in the first and be missing from the second.
        together.members = listOf(intent.requested);
        together.active = listOf(controls->active());
        if (intent.suspension) together.waitingFor = listOf(intent.suspension->returning);
        together.message = controls->message();
    }
    state.permission =
        std::string(CapturePermission::rawValue(routing.permissionMonitor().status()));
    state.startsAtLogin = MenuBarController::startsAtLogin();
    return state;
}

// MARK: - Finding what is named

std::shared_ptr<MenuBarController> ControlSurface::begin(std::optional<Error>& error) {
    // The shared pointer handed back keeps the menu bar alive for the rest of the command. A null
    // return comes with `error` filled in, so callers can return at once.
    auto menuBar = menuBar_.lock();
    if (!menuBar) {
        error = Error{kQuitting, "Vantrel is quitting"};
        return nullptr;
    }
    // What the person sees named now: a device connected a moment ago.
    menuBar->refreshPanel();
    return menuBar;
}

std::optional<Candidate> ControlSurface::find(const std::string& query,
                                              const std::vector<Candidate>& candidates,
                                              const char* unknownKind,
                                              const std::string& unknownText,
                                              std::optional<Error>& error) const {
    // An error found earlier is kept and no search is made. This lets a caller look up an app and
    // a device in a row, check once, and report the first mistake.
    if (error) return std::nullopt;
    const auto match = ControlNames::match(query, candidates);
    switch (match.kind) {
        case ControlNames::Match::Kind::found:
            return match.candidates.front();
        case ControlNames::Match::Kind::ambiguous:
            error = Error{kAmbiguous,
                          "\"" + query + "\" could mean " + ControlNames::listed(match.candidates)};
            return std::nullopt;
        case ControlNames::Match::Kind::unknown:
            error = Error{unknownKind, unknownText};
            return std::nullopt;
    }
    return std::nullopt;
}

// Searches only the apps the panel lists, so an app that is merely installed is not found.
std::optional<Candidate> ControlSurface::findApp(MenuBarController& menuBar,
                                                 const std::string& query,
                                                 std::optional<Error>& error) const {
    std::vector<Candidate> apps;
    for (const auto& app : menuBar.panel().state().apps) apps.push_back({app.id, app.name});
    return find(query, apps, kUnknownApp,
                "No app \"" + query +
                    "\" is listed: it must own audio now, or have a saved output or volume",
                error);
}

std::vector<Candidate> ControlSurface::presentDevices(MenuBarController& menuBar) const {
    std::vector<Candidate> devices;
    for (const auto& output : menuBar.panel().state().outputs)
        devices.push_back({output.id, output.name});
    return devices;
}

// These come from the rules and not from the connected devices, so they include outputs that are
// away. An empty result means that the app follows the system output.
std::vector<Candidate> ControlSurface::savedOutputs(MenuBarController& menuBar,
                                                    const std::string& app) const {
    std::vector<Candidate> saved;
    const auto& rules = menuBar.routing().saved().rules();
    if (const auto rule = rules.find(app); rule != rules.end()) {
        for (const auto& target : rule->second) saved.push_back({target.uid, target.name});
    }
    return saved;
}

// Refreshes first, so that the state already shows the command's effect when the caller gets the
// outcome. The id is returned even with an error, because part of the command may have taken
// effect.
ControlSurface::Outcome ControlSurface::finish(std::string id, std::optional<Error> error) {
    refreshAndUpdate();
    // An error the caller brings is kept; a failure to save is reported only when the command
    // itself went well.
    if (!error) {
        if (const auto reason = UserDefaults::standard().unsavedReason()) {
            error =
                Error{kNotSaved, State::unsavedNotice(*reason) +
                                     ". The change is in effect; Vantrel keeps trying to save it"};
        }
    }
    return {std::move(id), std::move(error)};
}

// MARK: - The panel's actions

std::optional<Error> ControlSurface::addOutputs(MenuBarController& menuBar, const std::string& app,
                                                const std::vector<Candidate>& devices) {
    // Comes before the look at the permission, so that a command that adds nothing is not held up
    // by it.
    if (devices.empty()) return std::nullopt;
    switch (menuBar.routing().permissionMonitor().status()) {
        case CapturePermission::Status::authorized:
            // selectOutput() works like a click on the row, which takes a saved output off again.
            // Callers must therefore pass only devices that are not saved yet.
            for (const auto& device : devices) menuBar.selectOutput(device.id, app);
            return std::nullopt;
        case CapturePermission::Status::denied:
            // As the row's click does: System Settings open, nothing is saved.
            menuBar.selectOutput(devices.front().id, app);
            return Error{kPermissionDenied,
                         "Vantrel may not record system audio (System Audio Recording is denied); "
                         "allow it in "
                         "System Settings, then try again"};
        case CapturePermission::Status::unknown:
            break;
    }
    // As the row's click does: the question is asked, and the output saved
    // once it is granted; one question at a time.
    const bool asking = menuBar.isRequestingPermission();
    // Only the first device is handed over. With two devices asked for, the message names the
    // first as saved once the permission is granted and says that the others are not.
    menuBar.selectOutput(devices.front().id, app);
    return Error{kPermissionPending,
                 std::string(asking ? "Vantrel is already asking" : "Vantrel asks") +
                     " for the System Audio Recording permission; " + devices.front().name +
                     " is saved once it is granted" +
                     (devices.size() > 1 ? ", the other outputs are not" : "")};
}

// Unlike addOutputs(), this leaves no output to be saved later: it asks for the permission, or
// leads to the settings, and returns the refusal. No value means that the permission is there and
// the command may go on.
std::optional<Error> ControlSurface::withoutPermission(MenuBarController& menuBar) {
    switch (menuBar.routing().permissionMonitor().status()) {
        case CapturePermission::Status::authorized:
            return std::nullopt;
        case CapturePermission::Status::denied:
            menuBar.authorizeAppVolume();
            return Error{kPermissionDenied,
                         "Vantrel may not record system audio (System Audio Recording is denied); "
                         "nothing was changed: allow it in System Settings, then try again"};
        case CapturePermission::Status::unknown:
            break;
    }
    // Read before authorizeAppVolume(), which may itself start the question; read afterwards, it
    // could not tell a question already open from a new one.
    const bool asking = menuBar.isRequestingPermission();
    menuBar.authorizeAppVolume();
    return Error{kPermissionPending,
                 std::string(asking ? "Vantrel is already asking" : "Vantrel asks") +
                     " for the System Audio Recording permission; nothing was changed: run the "
                     "command again once it is granted"};
}

// Makes the saved outputs exactly the devices named, by adding and removing the difference. With A
// and B saved and B and C asked for, C is added, A is taken off and B is not touched.
ControlSurface::Outcome ControlSurface::setAppOutputs(const std::string& app,
                                                      const std::vector<std::string>& devices) {
    std::optional<Error> error;
    const auto menuBar = begin(error);
    if (!menuBar) return {{}, error};
    const auto found = findApp(*menuBar, app, error);
    if (!found) return {{}, error};
    // No devices means no outputs of its own. The identifier found is passed on, not the text as
    // typed.
    if (devices.empty()) return followSystem(found->id);

    // A saved output that is not connected can be kept.
    auto known = presentDevices(*menuBar);
    // Only saved outputs that are not connected are added. A device listed twice would fit every
    // query for it twice and make its own name ambiguous.
    for (const auto& saved : savedOutputs(*menuBar, found->id)) {
        if (std::none_of(known.begin(), known.end(),
                         [&](const Candidate& c) { return c.id == saved.id; })) {
            known.push_back(saved);
        }
    }
    std::vector<Candidate> wanted;
    for (const auto& device : devices) {
        const auto chosen = find(device, known, kUnknownDevice,
                                 "No output device \"" + device + "\" is connected", error);
        // All names are resolved before anything is changed, so one wrong name leaves the app as
        // it was.
        if (!chosen) return {{}, error};
        // A device named twice, say by UID and by name, is kept once. A second selectOutput() for
        // it would undo the first.
        if (std::none_of(wanted.begin(), wanted.end(),
                         [&](const Candidate& c) { return c.id == chosen->id; })) {
            wanted.push_back(*chosen);
        }
    }
    // A copy taken before the changes: the loop at the end goes through the old outputs while
    // selectOutput() changes the rules, and must not meet the ones just added.
    const auto saved = savedOutputs(*menuBar, found->id);
    const auto isSaved = [&saved](const Candidate& c) {
        return std::any_of(saved.begin(), saved.end(),
                           [&](const Candidate& s) { return s.id == c.id; });
    };
    std::vector<Candidate> added;
    std::copy_if(wanted.begin(), wanted.end(), std::back_inserter(added),
                 [&](const Candidate& c) { return !isSaved(c); });
    // Without the permission the panel's clicks would save one output once
    // it is granted and leave the old ones: not what was asked. Nothing
    // changes; the question is asked (or System Settings open) as the
    // panel's "Grant" does, and the command can be run again.
    if (!added.empty()) {
        if (auto refused = withoutPermission(*menuBar)) return {{}, std::move(refused)};
    }
    // The new outputs first: the app does not fall back to the system
    // output in between.
    if (auto refused = addOutputs(*menuBar, found->id, added))
        return finish(found->id, std::move(refused));
    // Each `old` is a saved output, so selecting it takes it off. Those also asked for are passed
    // over, and so play on without a break.
    for (const auto& old : saved) {
        if (std::none_of(wanted.begin(), wanted.end(),
                         [&](const Candidate& c) { return c.id == old.id; })) {
            menuBar->selectOutput(old.id, found->id);
        }
    }
    return finish(found->id);
}

// Adds one output and leaves the others. Only connected devices can be named, unlike in
// setAppOutputs(), which also accepts saved ones that are away.
ControlSurface::Outcome ControlSurface::addAppOutput(const std::string& app,
                                                     const std::string& device) {
    std::optional<Error> error;
    const auto menuBar = begin(error);
    if (!menuBar) return {{}, error};
    const auto found = findApp(*menuBar, app, error);
    // Runs even when the app was not found; find() then returns nothing and leaves the app's error
    // in place, which the check below returns.
    const auto chosen = find(device, presentDevices(*menuBar), kUnknownDevice,
                             "No output device \"" + device + "\" is connected", error);
    if (!found || !chosen) return {{}, error};
    const auto saved = savedOutputs(*menuBar, found->id);
    // A click on a saved row would remove it; adding it again changes nothing.
    if (std::any_of(saved.begin(), saved.end(),
                    [&](const Candidate& c) { return c.id == chosen->id; })) {
        return finish(found->id);
    }
    return finish(found->id, addOutputs(*menuBar, found->id, {*chosen}));
}

// Looks for the device among the app's saved outputs alone, so one that is not connected can be
// removed, and a connected one that is not saved is refused. Selecting a saved output is what
// removes it.
ControlSurface::Outcome ControlSurface::removeAppOutput(const std::string& app,
                                                        const std::string& device) {
    std::optional<Error> error;
    const auto menuBar = begin(error);
    if (!menuBar) return {{}, error};
    const auto found = findApp(*menuBar, app, error);
    if (!found) return {{}, error};
    const auto chosen =
        find(device, savedOutputs(*menuBar, found->id), kUnknownDevice,
             "\"" + device + "\" is not among the outputs saved for " + found->name, error);
    if (!chosen) return {{}, error};
    menuBar->selectOutput(chosen->id, found->id);
    return finish(found->id);
}

// Selecting no device stands for the "Follow System" row. Repeating the command for an app that
// already follows is no error.
ControlSurface::Outcome ControlSurface::followSystem(const std::string& app) {
    std::optional<Error> error;
    const auto menuBar = begin(error);
    if (!menuBar) return {{}, error};
    const auto found = findApp(*menuBar, app, error);
    if (!found) return {{}, error};
    // The "Follow System" row does nothing for an app that follows it.
    if (!savedOutputs(*menuBar, found->id).empty()) menuBar->selectOutput(std::nullopt, found->id);
    return finish(found->id);
}

ControlSurface::Outcome ControlSurface::setAppVolume(const std::string& app, double percent) {
    std::optional<Error> error;
    const auto menuBar = begin(error);
    if (!menuBar) return {{}, error};
    const auto found = findApp(*menuBar, app, error);
    if (!found) return {{}, error};
    // Comes after the lookup, so an unknown app with 150 percent is reported as an unknown app.
    if (auto range = percentError(percent)) return {{}, std::move(range)};
    // A copy, because setting the volume may change the panel's state that listedApp() points
    // into.
    State::App listed;
    if (const auto* shown = listedApp(menuBar->panel().state(), found->id)) listed = *shown;
    std::weak_ptr<MenuBarController> weak = menuBar;
    // The slider's binding, which rounds as the slider hands values on.
    menuBar->panel()
        .appVolumeBinding(listed,
                          [weak](const std::string& id, float volume) {
                              if (const auto m = weak.lock()) m->adjustAppVolume(volume, id);
                          })
        .set(static_cast<float>(percent / 100.0));
    return finish(found->id);
}

// Sets the volume of the device itself, for everything that plays on it, where setAppVolume()
// changes one app's share.
ControlSurface::Outcome ControlSurface::setDeviceVolume(const std::string& device, double percent) {
    std::optional<Error> error;
    const auto menuBar = begin(error);
    if (!menuBar) return {{}, error};
    const auto chosen = find(device, presentDevices(*menuBar), kUnknownDevice,
                             "No output device \"" + device + "\" is connected", error);
    if (!chosen) return {{}, error};
    if (auto range = percentError(percent)) return {{}, std::move(range)};
    const auto& controls = menuBar->systemOutputControls();
    // The rows may be older than the device that was just found, so they are read afresh before
    // one is looked for.
    controls->refresh();
    const auto& rows = controls->rows();
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const OutputRow& r) { return r.id() == chosen->id; });
    // The row's volume also tells whether there is one to set. Without it the command is refused
    // before setVolume() is called.
    if (row == rows.end() || !row->volume()) {
        return {{},
                Error{kNoVolumeControl,
                      chosen->name + " has no volume Vantrel can set (Controlled by device)"}};
    }
    controls->setVolume(static_cast<float>(percent / 100.0), chosen->id);
    // Refreshes by itself instead of through finish(), so this outcome carries no notice about
    // unsaved settings. The controls report a failure only through message(), which is read last.
    refreshAndUpdate();
    if (const auto& message = controls->message()) return {chosen->id, Error{kFailed, *message}};
    return {chosen->id, std::nullopt};
}

// Replaces the whole selection with the devices named, and changes nothing unless each of them is
// connected.
ControlSurface::Outcome ControlSurface::playTogether(const std::vector<std::string>& devices) {
    std::optional<Error> error;
    const auto menuBar = begin(error);
    if (!menuBar) return {{}, error};
    const auto present = presentDevices(*menuBar);
    SystemOutputControls::UIDs chosen;
    for (const auto& device : devices) {
        const auto found = find(device, present, kUnknownDevice,
                                "No output device \"" + device + "\" is connected", error);
        if (!found) return {{}, error};
        chosen.insert(found->id);
    }
    // `chosen` is a set, so one device named twice counts as one and is refused here. The command
    // line leaves this case to the running program.
    if (chosen.size() < 2)
        return {{}, Error{kNeedsTwoDevices, SystemOutputControls::kChooseTwoMessage}};
    const auto& controls = menuBar->systemOutputControls();
    controls->refresh();
    // The panel's button is disabled when nothing would change.
    if (chosen == controls->active() && !controls->intent().suspension) return finish({});
    // apply() acts on the selection, so that has to be set first. A suspended group gets here even
    // when the same devices are asked for, which lets the command start it again.
    controls->setSelection(chosen);
    controls->apply();
    if (const auto& message = controls->message()) return finish({}, Error{kFailed, *message});
    return finish({});
}

ControlSurface::Outcome ControlSurface::stopPlayingTogether() {
    std::optional<Error> error;
    const auto menuBar = begin(error);
    if (!menuBar) return {{}, error};
    const auto& controls = menuBar->systemOutputControls();
    // Both have to be empty for there to be nothing to stop. While the group waits for devices,
    // nothing may be active though the request still stands, and stopping has to end that too.
    if (controls->active().empty() && controls->intent().requested.empty()) return finish({});
    controls->stopPlayback();
    if (const auto& message = controls->message()) return finish({}, Error{kFailed, *message});
    return finish({});
}

// Names no app or device, so it needs no begin() and no panel refresh. The new state is told
// through onStartsAtLoginChanged, which install() connected to update().
ControlSurface::Outcome ControlSurface::setStartAtLogin(bool enabled) {
    const auto menuBar = menuBar_.lock();
    if (!menuBar) return {{}, Error{kQuitting, "Vantrel is quitting"}};
    if (const auto failure = menuBar->setStartsAtLogin(enabled))
        return {{}, Error{kStartAtLoginFailed, *failure}};
    return {};
}

// The outcome says only that the check was asked for; it carries no result of the check.
ControlSurface::Outcome ControlSurface::checkForUpdates() {
    const auto menuBar = menuBar_.lock();
    if (!menuBar) return {{}, Error{kQuitting, "Vantrel is quitting"}};
    menuBar->checkForUpdates();
    return {};
}

ControlSurface::Outcome ControlSurface::openPanel() {
    const auto menuBar = menuBar_.lock();
    if (!menuBar) return {{}, Error{kQuitting, "Vantrel is quitting"}};
    // As opening the program again does.
    menuBar->showAppPanel();
    AppActivation::activateIgnoringOtherApps();
    // Asked after the attempt, since showAppPanel() hands back no result that is used here;
    // whether the panel is up decides the outcome.
    if (!menuBar->isPanelShown()) {
        return {{},
                Error{kNoPanel,
                      "Vantrel has no panel to open here: it runs headless, or the desktop offers "
                      "no place for it"}};
    }
    return {};
}

ControlSurface::Outcome ControlSurface::quit() {
    const auto menuBar = menuBar_.lock();
    if (!menuBar) return {{}, Error{kQuitting, "Vantrel is quitting"}};
    std::weak_ptr<MenuBarController> weak = menuBar;
    // Queued instead of called here, so that the outcome can go back to whoever asked before the
    // program begins to end. If the menu bar is gone by then, there is nothing left to do.
    DispatchQueue::main()->async([weak] {
        if (const auto m = weak.lock()) m->quit();
    });
    return {};
}
