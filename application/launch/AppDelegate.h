#pragma once
// AppDelegate: what the program does as it starts and as it ends. At launch
// it makes the program an accessory (no taskbar entry), installs the Edit
// menu, repairs what a crash left in the audio system, creates the update
// manager and then the menu-bar controller, and lets the usual termination
// signals quit through the application's normal path. At termination it
// stops all audio work, ends an update transfer in flight and writes the
// settings a failed write left unsaved.
//
// The application framework (Qt in the running program, a stand-in in
// tests) reaches it through Application. Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "application/menubar/MenuBarController.h"
#include "platform/dispatch/DispatchSourceSignal.h"
#include "platform/foundation/UserDefaults.h"

class AppDelegate {
public:
    struct MenuItem {
        std::string title;  // empty for a separator
        /// The action the focused control performs ("undo", "copy", ...).
        std::string action;
        /// The key that goes with the platform's command modifier; an
        /// upper-case letter adds Shift.
        std::string keyEquivalent;
        bool isSeparator() const { return title.empty(); }
        bool operator==(const MenuItem&) const = default;
    };
    struct Menu {
        std::string title;
        std::vector<MenuItem> items;
    };

    class Application {
    public:
        virtual ~Application() = default;
        /// No taskbar entry, no main window.
        virtual void becomeAccessory() = 0;
        virtual void setMainMenu(const Menu& menu) = 0;
        /// The status item the menu-bar controller drives.
        virtual std::shared_ptr<MenuBarController::StatusItem> makeStatusItem() = 0;
        /// Ends the application through its normal path, which calls
        /// willTerminate().
        virtual void terminate() = 0;
    };

    explicit AppDelegate(Application& application) : application_(application) {}
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    /// `defaults` are read and written by the repair of a crash's leftovers.
    void didFinishLaunching(UserDefaults& defaults = UserDefaults::standard());
    /// The user opened the program again: the panel opens. Always false
    /// (nothing further is to be done).
    bool shouldHandleReopen(bool hasVisibleWindows);
    /// Stops all audio work, then writes what the standard settings of that
    /// moment hold unsaved.
    void willTerminate();

    static Menu makeMainMenu();
    /// Removes multi-output devices an earlier run left behind, returning
    /// the system output to where it was; logs what it removed and every
    /// problem, and never stops the start.
    static void recoverAfterCrash(UserDefaults& defaults);
    /// The quit's last try at writing what a failed write left unsaved;
    /// when that fails too, one line names the file and says so.
    static void saveSettingsBeforeQuit(UserDefaults& defaults);
    /// SIGTERM, SIGINT and SIGHUP no longer end the process by themselves:
    /// each runs `quit` on the main queue. Keep the sources alive.
    static std::vector<std::shared_ptr<DispatchSourceSignal>> quitOnSignals(std::function<void()> quit);

    const std::shared_ptr<MenuBarController>& menuBarController() const { return menuBarController_; }

private:
    Application& application_;
    std::shared_ptr<MenuBarController> menuBarController_;
    std::vector<std::shared_ptr<DispatchSourceSignal>> signalSources_;
};
