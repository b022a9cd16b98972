#pragma once
// MenuBarController: everything behind the status item. It owns the routing
// controller, the playback monitor and the popover's model; derives the
// popover's whole content as one value (published only when something
// visible changed); and carries out what the user does in the popover:
// choose or remove an output for an application, change an application's
// volume, grant the recording permission, check for updates, start at
// login, quit.
//
// The status item itself — button, icon, popover window — is the desktop's
// and reaches the controller through StatusItem: the tray application
// implements it with Qt, tests with a stand-in.
//
// Main thread only. Held by shared_ptr; every callback it hands out holds it
// weakly and does nothing once it is gone.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "VantrelAudio/AudioDevice.h"
#include "application/menubar/AppOutputPopoverModel.h"
#include "application/menubar/AudioPlaybackMonitor.h"
#include "application/routing/RoutingController.h"
#include "application/systemoutput/SystemOutputControls.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Workspace.h"

class MenuBarController : public std::enable_shared_from_this<MenuBarController> {
public:
    static constexpr double kPanelPollInterval = 0.8;
    static constexpr double kPanelPollTolerance = 0.08;
    static constexpr double kPlaybackPollInterval = 0.75;
    static constexpr int kPanelWidth = 416;
    static constexpr int kContentHeightLimit = 460;

    /// What a freshly built popover view is given: the model it shows, the
    /// system output controls, and the user's actions.
    struct PopoverContent {
        AppOutputPopoverModel* model = nullptr;
        std::shared_ptr<SystemOutputControls> systemControls;
        std::function<void(const std::optional<std::string>& uid, const std::string& app)> select;
        std::function<void(float volume, const std::string& app)> adjustVolume;
        std::function<void()> authorize;
        std::function<void()> checkForUpdates;
        /// Whether "Start at Login" is on, read afresh (Autostart).
        std::function<bool()> startsAtLogin;
        /// Turns it on or off; the line that says why, when it could not.
        std::function<std::optional<std::string>(bool enabled)> setStartsAtLogin;
        std::function<void()> quit;
        int width = kPanelWidth;
        int contentHeightLimit = kContentHeightLimit;
    };

    /// The status item and its popover, as the desktop provides them.
    class StatusItem {
    public:
        virtual ~StatusItem() = default;
        /// False while the desktop offers no place for the item's button.
        virtual bool hasButton() const = 0;
        /// Shows the playback state, and whether an update waits, on the button.
        virtual void updateIcon(AudioPlaybackState playback, bool hasUpdate, bool reduceMotion) = 0;
        virtual void stopIcon() = 0;
        /// Whether the user asked the desktop for less motion (read afresh).
        virtual bool reduceMotion() const = 0;
        virtual bool isPopoverShown() const = 0;
        /// Builds a new root view over `content` and shows the popover under
        /// the button, animated unless motion is reduced, taking the focus.
        virtual void showPopover(const PopoverContent& content, bool animates) = 0;
        /// Closes the popover; closing by any path calls onPopoverClose.
        virtual void closePopover() = 0;
        /// Whether the popover is the program's window, there being no tray
        /// to open it from. It then stays open while another window (System
        /// Settings, the update dialog) has the focus: nothing else would
        /// bring it back.
        virtual bool popoverIsWindow() const = 0;
        /// Whether the item shows what plays (the animated icon); without
        /// that, no playback monitor runs for it.
        virtual bool showsPlayback() const { return true; }

        std::function<void()> onButtonClick;
        std::function<void()> onPopoverClose;
        /// The desktop's display options (reduce motion) changed.
        std::function<void()> onDisplayOptionsChange;
    };

    /// `terminate` is the application's normal termination path.
    static std::shared_ptr<MenuBarController> make(std::shared_ptr<StatusItem> statusItem,
                                                   std::function<void()> terminate);
    ~MenuBarController();
    MenuBarController(const MenuBarController&) = delete;
    MenuBarController& operator=(const MenuBarController&) = delete;

    void showAppPanel();
    void togglePanel();
    void popoverDidClose();
    void updateChanged();
    void refreshIcon();
    void stopAll();

    void refreshPanel();
    void stopPanelWatch();
    /// Keeps the popover's state up to date while it is closed as well, for
    /// the control interface, which shows it elsewhere: every refresh the
    /// open popover would get then happens.
    void setPanelFollowed(bool followed) { panelFollowed_ = followed; }
    /// The popover's "Check for Updates…" and "Quit".
    void checkForUpdates();
    void quit();
    /// "Start at Login", as the popover's menu item and the control
    /// interface both turn it: on with an entry that starts this
    /// executable, or off. Nothing when it now is as asked; else the line
    /// that says why not. onStartsAtLoginChanged is told after every
    /// attempt, whatever came of it.
    std::optional<std::string> setStartsAtLogin(bool enabled);
    /// Whether it is on, read afresh.
    static bool startsAtLogin();
    std::function<void()> onStartsAtLoginChanged;
    /// The system output controls, made on first use (the popover's first
    /// opening, or the control interface).
    const std::shared_ptr<SystemOutputControls>& systemOutputControls();
    // By value: the texts may belong to the state these change.
    void selectOutput(std::optional<std::string> uid, std::string app);
    void adjustAppVolume(float volume, std::string app);
    void authorizeAppVolume();
    std::set<std::string> routedOutputUIDs(const std::string& app) const;
    std::set<std::string> systemOutputUIDs(const std::optional<AudioDevice>& current) const;
    std::optional<AppOutputPopoverState::VolumeNotice> appVolumeNotice(const std::string& app) const;

    bool isPanelShown() const { return statusItem_->isPopoverShown(); }
    RoutingController& routing() { return *routing_; }
    const AppOutputPopoverModel& panel() const { return panel_; }
    AppOutputPopoverModel& panel() { return panel_; }
    AudioPlaybackState playbackState() const { return playbackState_; }
    const std::shared_ptr<SystemOutputControls>& systemControls() const { return systemControls_; }
    const std::shared_ptr<AudioPlaybackMonitor>& playbackMonitorForTesting() const { return playbackMonitor_; }
    const std::shared_ptr<Timer>& panelPollForTesting() const { return panelPoll_; }
    bool isRequestingPermission() const { return requestingPermission_; }
    bool isAppVolumeRequestUnavailable() const { return appVolumeRequestUnavailable_; }
    std::size_t cachedIconsForTesting() const { return appIcons_.size(); }

private:
    MenuBarController(std::shared_ptr<StatusItem> statusItem, std::function<void()> terminate);
    void install();
    void updateIcon();
    void refreshPanelIfShown();
    AppOutputPopoverState::App makeApp(const std::string& id, bool playing,
                                       const std::map<std::string, RunningApplication>& running);
    void toggleAndRefresh(const std::optional<SavedRoutes::Target>& target, const std::string& app);
    /// Another window takes the focus: the popover makes way for it.
    void makeWayForAnotherWindow();
    void openSystemSettings();
    bool stillPresent(const std::string& uid) const;
    std::optional<SavedRoutes::Target> savedTarget(const std::string& app, const std::string& uid) const;
    /// An action that runs `body` while the controller exists.
    std::function<void()> weakly(std::function<void(MenuBarController&)> body);

    const std::shared_ptr<StatusItem> statusItem_;
    const std::function<void()> terminate_;
    std::shared_ptr<RoutingController> routing_;
    AppOutputPopoverModel panel_;
    std::shared_ptr<SystemOutputControls> systemControls_;
    std::shared_ptr<AudioPlaybackMonitor> playbackMonitor_;
    AudioPlaybackState playbackState_ = AudioPlaybackState::idle;
    std::shared_ptr<Timer> panelPoll_;
    std::map<std::string, AudioDevice> available_;
    std::map<std::string, std::shared_ptr<const AppIcon>> appIcons_;
    bool requestingPermission_ = false;
    bool appVolumeRequestUnavailable_ = false;
    bool panelFollowed_ = false;
    NotificationCenter::Observation updateObservation_;
};
