/*
 * Runs the routing pass and decides when the next one happens. Listener callbacks go through
 * scheduleRefresh(), which delays and merges them, while permission changes, volumes crossing
 * unity and the retry timer call refresh() directly. A pass collects the live outputs, resolves
 * AirPlay sessions, reads the system output and the permission, then lets the saved routes
 * reconcile, with startRoute() as the way to start one. It ends by logging status changes and
 * arming a 3 s timer if something is still unsettled.
 */
#include "application/routing/RoutingController.h"

#include "VantrelAudio/ProcessCatalog.h"

#include "VantrelAudio/AppRoute.h"
#include "VantrelAudio/AudioProcess.h"
#include "VantrelAudio/HAL.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SystemLog.h"

std::shared_ptr<RoutingController> RoutingController::make(UserDefaults& defaults) {
    std::shared_ptr<RoutingController> controller(new RoutingController(defaults));
    // install() needs shared_from_this(), which works only once a shared_ptr owns the object, so
    // it cannot run in the constructor. It must precede refresh(), which reads permissionMonitor_.
    controller->install();
    controller->refresh();
    return controller;
}

RoutingController::RoutingController(UserDefaults& defaults)
    : saved_(SavedRoutes::make(defaults)), airPlay_(AirPlayReceiverLookup::make()) {}

RoutingController::~RoutingController() { stop(); }

void RoutingController::install() {
    std::weak_ptr<RoutingController> weak = shared_from_this();
    permissionMonitor_ = CapturePermissionMonitor::make();
    // make() has already started a check, but its answer is delivered through the main queue, so
    // it cannot arrive before this callback is set.
    permissionMonitor_->onChange = [weak] {
        const auto self = weak.lock();
        if (!self) return;
        self->refresh();
        if (self->onCapturePermissionChange) self->onCapturePermissionChange(self->permissionMonitor_->status());
    };
    const auto changed = [weak] {
        if (auto self = weak.lock()) self->scheduleRefresh();
    };
    // Should the second call throw, the device listener stays; a list shorter than two then makes
    // scheduleRetryIfWaiting() poll while capture is needed and not denied.
    try {
        listeners_.push_back(HALListener::devices(changed));
        listeners_.push_back(HALListener::processes(changed));
    } catch (const VantrelAudioError& error) {
        SystemLog::log("[routing] Could not observe audio changes: " + error.errorDescription());
    }
    try {
        defaultOutputListener_ = HALListener::systemOutput(changed);
    } catch (const VantrelAudioError& error) {
        SystemLog::log("[routing] Could not observe system output: " + error.errorDescription());
    }
}

void RoutingController::scheduleRefresh() {
    // The first notification fixes the time, and later ones are ignored while pending_ is set:
    // events at 0, 0.1 and 0.2 s give one pass at 0.25 s.
    if (stopped_ || pending_) return;
    std::weak_ptr<RoutingController> weak = shared_from_this();
    pending_ = std::make_shared<DispatchWorkItem>([weak] {
        const auto self = weak.lock();
        if (!self) return;
        // Cleared before the pass, so a notification that arrives during it can schedule another.
        self->pending_.reset();
        self->refresh();
    });
    DispatchQueue::main()->asyncAfter(fromSeconds(0.25), pending_);
}

bool RoutingController::needsSystemOutput() const {
    return !saved_->volumes().overrides().empty() || saved_->hasPendingUnityChecks();
}

void RoutingController::refresh() {
    if (stopped_) return;
    ++passes_;
    if (retry_) retry_->invalidate();
    retry_.reset();
    // Before any new tap is made, so that a process is not captured twice.
    HAL::retryRefusedRemovals();

    std::map<std::string, AudioDevice> outputs;
    for (const auto& device : AudioDevice::outputs()) {
        if (!device.isAlive()) continue;
        const auto uid = device.uid();
        if (!uid.empty()) outputs.insert_or_assign(uid, device);
    }
    std::set<std::string> sessions;
    for (const auto& [uid, device] : outputs) {
        if (device.transport() == AudioDevice::Transport::airPlay && AirPlayReceiverLookup::isSessionUID(uid)) {
            sessions.insert(uid);
        }
    }
    // Saved targets without a receiver ID are looked up even when their device is absent; only
    // present sessions are passed to resolveAirPlay().
    std::set<std::string> lookUp = sessions;
    for (const auto& [app, targets] : saved_->rules()) {
        for (const auto& target : targets) {
            if (!target.receiverID && AirPlayReceiverLookup::isSessionUID(target.uid)) lookUp.insert(target.uid);
        }
    }
    std::weak_ptr<RoutingController> weak = shared_from_this();
    // The log read finishes later, so resolveAirPlay() below works with what the tables hold now;
    // the callback schedules a further pass to use new results.
    airPlay_->refresh(lookUp, [weak] {
        if (auto self = weak.lock()) self->scheduleRefresh();
    });
    saved_->resolveAirPlay(sessions, airPlay_->receivers(), airPlay_->names());

    const std::optional<AudioDevice> systemDevice = needsSystemOutput() ? SystemOutput::current() : std::nullopt;
    watchSystemAggregate(systemDevice);

    if (!saved_->needsCapture()) {
        saved_->stop();
        lastPermission_.reset();
    } else {
        const auto permission = permissionMonitor_->status();
        if (lastPermission_ != permission) {
            SystemLog::log("[routing] System Audio Recording: " + std::string(CapturePermission::rawValue(permission)));
            lastPermission_ = permission;
        }
        saved_->updatePermission(permission);
        if (saved_->verifiedPermission() != CapturePermission::Status::denied) {
            std::set<std::string> apps;
            for (const auto& entry : ProcessCatalog::current()->entries()) {
                if (entry.owner) apps.insert(*entry.owner);
            }
            std::optional<SavedRoutes::SystemResult> system;
            if (needsSystemOutput()) {
                try {
                    system = SystemPlayback::resolve(systemDevice);
                } catch (const VantrelAudioError& error) {
                    // The failure is handed on as a value, so reconcile() still runs and receives
                    // the error in place of a system output.
                    system = error;
                }
            }
            saved_->reconcile(outputs, apps, system,
                              [this, permission](const std::string& app, const std::vector<AudioDevice>& devices,
                                                 float gain) { return startRoute(app, devices, gain, permission); });
        }
    }
    logStatusChanges();
    scheduleRetryIfWaiting(lookUp);
    // A copy is called, so the callback may replace or clear onPass while it runs.
    if (const auto told = onPass) told();
}

void RoutingController::logStatusChanges() {
    const auto& status = saved_->status();
    for (const auto& [app, text] : status) {
        const auto logged = loggedStatus_.find(app);
        if (logged == loggedStatus_.end() || logged->second != text) SystemLog::log("[routing] " + app + ": " + text);
    }
    // Replacing the whole map forgets apps that no longer have a status, so the same text is
    // logged again if it returns.
    loggedStatus_ = status;
}

std::shared_ptr<PlayingRoute> RoutingController::startRoute(const std::string& app,
                                                            const std::vector<AudioDevice>& devices, float gain,
                                                            CapturePermission::Status permission) {
    auto route = AppRoute::start(app, devices, permission, gain);
    std::weak_ptr<RoutingController> weak = shared_from_this();
    route->onFailure = [weak, app](const VantrelAudioError& error) {
        SystemLog::log("[routing] " + app + ": " + error.errorDescription());
        if (auto self = weak.lock()) self->scheduleRefresh();
    };
    std::string names;
    for (std::size_t i = 0; i < devices.size(); ++i) names += (i ? " + " : "") + devices[i].name();
    SystemLog::log("[routing] " + app + " \u2192 " + names);
    return route;
}

void RoutingController::scheduleRetryIfWaiting(const std::set<std::string>& lookedUp) {
    // True when the system output listener is missing, or when an aggregate is watched without
    // member listeners. Polling then stands in for the notifications.
    const bool hardware = needsSystemOutput() &&
                          (!defaultOutputListener_ || (watchedAggregate_ && aggregateListeners_.empty()));
    bool waiting = false;
    if (saved_->verifiedPermission() != CapturePermission::Status::denied && saved_->needsCapture()) {
        waiting = hardware || !saved_->status().empty() || listeners_.size() < 2;
    }
    bool lookupUnfinished = false;
    for (const auto& uid : lookedUp) {
        // An unknown receiver keeps the timer going without limit. A known receiver without a name
        // does so only until its attempt count reaches 3: at 2 another pass is scheduled, at 3 the
        // missing name is accepted.
        const auto receiver = airPlay_->receivers().find(uid);
        if (receiver == airPlay_->receivers().end()) {
            lookupUnfinished = true;
            break;
        }
        if (airPlay_->names().contains(receiver->second)) continue;
        const auto record = airPlay_->retry().find(uid);
        if (record == airPlay_->retry().end() || record->second.attempt < 3) {
            lookupUnfinished = true;
            break;
        }
    }
    if (!lookupUnfinished && !waiting) return;
    std::weak_ptr<RoutingController> weak = shared_from_this();
    // Every pass decides anew whether to retry, so each retry fires once.
    retry_ = Timer::scheduledOnce(fromSeconds(3), Nanos(0), [weak] {
        if (auto self = weak.lock()) self->refresh();
    });
}

void RoutingController::watchSystemAggregate(const std::optional<AudioDevice>& device) {
    const auto cancelAll = [this] {
        for (auto& listener : aggregateListeners_) listener->cancel();
        aggregateListeners_.clear();
    };
    if (device && SystemPlayback::isAggregate(*device)) {
        const auto uid = device->uid();
        // An unchanged device and UID keep their listeners. An empty list fails this test, so a
        // registration that yielded none is tried again on the next pass.
        if (watchedAggregate_ == device && watchedAggregateUID_ == uid && !aggregateListeners_.empty()) return;
        cancelAll();
        watchedAggregate_ = device;
        watchedAggregateUID_ = uid;
        std::weak_ptr<RoutingController> weak = shared_from_this();
        aggregateListeners_ = HALListener::aggregateMembers(*device, [weak] {
            if (auto self = weak.lock()) self->scheduleRefresh();
        });
        return;
    }
    if (!watchedAggregate_ && !watchedAggregateUID_) return;
    cancelAll();
    watchedAggregate_.reset();
    watchedAggregateUID_.reset();
}

void RoutingController::setAppVolume(float volume, const std::string& app) {
    const auto atUnity = [this, &app] {
        const auto it = saved_->volumes().overrides().find(app);
        return it == saved_->volumes().overrides().end() || it->second == 1.0F;
    };
    // Unity is compared before and after the change: 0.5 to 0.8 stays below it and needs no pass,
    // while 1 to 0.5 crosses it and does, unless the app already has active outputs.
    const bool wasUnity = atUnity();
    saved_->setAppVolume(volume, app);
    if (!saved_->activeOutputs(app).empty()) return;
    if (atUnity() != wasUnity) refresh();
}

std::string RoutingController::outputName(const AudioDevice& device) const {
    if (const auto receiver = airPlay_->receivers().find(device.uid()); receiver != airPlay_->receivers().end()) {
        if (const auto name = airPlay_->names().find(receiver->second); name != airPlay_->names().end()) {
            return name->second;
        }
    }
    return device.name();
}

void RoutingController::requestCapturePermission(std::function<void(std::optional<bool>)> completion) {
    std::weak_ptr<RoutingController> weak = shared_from_this();
    CapturePermission::request([weak, completion = std::move(completion)](std::optional<bool> granted) {
        const auto self = weak.lock();
        if (!self || self->stopped_) return;
        // A definite answer is applied at once and may run a whole pass through onChange before
        // completion is called. An empty one settles nothing, so a child process is asked instead.
        if (granted) {
            self->permissionMonitor_->recordRequestResult(*granted);
        } else {
            self->permissionMonitor_->check();
        }
        if (completion) completion(granted);
    });
}

void RoutingController::stop() {
    if (stopped_) return;
    // Set first, so that anything the steps below set off finds refresh() and scheduleRefresh()
    // closed.
    stopped_ = true;
    if (permissionMonitor_) permissionMonitor_->stop();
    for (auto& listener : listeners_) listener->cancel();
    if (defaultOutputListener_) defaultOutputListener_->cancel();
    for (auto& listener : aggregateListeners_) listener->cancel();
    if (pending_) pending_->cancel();
    if (retry_) retry_->invalidate();
    saved_->stop();
    // No later pass will retry removals that were refused, so one last attempt follows the stop of
    // the routes.
    HAL::retryRefusedRemovals();
}
