#pragma once
// SimulatorWindow: the simulated Mac's own window, apart from the program's
// interface, so that a person can do to the simulated Mac what they would do
// to a real one: plug and unplug each device, start and stop each
// application's sound, choose the system output, answer for the privacy
// store, take the AirPlay receiver away and bring it back under a new session
// UID, and watch what each device plays. It talks to the simulated hardware
// and the privacy store only; the program hears of every change the way it
// hears of any other.
//
// It is the simulated Mac's System Settings too: while it exists it shows
// what the workspace is asked to open of them (the program's "Open System
// Settings"), coming forward with its System Audio Recording control
// focused.
//
// Main thread only: the thread of Qt's widgets and of the main run loop.
// Each change is posted to the main run loop, where the simulated system
// takes its changes and where late ones fall due; while the window is shown,
// a timer of that loop brings it up to date with the simulator and the
// levels, so tests move it in virtual time. Widgets carry accessible names,
// as a person with a screen reader (and the tests) finds them.

#include <QWidget>
#include <memory>
#include <vector>

#include "platform/dispatch/Time.h"
#include "platform/foundation/Workspace.h"
#include "platform/sim/SimulatedAudioHardware.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class Timer;

namespace sim::ui {

class SimulatorWindow : public QWidget {
public:
    static constexpr const char* kTitle = "Simulated Mac";
    /// The scheme of the System Settings' URLs the window shows.
    static constexpr const char* kSystemSettingsScheme = "x-apple.systempreferences:";
    static constexpr Nanos kRefreshInterval = fromSeconds(0.1);
    /// Levels below this many decibels under full scale show as nothing.
    static constexpr double kMeterFloorDecibels = -60;

    /// A window over the installed audio hardware when it is the simulated
    /// Mac's; nothing otherwise.
    static std::unique_ptr<SimulatorWindow> forInstalledHardware();

    /// Lists the hardware's devices (its aggregates left out) and audio
    /// processes as they are now, and meters the devices while it is shown.
    /// Shows System Settings' URLs from now until it goes, passing others to
    /// the workspace's URL handler before it.
    explicit SimulatorWindow(std::shared_ptr<SimulatedAudioHardware> hardware, QWidget* parent = nullptr);
    ~SimulatorWindow() override;
    SimulatorWindow(const SimulatorWindow&) = delete;
    SimulatorWindow& operator=(const SimulatorWindow&) = delete;

    /// Reads the simulator's state and the levels played since the last
    /// reading; the timer does it every kRefreshInterval.
    void refresh();

    /// A peak sample as the meter shows it: 0 at kMeterFloorDecibels and
    /// below, 100 at full scale, in decibels between.
    static int meterValue(float peak);

    /// System Settings at the System Audio Recording permission: the window
    /// opens (or comes forward) with that control focused.
    void showCapturePermission();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct DeviceRow {
        DeviceSpec spec;  // as last seen: what plugging it in again brings back
        AudioObjectID id = kAudioObjectUnknown;  // unknown while unplugged
        QCheckBox* plugged = nullptr;
        QLabel* uid = nullptr;
        QProgressBar* level = nullptr;
        QPushButton* reconnect = nullptr;  // AirPlay devices only
    };
    struct AppRow {
        AudioObjectID process = kAudioObjectUnknown;
        QCheckBox* playing = nullptr;
    };

    QWidget* devicesSection();
    QWidget* systemOutputSection();
    QWidget* applicationsSection();
    QWidget* permissionSection();
    void plug(std::size_t row, bool in);
    void reconnect(std::size_t row);
    void refreshDevices();
    void refreshSystemOutput();
    void refreshPermission();
    void startWatching();
    void stopWatching();
    /// Runs `change` on the main run loop, then shows what it did.
    void post(std::function<void()> change);

    const std::shared_ptr<SimulatedAudioHardware> hardware_;
    std::vector<DeviceRow> devices_;
    std::vector<AppRow> apps_;
    QComboBox* systemOutput_ = nullptr;
    QComboBox* permission_ = nullptr;
    QComboBox* answer_ = nullptr;
    QLabel* permissionProblem_ = nullptr;
    std::shared_ptr<Timer> timer_;  // while shown
    // Whether this window is still there when posted work runs.
    std::shared_ptr<SimulatorWindow*> self_;
    Workspace::URLHandler previousURLHandler_;
};

}  // namespace sim::ui
