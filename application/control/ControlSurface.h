#pragma once
// ControlSurface: what the control interface does, below the bus. Each
// operation is the panel's own action, carried out through the menu-bar
// controller and the system output controls the panel uses, with the same
// rules, saved settings and log lines; bad input is refused with one clear
// message before anything changes. Apps and devices are named as
// ControlNames describes.
//
// It keeps the popover's state and the system output rows up to date while
// the popover is closed, from the notifications the panel follows (the
// routing passes, the device and process lists, the system output, whether
// each process plays, the device volumes, the controls' own changes) and
// not by polling, and tells onChange which parts of state() changed, once
// they have.
//
// Main thread only: every operation, every notification and onChange. The
// bus delivers its calls there. Held by shared_ptr; what it installs holds
// it weakly. It holds the menu-bar controller weakly too: once that is gone
// every operation is refused.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelAudio/HALListener.h"
#include "application/control/ControlNames.h"
#include "application/control/ControlState.h"
#include "platform/dispatch/DispatchWorkItem.h"
#include "platform/foundation/NotificationCenter.h"

class MenuBarController;

class ControlSurface : public std::enable_shared_from_this<ControlSurface> {
public:
    enum class Property { apps, devices, systemOutput, playingTogether, permission, startsAtLogin };

    /// Why an operation was refused, or what it could not do: `name` is the
    /// kind (one of the k… below), `message` one line for a person.
    struct Error {
        std::string name;
        std::string message;
        bool operator==(const Error&) const = default;
    };
    /// What an operation acted on (an app's identifier or a device's UID),
    /// or why it did not.
    struct Outcome {
        std::string id;
        std::optional<Error> error;
    };

    static constexpr const char* kUnknownApp = "UnknownApp";
    static constexpr const char* kUnknownDevice = "UnknownDevice";
    /// The name fits more than one app or device; the message lists them.
    static constexpr const char* kAmbiguous = "Ambiguous";
    static constexpr const char* kOutOfRange = "OutOfRange";
    static constexpr const char* kNeedsTwoDevices = "NeedsTwoDevices";
    static constexpr const char* kNoVolumeControl = "NoVolumeControl";
    static constexpr const char* kPermissionDenied = "PermissionDenied";
    static constexpr const char* kPermissionPending = "PermissionPending";
    /// The change is in effect, but the settings could not be written.
    static constexpr const char* kNotSaved = "NotSaved";
    static constexpr const char* kNoPanel = "NoPanel";
    /// The audio system refused (the message is the panel's).
    static constexpr const char* kFailed = "Failed";
    static constexpr const char* kQuitting = "Quitting";
    /// "Start at Login" could not be turned as asked (the message says why).
    static constexpr const char* kStartAtLoginFailed = "StartAtLoginFailed";

    /// How long a burst of notifications settles before the state is
    /// derived again, as the routing passes wait.
    static constexpr double kSettleSeconds = 0.25;

    static std::shared_ptr<ControlSurface> make(const std::shared_ptr<MenuBarController>& menuBar);
    ~ControlSurface();
    ControlSurface(const ControlSurface&) = delete;
    ControlSurface& operator=(const ControlSurface&) = delete;

    const ControlState& state() const { return state_; }
    /// Called with the properties whose values changed, after they did.
    std::function<void(const std::vector<Property>&)> onChange;

    /// The app's saved outputs become exactly `devices` (none: it follows
    /// the system output), one panel click per output added (first) or
    /// removed (after). Refused, changing nothing, while outputs cannot be
    /// added for want of the recording permission.
    Outcome setAppOutputs(const std::string& app, const std::vector<std::string>& devices);
    Outcome addAppOutput(const std::string& app, const std::string& device);
    Outcome removeAppOutput(const std::string& app, const std::string& device);
    Outcome followSystem(const std::string& app);
    /// `percent` 0…100, rounded as the panel's slider rounds.
    Outcome setAppVolume(const std::string& app, double percent);
    Outcome setDeviceVolume(const std::string& device, double percent);
    Outcome playTogether(const std::vector<std::string>& devices);
    Outcome stopPlayingTogether();
    /// As the popover's "Start at Login" item turns it.
    Outcome setStartAtLogin(bool enabled);
    Outcome checkForUpdates();
    Outcome openPanel();
    /// Quits once the caller has had its answer (on the next turn of the
    /// main queue).
    Outcome quit();

    /// Derives the state again now and tells what changed.
    void update();
    /// Refreshes the popover's state (and the system output rows) first.
    void refreshAndUpdate();

private:
    explicit ControlSurface(std::weak_ptr<MenuBarController> menuBar);
    void install(MenuBarController& menuBar);
    void scheduleUpdate(double seconds);
    void watchProcesses();
    ControlState derive(MenuBarController& menuBar) const;
    /// The menu-bar controller with a fresh panel state, or an error.
    std::shared_ptr<MenuBarController> begin(std::optional<Error>& error);
    std::optional<ControlNames::Candidate> find(
        const std::string& query, const std::vector<ControlNames::Candidate>& candidates,
        const char* unknownKind, const std::string& unknownText, std::optional<Error>& error) const;
    std::optional<ControlNames::Candidate> findApp(MenuBarController& menuBar,
                                                   const std::string& query,
                                                   std::optional<Error>& error) const;
    std::vector<ControlNames::Candidate> presentDevices(MenuBarController& menuBar) const;
    std::vector<ControlNames::Candidate> savedOutputs(MenuBarController& menuBar,
                                                      const std::string& app) const;
    /// Adds the outputs `uids` to the app's as clicks on their rows do.
    std::optional<Error> addOutputs(MenuBarController& menuBar, const std::string& app,
                                    const std::vector<ControlNames::Candidate>& devices);
    /// Why outputs cannot be set all at once now (the permission is
    /// undetermined or denied), having asked for it as the panel's "Grant"
    /// does; nothing when they can.
    std::optional<Error> withoutPermission(MenuBarController& menuBar);
    /// After a change of saved settings: refused when they could not be written.
    Outcome finish(std::string id, std::optional<Error> error = std::nullopt);

    const std::weak_ptr<MenuBarController> menuBar_;
    ControlState state_;
    HALListener::List listeners_;
    std::map<AudioObjectID, std::shared_ptr<HALListener>> playingListeners_;
    std::shared_ptr<DispatchWorkItem> pending_;
    bool updateQueued_ = false;
    std::size_t panelObserver_ = 0;
    std::size_t controlsObserver_ = 0;
    NotificationCenter::Observation updateObservation_;
};
