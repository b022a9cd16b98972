#pragma once
// SavedRoutes: what the user chose for each application — the output
// devices it plays on instead of the system output ("rules", kept under
// "PerAppOutputRules") and its volume (AppVolumes) — and the live routes that
// apply those choices, with one status text per application that cannot be
// served.
//
// reconcile() turns the choices, the present devices and the playing
// applications into running routes: it stops every route whose destination
// changed before it starts any replacement, so an application is never
// captured by two routes at once. Main thread only; held by shared_ptr
// (unity checks hold it weakly).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "VantrelAudio/AudioDevice.h"
#include "VantrelAudio/CapturePermission.h"
#include "VantrelAudio/PlayingRoute.h"
#include "VantrelAudio/SystemPlayback.h"
#include "VantrelAudio/VantrelAudioError.h"
#include "application/routing/AppVolumes.h"
#include "platform/dispatch/DispatchWorkItem.h"
#include "platform/foundation/UserDefaults.h"

class SavedRoutes : public std::enable_shared_from_this<SavedRoutes> {
public:
    static constexpr const char* kRulesKey = "PerAppOutputRules";
    static constexpr int kUnityChecks = 12;

    /// One saved output choice. Within an app's list, targets are told apart
    /// by UID alone.
    struct Target {
        std::string uid;
        /// The name when chosen, shown while the device is absent.
        std::string name;
        /// The AirPlay receiver behind the device (upper-case UUID text).
        std::optional<std::string> receiverID;
        bool operator==(const Target&) const = default;
    };

    /// Where an application's sound must go: its saved devices that are
    /// present (UID → device), or the system output resolved to the devices
    /// it plays on.
    struct Destination {
        std::variant<std::map<std::string, AudioDevice>, SystemPlayback> value;

        static Destination pinned(std::map<std::string, AudioDevice> devices) { return {std::move(devices)}; }
        static Destination system(SystemPlayback playback) { return {std::move(playback)}; }
        const std::map<std::string, AudioDevice>* pinnedDevices() const {
            return std::get_if<std::map<std::string, AudioDevice>>(&value);
        }
        const SystemPlayback* systemPlayback() const { return std::get_if<SystemPlayback>(&value); }
        bool operator==(const Destination&) const = default;
    };

    struct Active {
        Destination destination;
        std::shared_ptr<PlayingRoute> route;
    };

    using Rules = std::map<std::string, std::vector<Target>>;
    using SystemResult = std::variant<SystemPlayback, VantrelAudioError>;
    /// Starts a route for (app, devices in order, initial gain); throws on failure.
    using Start = std::function<std::shared_ptr<PlayingRoute>(const std::string&, const std::vector<AudioDevice>&, float)>;
    using ScheduleUnityCheck = std::function<void(std::shared_ptr<DispatchWorkItem>)>;

    /// By default a unity check runs on the main queue 10 ms later.
    static std::shared_ptr<SavedRoutes> make(UserDefaults& defaults, ScheduleUnityCheck scheduleUnityCheck = {});
    SavedRoutes(const SavedRoutes&) = delete;
    SavedRoutes& operator=(const SavedRoutes&) = delete;

    /// Adds the target, or removes the app's target with the same UID; with
    /// no target, clears the app's rule. Persists; starts and stops nothing.
    void toggle(const std::optional<Target>& target, const std::string& app);
    float appVolume(const std::string& app) const;
    /// Stores the volume and ramps the app's running route to it.
    void setAppVolume(float volume, const std::string& app);
    bool isAppVolumeApplied(const std::string& app) const;
    /// The devices (UID → device) the app's running route plays to by the
    /// app's own choice.
    std::map<std::string, AudioDevice> activeOutputs(const std::string& app) const;
    /// Whether anything needs a process tap at all.
    bool needsCapture() const;
    void updatePermission(CapturePermission::Status status);
    /// Cancels the unity checks, stops every live route, clears the statuses.
    void stop();

    /// One reconciliation pass. `system` is absent when no application needs
    /// the system output.
    void reconcile(const std::map<std::string, AudioDevice>& outputs, const std::set<std::string>& apps,
                   const std::optional<SystemResult>& system, const Start& start);
    /// Updates saved AirPlay targets from the receiver table (session UID →
    /// receiver, receiver → name); persists when anything changed.
    void resolveAirPlay(const std::set<std::string>& liveUIDs, const std::map<std::string, std::string>& receivers,
                        const std::map<std::string, std::string>& names);
    /// Releases a volume-only route once its fade back to 100 % is done.
    void releaseAtUnity(const std::string& app, const std::shared_ptr<PlayingRoute>& route, int checksLeft);

    const Rules& rules() const { return rules_; }
    const std::map<std::string, std::string>& status() const { return status_; }
    const AppVolumes& volumes() const { return volumes_; }
    const std::map<std::string, Active>& active() const { return active_; }
    CapturePermission::Status verifiedPermission() const { return verifiedPermission_; }
    bool hasPendingUnityChecks() const { return !unityChecks_.empty(); }

    /// The rules as stored (a binary property list), and back; nothing when
    /// the data holds neither the list form nor the older single-target form.
    static PropertyList::Data encodeRules(const Rules& rules);
    static std::optional<Rules> decodeRules(const PropertyList::Data& data);

private:
    SavedRoutes(UserDefaults& defaults, ScheduleUnityCheck scheduleUnityCheck);
    void persist();
    void cancelUnityCheck(const std::string& app);

    UserDefaults& defaults_;
    AppVolumes volumes_;
    Rules rules_;
    std::map<std::string, Active> active_;
    CapturePermission::Status verifiedPermission_ = CapturePermission::Status::unknown;
    std::map<std::string, std::string> status_;
    const ScheduleUnityCheck scheduleUnityCheck_;
    std::map<std::string, std::shared_ptr<DispatchWorkItem>> unityChecks_;
    /// The stored rules value that could not be used, until persist() keeps
    /// it aside.
    std::optional<PropertyList> unreadableRules_;
};
