#pragma once
// RoutingController: keeps the per-application routes in step with the
// world. It listens to the device list, the process list, the system output
// and the members of an aggregate system output, folds each burst of
// notifications into one refresh pass 0.25 s after the first, and in every
// pass hands the present outputs, the playing applications and the system
// output to reconciliation. While something waits it refreshes again every
// 3 s, and each application's status text is logged when it changes (with
// no window, the log is where a person sees why an app is not routed).
//
// Main thread only. Held by shared_ptr; every callback it installs holds it
// weakly. After stop() nothing runs again.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelAudio/HALListener.h"
#include "application/routing/AirPlayReceiverLookup.h"
#include "application/routing/CapturePermissionMonitor.h"
#include "application/routing/SavedRoutes.h"
#include "platform/dispatch/DispatchWorkItem.h"
#include "platform/dispatch/Timer.h"

class RoutingController : public std::enable_shared_from_this<RoutingController> {
public:
    /// Sets up listeners and the permission monitor, then runs one pass.
    static std::shared_ptr<RoutingController> make(UserDefaults& defaults = UserDefaults::standard());
    ~RoutingController();
    RoutingController(const RoutingController&) = delete;
    RoutingController& operator=(const RoutingController&) = delete;

    /// One full pass, at once.
    void refresh();
    /// Changes an app's volume; passes only when it crosses 100 % without a
    /// pinned route.
    void setAppVolume(float volume, const std::string& app);
    /// The AirPlay receiver's name when known, else the device's name.
    std::string outputName(const AudioDevice& device) const;
    void requestCapturePermission(std::function<void(std::optional<bool>)> completion);
    void stop();

    SavedRoutes& saved() { return *saved_; }
    const AirPlayReceiverLookup& airPlay() const { return *airPlay_; }
    CapturePermissionMonitor& permissionMonitor() { return *permissionMonitor_; }
    std::function<void(CapturePermission::Status)> onCapturePermissionChange;
    /// Told at the end of every pass: the statuses and routes may have
    /// changed. For those who show them without polling.
    std::function<void()> onPass;

    int passesForTesting() const { return passes_; }
    bool isRetryScheduledForTesting() const { return retry_ && retry_->isValid(); }

private:
    explicit RoutingController(UserDefaults& defaults);
    void install();
    void scheduleRefresh();
    void watchSystemAggregate(const std::optional<AudioDevice>& device);
    bool needsSystemOutput() const;
    void scheduleRetryIfWaiting(const std::set<std::string>& lookedUp);
    void logStatusChanges();
    std::shared_ptr<PlayingRoute> startRoute(const std::string& app, const std::vector<AudioDevice>& devices,
                                             float gain, CapturePermission::Status permission);

    std::shared_ptr<SavedRoutes> saved_;
    std::shared_ptr<AirPlayReceiverLookup> airPlay_;
    HALListener::List listeners_;
    HALListener::List aggregateListeners_;
    std::optional<AudioDevice> watchedAggregate_;
    std::optional<std::string> watchedAggregateUID_;
    std::shared_ptr<HALListener> defaultOutputListener_;
    std::shared_ptr<DispatchWorkItem> pending_;
    std::shared_ptr<CapturePermissionMonitor> permissionMonitor_;
    std::optional<CapturePermission::Status> lastPermission_;
    /// The status texts as last logged (app → text).
    std::map<std::string, std::string> loggedStatus_;
    std::shared_ptr<Timer> retry_;
    bool stopped_ = false;
    int passes_ = 0;
};
