/*
 * Gathers devices, running applications, audio processes and saved routes into one popover state,
 * and turns the user's clicks into changes of routes, volumes and permission. refreshPanel
 * rebuilds the state from scratch and publishes it only when it differs; it also fills available_,
 * which makeApp and later selectOutput read. An output choice changes the saved routes first, then
 * the routing, then the panel. Output choices and volume changes share requestingPermission_, so
 * one permission request is under way at a time. Callbacks that reach the controller hold it
 * weakly, so install must follow construction, once a shared_ptr owns it.
 */
#include "application/menubar/MenuBarController.h"

#include <algorithm>

#include "VantrelAudio/AudioProcess.h"
#include "VantrelAudio/MultiOutput.h"
#include "VantrelAudio/SystemPlayback.h"
#include "VantrelAudio/VantrelAudioError.h"
#include "application/launch/AppActivation.h"
#include "application/launch/Autostart.h"
#include "application/routing/AppVolumeTargets.h"
#include "application/systemoutput/OutputRow.h"
#include "application/updates/UpdateManager.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/LocalizedText.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Workspace.h"

using Status = CapturePermission::Status;
using State = AppOutputPopoverState;
using VolumeNotice = State::VolumeNotice;

namespace {

// The last path component without its extension: "/Applications/Editor.app"
// gives "Editor".
std::string bundleName(std::string url) {
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
    // kept.
    std::string name = url.substr(url.find_last_of('/') + 1);
    // Only the last extension goes: "Editor.beta.app" gives "Editor.beta". A dot in first place is
    // part of the name, so ".tool" stays whole.
    if (const auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

}  // namespace

std::shared_ptr<MenuBarController> MenuBarController::make(std::shared_ptr<StatusItem> statusItem,
                                                           std::function<void()> terminate) {
    std::shared_ptr<MenuBarController> controller(new MenuBarController(std::move(statusItem), std::move(terminate)));
    controller->install();
    return controller;
}

MenuBarController::MenuBarController(std::shared_ptr<StatusItem> statusItem, std::function<void()> terminate)
    : statusItem_(std::move(statusItem)), terminate_(std::move(terminate)), routing_(RoutingController::make()) {}

// By now the weak references have expired, so a close reported through onPopoverClose would no
// longer reach popoverDidClose; the poll is therefore ended here directly.
MenuBarController::~MenuBarController() {
    if (panelPoll_) panelPoll_->invalidate();
    // The popover's view holds the model, which goes with the controller.
    statusItem_->closePopover();
}

// Wraps an action so that it runs only while the controller exists, and keeps the controller alive
// until the action returns. shared_from_this throws if no shared_ptr owns the controller yet.
std::function<void()> MenuBarController::weakly(std::function<void(MenuBarController&)> body) {
    std::weak_ptr<MenuBarController> weak = shared_from_this();
    return [weak, body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    };
}

void MenuBarController::install() {
    updateIcon();
    std::weak_ptr<MenuBarController> weak = shared_from_this();
    if (statusItem_->showsPlayback()) {
        // The monitor checks once inside make, so this callback can run before playbackMonitor_ is
        // assigned; it touches only playbackState_ and the icon for that reason.
        playbackMonitor_ = AudioPlaybackMonitor::make(routing_->permissionMonitor().status(), kPlaybackPollInterval,
                                                      nullptr, [weak](AudioPlaybackState state) {
                                                          if (auto self = weak.lock()) {
                                                              self->playbackState_ = state;
                                                              self->updateIcon();
                                                          }
                                                      });
    }
    routing_->onCapturePermissionChange = [weak](Status status) {
        auto self = weak.lock();
        if (!self) return;
        if (self->playbackMonitor_) {
            // The monitor reads its permission field during refresh, so the new status has to be
            // stored first; otherwise the meter would follow the old one until the next poll.
            self->playbackMonitor_->permission = status;
            self->playbackMonitor_->refresh();
        }
        self->refreshPanelIfShown();
    };
    statusItem_->onButtonClick = weakly([](MenuBarController& self) { self.togglePanel(); });
    statusItem_->onPopoverClose = weakly([](MenuBarController& self) { self.popoverDidClose(); });
    statusItem_->onDisplayOptionsChange = weakly([](MenuBarController& self) { self.refreshIcon(); });
    updateObservation_ = NotificationCenter::defaultCenter().addObserver(
        UpdateManager::kDidChange, weakly([](MenuBarController& self) { self.updateChanged(); }));
}

void MenuBarController::updateIcon() {
    statusItem_->updateIcon(playbackState_, UpdateManager::shared().available().has_value(),
                            statusItem_->reduceMotion());
}

void MenuBarController::updateChanged() {
    updateIcon();
    refreshPanelIfShown();
}

void MenuBarController::refreshIcon() { updateIcon(); }

void MenuBarController::refreshPanelIfShown() {
    // panelFollowed_ keeps the state up to date even while no popover is shown; without either
    // condition the work of a full rebuild is skipped.
    if (statusItem_->isPopoverShown() || panelFollowed_) refreshPanel();
}

// MARK: - The panel's content

void MenuBarController::refreshPanel() {
    std::vector<AudioDevice> devices = AudioDevice::outputs();
    // The UID is the key for available_ and for the saved routes, so a device without one could
    // not be chosen or found again.
    std::erase_if(devices, [](const AudioDevice& device) { return !device.isAlive() || device.uid().empty(); });

    // Has to be filled before makeApp runs, which takes a saved target missing from this map for
    // offline. The map then stays until the next refresh, for choices made in between.
    available_.clear();
    std::vector<State::Output> outputs;
    for (const auto& device : devices) {
        const std::string uid = device.uid();
        available_.emplace(uid, device);  // the first of a shared UID wins
        const auto transport = device.transport();
        outputs.push_back({uid, routing_->outputName(device), std::string(OutputRow::symbolFor(transport, device.name())),
                           transport == AudioDevice::Transport::virtualDevice});
    }
    outputs = LocalizedText::sortedByName(std::move(outputs), [](const State::Output& o) { return o.name; });

    std::map<std::string, RunningApplication> running;
    for (auto& app : Workspace::shared().runningApplications()) {
        // Background helpers and applications without a bundle identifier are left out; a second
        // instance with the same identifier does not replace the first.
        if (app.activationPolicy != RunningApplication::ActivationPolicy::regular || !app.bundleIdentifier) continue;
        running.emplace(*app.bundleIdentifier, std::move(app));
    }
    std::set<std::string> owning;
    std::set<std::string> playing;
    for (const auto& process : AudioProcess::all()) {
        const auto owner = process.owningAppBundleID();
        if (!owner) continue;
        owning.insert(*owner);
        if (process.isPlaying()) playing.insert(*owner);
    }

    auto& saved = routing_->saved();
    std::set<std::string> listed;
    // An application that merely owns an audio process must also be running as a regular one to be
    // listed. Those with a saved route or volume are added regardless, so their settings can be
    // changed while they are closed; the set removes duplicates.
    for (const auto& id : owning) {
        if (running.contains(id)) listed.insert(id);
    }
    for (const auto& entry : saved.rules()) listed.insert(entry.first);
    for (const auto& entry : saved.volumes().overrides()) listed.insert(entry.first);

    // Sorting the two groups apart puts playing applications first: with B and D playing and A and
    // C not, the order is B, D, A, C.
    std::vector<State::App> playingApps;
    std::vector<State::App> otherApps;
    for (const auto& id : listed) {
        const bool isPlaying = playing.contains(id);
        (isPlaying ? playingApps : otherApps).push_back(makeApp(id, isPlaying, running));
    }
    const auto byName = [](const State::App& app) { return app.name; };
    State state;
    state.apps = LocalizedText::sortedByName(std::move(playingApps), byName);
    for (auto& app : LocalizedText::sortedByName(std::move(otherApps), byName)) state.apps.push_back(std::move(app));
    // Icons are kept for listed applications only, so the cache does not grow with every
    // application ever seen.
    std::erase_if(appIcons_, [&listed](const auto& entry) { return !listed.contains(entry.first); });

    const auto current = SystemOutput::current();
    state.outputs = std::move(outputs);
    state.systemOutputs = systemOutputUIDs(current);
    // Two outputs read "2 system outputs"; with one or none the current device gives the name, or
    // "No output" when there is no device.
    if (state.systemOutputs.size() >= 2) {
        state.systemName = std::to_string(state.systemOutputs.size()) + " system outputs";
    } else {
        state.systemName = current ? routing_->outputName(*current) : "No output";
    }
    state.updateVersion = UpdateManager::shared().available();
    state.unsavedReason = UserDefaults::standard().unsavedReason();
    // Polling makes most refreshes repeat the last state; the comparison spares the observers a
    // redraw for those.
    if (!(state == panel_.state())) panel_.setState(std::move(state));
}

State::App MenuBarController::makeApp(const std::string& id, bool playing,
                                      const std::map<std::string, RunningApplication>& running) {
    auto& workspace = Workspace::shared();
    const auto runningApp = running.find(id);
    std::optional<std::string> url;
    if (runningApp != running.end()) url = runningApp->second.bundleURL;
    // Covers an application that is not running, or runs without reporting a bundle URL. If this
    // finds nothing either, the name falls back to the identifier and no new icon is loaded.
    if (!url) url = workspace.urlForApplication(id);

    State::App app;
    app.id = id;
    if (runningApp != running.end() && !runningApp->second.localizedName.empty()) {
        app.name = runningApp->second.localizedName;
    } else {
        app.name = url ? bundleName(*url) : id;
    }
    // The icon is loaded once and the same object reused. Icons compare by identity, so a new
    // object at each refresh would make equal states differ and publish every time.
    if (!appIcons_.contains(id) && url) {
        appIcons_.emplace(id, std::make_shared<const AppIcon>(AppIcon{workspace.iconForFile(*url)}));
    }
    if (const auto icon = appIcons_.find(id); icon != appIcons_.end()) app.icon = icon->second;

    auto& saved = routing_->saved();
    const auto rule = saved.rules().find(id);
    if (rule != saved.rules().end()) {
        for (const auto& target : rule->second) {
            app.selections.insert(target.uid);
            if (!available_.contains(target.uid)) app.offline.push_back({target.uid, target.name, "speaker", false});
        }
    }
    app.liveOutputs = routedOutputUIDs(id);
    app.volumeNotice = appVolumeNotice(id);
    if (const auto status = saved.status().find(id); status != saved.status().end()) app.status = status->second;
    // The offline outputs already show what is being waited for, so the status text would say it
    // twice.
    const bool waitingShownAsOffline = !app.offline.empty() && app.status == "Waiting for device";
    // A permission notice replaces the status, since it names the cause. With notApplied the
    // status stays, as it may say more than the notice.
    const bool noticeExplains = app.volumeNotice && *app.volumeNotice != VolumeNotice::notApplied;
    if (waitingShownAsOffline || noticeExplains) app.status.reset();
    app.playing = playing;
    const auto& overrides = saved.volumes().overrides();
    // Without an override the volume keeps the default of 1 from State::App.
    if (const auto volume = overrides.find(id); volume != overrides.end()) app.volume = volume->second;
    return app;
}

std::set<std::string> MenuBarController::routedOutputUIDs(const std::string& app) const {
    std::set<std::string> uids;
    for (const auto& [uid, device] : routing_->saved().activeOutputs(app)) {
        // An entry counts only while its device is alive and still reports the UID it is filed
        // under.
        if (device.isAlive() && device.uid() == uid) uids.insert(uid);
    }
    return uids;
}

std::set<std::string> MenuBarController::systemOutputUIDs(const std::optional<AudioDevice>& current) const {
    std::set<std::string> multi;
    // An active session of the controls takes precedence. Only when it yields nothing is the
    // current device examined, and resolved into its parts if it is an aggregate.
    if (systemControls_ && systemControls_->session() && systemControls_->session()->isSystemOutput()) {
        multi = systemControls_->active();
    }
    if (multi.empty() && current && SystemPlayback::isAggregate(*current)) {
        // A failed resolve leaves multi empty, so the aggregate's own UID is what remains to be
        // passed on below.
        try {
            for (const auto& entry : SystemPlayback::resolve(current).outputs) multi.insert(entry.first);
        } catch (const VantrelAudioError&) {
        }
    }
    return AppVolumeTargets::uids({}, current ? std::optional<std::string>(current->uid()) : std::nullopt, multi);
}

std::optional<VolumeNotice> MenuBarController::appVolumeNotice(const std::string& app) const {
    const auto& overrides = routing_->saved().volumes().overrides();
    const auto volume = overrides.find(app);
    // Only a reduced volume needs a notice: 0.5 goes on to the permission check, while 1 or no
    // override returns nothing.
    if (volume == overrides.end() || !(volume->second < 1)) return std::nullopt;
    switch (routing_->permissionMonitor().status()) {
        case Status::denied: return VolumeNotice::openSettings;
        case Status::unknown:
            // A request that brought no grant while the status stayed unknown would not help if
            // repeated, so the notice points to the settings instead.
            if (appVolumeRequestUnavailable_) return VolumeNotice::openSettings;
            return requestingPermission_ ? VolumeNotice::requestingAccess : VolumeNotice::allowAccess;
        case Status::authorized:
            if (routing_->saved().isAppVolumeApplied(app)) return std::nullopt;
            return VolumeNotice::notApplied;
    }
    return std::nullopt;
}

// MARK: - What the user does

void MenuBarController::toggleAndRefresh(const std::optional<SavedRoutes::Target>& target, const std::string& app) {
    // The saved choice changes before the routing reads it, and the panel is rebuilt last so that
    // it shows the routes that resulted.
    routing_->saved().toggle(target, app);
    routing_->refresh();
    refreshPanelIfShown();
}

void MenuBarController::makeWayForAnotherWindow() {
    if (!statusItem_->popoverIsWindow()) statusItem_->closePopover();
}

void MenuBarController::openSystemSettings() {
    // Where nothing shows the settings, the popover stays: closing it would
    // leave the person with nothing.
    if (CapturePermission::openSystemSettings()) makeWayForAnotherWindow();
}

// available_ dates from the last refresh, so the device may have gone since; it is asked again,
// and must still carry the same UID.
bool MenuBarController::stillPresent(const std::string& uid) const {
    const auto device = available_.find(uid);
    return device != available_.end() && device->second.isAlive() && device->second.uid() == uid;
}

std::optional<SavedRoutes::Target> MenuBarController::savedTarget(const std::string& app,
                                                                  const std::string& uid) const {
    const auto& rules = routing_->saved().rules();
    const auto rule = rules.find(app);
    if (rule == rules.end()) return std::nullopt;
    const auto found = std::find_if(rule->second.begin(), rule->second.end(),
                                    [&uid](const SavedRoutes::Target& t) { return t.uid == uid; });
    return found == rule->second.end() ? std::nullopt : std::optional<SavedRoutes::Target>(*found);
}

// The arguments are copies, because a refresh replaces the panel state that the caller's strings
// may belong to.
void MenuBarController::selectOutput(std::optional<std::string> uid, std::string app) {
    if (!uid) {
        toggleAndRefresh(std::nullopt, app);
        return;
    }
    // An output already saved goes to toggle without a check of presence or permission, so a
    // choice can still be changed while its device is disconnected.
    if (const auto existing = savedTarget(app, *uid)) {
        toggleAndRefresh(existing, app);
        return;
    }
    if (!stillPresent(*uid)) {
        refreshPanelIfShown();
        return;
    }
    const SavedRoutes::Target target{*uid, routing_->outputName(available_.at(*uid)), std::nullopt};
    switch (routing_->permissionMonitor().status()) {
        case Status::authorized: toggleAndRefresh(target, app); return;
        case Status::denied: openSystemSettings(); return;
        case Status::unknown: break;
    }
    // A second choice made while a request is pending is dropped, not queued.
    if (requestingPermission_) return;
    // Set before the request, so that an answer delivered during the call itself still finds the
    // flag and clears it.
    requestingPermission_ = true;
    std::weak_ptr<MenuBarController> weak = shared_from_this();
    routing_->requestCapturePermission([weak, target, app](std::optional<bool> granted) {
        auto self = weak.lock();
        if (!self) return;
        self->requestingPermission_ = false;
        // Comparing the optional with false matches a refusal only; an empty answer passes on to
        // the checks below. These matter because the device may have gone, or the same output been
        // saved, while the request was open, and a second toggle would act on that newer choice.
        if (granted == false) {
            self->openSystemSettings();
            return;
        }
        // No answer counts as a go-ahead: the route then shows why it waits.
        if (self->stillPresent(target.uid) && !self->savedTarget(app, target.uid)) self->toggleAndRefresh(target, app);
    });
}

void MenuBarController::adjustAppVolume(float volume, std::string app) {
    routing_->setAppVolume(volume, app);
    const auto& overrides = routing_->saved().volumes().overrides();
    const auto found = overrides.find(app);
    // The value is read back from the saved overrides, so the slider shows what was kept and not
    // what was asked for; a missing override means full volume.
    const float stored = found == overrides.end() ? 1.0F : found->second;
    // Two changes, each published; an observer may publish in between, so
    // the second starts from the state as it is then.
    const auto changeListed = [this, &app](const std::function<void(State::App&)>& change) {
        State state = panel_.state();
        const auto listed = std::find_if(state.apps.begin(), state.apps.end(),
                                         [&app](const State::App& a) { return a.id == app; });
        // An application that has left the list in the meantime is not put back, and nothing is
        // published for it.
        if (listed == state.apps.end()) return;
        change(*listed);
        panel_.setState(std::move(state));
    };
    changeListed([stored](State::App& listed) { listed.volume = stored; });
    changeListed([this, &app](State::App& listed) { listed.volumeNotice = appVolumeNotice(app); });
    // The volume is a choice too: whether it was saved shows at once.
    if (auto unsaved = UserDefaults::standard().unsavedReason(); unsaved != panel_.state().unsavedReason) {
        State state = panel_.state();
        state.unsavedReason = std::move(unsaved);
        panel_.setState(std::move(state));
    }
    // Only a reduced volume needs the permission: 0.6 with an unknown status starts a request, 1.0
    // does not. While a slider is dragged, the first such step asks and the later ones find
    // requestingPermission_ set.
    if (routing_->permissionMonitor().status() == Status::unknown && !appVolumeRequestUnavailable_ &&
        !requestingPermission_ && stored < 1) {
        authorizeAppVolume();
    }
}

std::optional<std::string> MenuBarController::setStartsAtLogin(bool enabled) {
    auto failure = Autostart::setEnabled(enabled, Bundle::main().executablePath().value_or(""));
    if (onStartsAtLoginChanged) {
        // Called through a copy, because the callback may replace or clear onStartsAtLoginChanged
        // while it runs. It is told after failures too, so it should read the setting again.
        const auto told = onStartsAtLoginChanged;
        told();
    }
    return failure;
}

bool MenuBarController::startsAtLogin() {
    return Autostart::isEnabled();
}

void MenuBarController::authorizeAppVolume() {
    const auto status = routing_->permissionMonitor().status();
    if (status == Status::authorized) return;
    if (status == Status::denied || appVolumeRequestUnavailable_) {
        openSystemSettings();
        return;
    }
    if (requestingPermission_) return;
    requestingPermission_ = true;
    // With the flag already set, this refresh turns the notice into requestingAccess while the
    // answer is awaited.
    refreshPanelIfShown();
    std::weak_ptr<MenuBarController> weak = shared_from_this();
    routing_->requestCapturePermission([weak](std::optional<bool> granted) {
        auto self = weak.lock();
        if (!self) return;
        self->requestingPermission_ = false;
        // No answer counts as unavailable here, unlike in selectOutput: from then on an unknown
        // status leads to the system settings instead of a new request. A status of authorized is
        // checked before this flag and so overrides it.
        self->appVolumeRequestUnavailable_ = granted != true;
        self->refreshPanelIfShown();
    });
}

// MARK: - Opening and closing

void MenuBarController::showAppPanel() {
    if (statusItem_->isPopoverShown() || !statusItem_->hasButton()) return;
    // The first call creates the controls, so systemControls_ can be used directly afterwards.
    // They are refreshed before the panel because systemOutputUIDs reads their session and active
    // outputs.
    systemOutputControls()->setVisible(true);
    systemControls_->refresh();
    refreshPanel();

    PopoverContent content;
    content.model = &panel_;
    content.systemControls = systemControls_;
    std::weak_ptr<MenuBarController> weak = shared_from_this();
    content.select = [weak](const std::optional<std::string>& uid, const std::string& app) {
        if (auto self = weak.lock()) self->selectOutput(uid, app);
    };
    content.adjustVolume = [weak](float volume, const std::string& app) {
        if (auto self = weak.lock()) self->adjustAppVolume(volume, app);
    };
    content.authorize = weakly([](MenuBarController& self) { self.authorizeAppVolume(); });
    content.checkForUpdates = weakly([](MenuBarController& self) { self.checkForUpdates(); });
    content.startsAtLogin = [] { return startsAtLogin(); };
    content.setStartsAtLogin = [weak](bool enabled) -> std::optional<std::string> {
        if (auto self = weak.lock()) return self->setStartsAtLogin(enabled);
        return std::nullopt;
    };
    content.quit = weakly([](MenuBarController& self) { self.quit(); });
    AppActivation::activateIgnoringOtherApps();
    statusItem_->showPopover(content, !statusItem_->reduceMotion());
    // The popover may fail to appear; stopPanelWatch then hides the controls again, which were
    // made visible above.
    if (!statusItem_->isPopoverShown()) {
        stopPanelWatch();
        return;
    }
    // Opened again without closing (a minimized window comes back): one watch.
    if (panelPoll_) panelPoll_->invalidate();
    panelPoll_ = Timer::scheduledRepeating(fromSeconds(kPanelPollInterval), fromSeconds(kPanelPollTolerance),
                                           weakly([](MenuBarController& self) {
                                               self.refreshPanelIfShown();
                                           }));
}

const std::shared_ptr<SystemOutputControls>& MenuBarController::systemOutputControls() {
    if (!systemControls_) {
        // Held weakly, so the controls do not keep the routing alive; once it has gone, the
        // device's own name is used.
        std::weak_ptr<RoutingController> routing = routing_;
        systemControls_ = SystemOutputControls::make([routing](const AudioDevice& device) {
            if (auto r = routing.lock()) return r->outputName(device);
            return device.name();
        });
    }
    return systemControls_;
}

void MenuBarController::checkForUpdates() {
    // The popover closes before the update check starts, so that it does not cover the window that
    // may follow; a popover that is itself a window stays open.
    makeWayForAnotherWindow();
    AppActivation::activateIgnoringOtherApps();
    UpdateManager::shared().controller().checkForUpdates();
}

void MenuBarController::quit() {
    // Without a terminate function, quitting does nothing.
    if (terminate_) terminate_();
}

void MenuBarController::togglePanel() {
    if (statusItem_->isPopoverShown()) {
        statusItem_->closePopover();
    } else {
        showAppPanel();
    }
}

void MenuBarController::popoverDidClose() { stopPanelWatch(); }

void MenuBarController::stopPanelWatch() {
    // May run twice for one close, as stopAll closes the popover and then calls this itself; the
    // reset pointer keeps the timer from being invalidated again.
    if (panelPoll_) {
        panelPoll_->invalidate();
        panelPoll_.reset();
    }
    if (systemControls_) systemControls_->hide();
}

void MenuBarController::stopAll() {
    // The update observation ends first, so no update notice redraws the icon or the panel during
    // the shutdown.
    updateObservation_.remove();
    statusItem_->closePopover();
    stopPanelWatch();
    // Releasing the monitor before stopIcon keeps a late playback change from updating an icon
    // that has been stopped; the permission callback tests for the missing monitor.
    playbackMonitor_.reset();
    statusItem_->stopIcon();
    routing_->stop();
    if (systemControls_) systemControls_->stopPlayback();
}
