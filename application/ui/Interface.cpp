#include "application/ui/Interface.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <filesystem>
#include <optional>

#include "application/control/ControlBus.h"
#include "application/control/HeadlessControl.h"
#include "application/launch/AppDelegate.h"
#include "application/launch/AppActivation.h"
#include "application/ui/BundledFont.h"
#include "application/ui/DisplayProbe.h"
#include "application/ui/PermissionSettingsNote.h"
#include "application/ui/PipeWireNote.h"
#include "application/ui/QtApplicationShell.h"
#include "application/launch/Launch.h"
#include "application/ui/QtRunLoopDriver.h"
#include "application/ui/ReopenListener.h"
#include "application/ui/UpdateDialog.h"
#include "application/ui/WindowActivation.h"
#include "application/ui/WindowPlacement.h"
#include "application/updates/UpdateManager.h"
#include "application/updates/Relaunch.h"
#include "platform/Platform.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/SystemLog.h"

namespace Interface {

int run(const std::vector<std::string>& arguments, const PlatformWindow& platformWindow) {
    // Qt keeps argc and argv for the application's life.
    static std::vector<std::string> storage;
    static std::vector<char*> argv;
    storage = {"vantrel"};
    argv.clear();
    for (auto& text : storage) argv.push_back(text.data());
    argv.push_back(nullptr);
    int argc = 1;
    // A display that cannot be reached (a stale DISPLAY in a remote shell)
    // must not end the program, nor leave it drawing for no screen: Qt gets
    // only the display servers that answered.
    const auto display = DisplayProbe::choose();
    if (display.platforms.empty()) {
        SystemLog::log("[launch] No display to show the interface on (" + display.problem + "); running headless");
        return HeadlessControl::run(arguments);
    }
    qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(display.platforms));
    QApplication application(argc, argv.data());
    QApplication::setApplicationName(QStringLiteral("Vantrel"));
    // The installed desktop entry: its name and icon are the program's
    // where the desktop matches windows to entries (Wayland's app id).
    QGuiApplication::setDesktopFileName(QStringLiteral("app.qoval.vantrel"));
    BundledFont::install();

    RunLoop::setMain(RunLoop::makeRealTime());
    QtRunLoopDriver driver(RunLoop::main());
    // PipeWire that never answered is said on screen, with a way to wait
    // for it again.
    int started = 1;
    const auto platform = Launch::startPlatform(
        arguments, [](const std::string& why) { return PipeWireNote::askToRetry(QString::fromStdString(why)); },
        &started);
    if (!platform) return started;
    SystemLog::log("[launch] Running on " + platform->description() +
                   ", with the tray interface; quit it from its panel or with Ctrl-C");
    // The platform's window is made even when it is to stay closed: it is
    // where System Settings open. Shown before the panel can open, without
    // taking the focus.
    std::unique_ptr<QWidget> beside = platformWindow ? platformWindow() : nullptr;
    if (beside && std::find(arguments.begin(), arguments.end(), Launch::kNoSimulatorWindowArgument) ==
                      arguments.end()) {
        beside->show();
        // Where the program puts it, at the work area's left, so that the
        // panel opens beside where it will be: a window manager left to
        // choose places it only as it maps it. Its frame's corner, set once
        // shown: a widget's position before it shows is its inside's, and
        // its title bar would go off the top.
        if (const QScreen* screen = QGuiApplication::primaryScreen(); screen && beside->windowHandle()) {
            beside->windowHandle()->setFramePosition(screen->availableGeometry().topLeft() +
                                                     QPoint(WindowPlacement::kGap, WindowPlacement::kGap));
        }
        SystemLog::log("[launch] The window \"" + beside->windowTitle().toStdString() +
                       "\" is open beside the interface");
    }
    // Without one, "Open System Settings" says where the permission is kept.
    std::unique_ptr<PermissionSettingsNote> settingsNote;
    if (!beside) {
        settingsNote = std::make_unique<PermissionSettingsNote>(QString::fromStdString(platform->permissionSettings()));
    }

    // The update dialog is the updater's user driver. An installed update
    // starts only after this program has ended in order.
    const auto dialog = std::make_shared<UpdateDialog>();
    std::optional<std::filesystem::path> relaunch;
    auto configuration = UpdaterConfiguration::fromMainBundle();
    configuration.relaunch = [&relaunch](const std::filesystem::path& executable) {
        relaunch = executable;
        QCoreApplication::quit();
    };
    configuration.isApplicationActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    // Made when the delegate first asks for it, after crash recovery.
    UpdateManager::setOptionsOfShared({std::move(configuration), dialog});
    AppActivation::setAction([&beside] {
        // The platform's window is not the program's: activating the program leaves it be.
        WindowActivation::bringForward(beside ? beside->windowHandle() : nullptr);
    });

    int status = 0;
    {
        QtApplicationShell shell(application);
        shell.setBesideWindow([&beside] { return beside && beside->isVisible() ? beside->frameGeometry() : QRect(); });
        AppDelegate delegate(shell);
        QObject::connect(&application, &QCoreApplication::aboutToQuit, [&] {
            platform->stopRealTime();
            delegate.willTerminate();
        });
        // Listening before the launch line, so that a second start from then
        // on is heard (and answered once the event loop runs).
        ReopenListener reopen(QString::fromStdString(Launch::reopenSocketPath()));
        // A second start opens the panel, or brings forward the one shown
        // (as a window it may be behind others).
        reopen.onReopen = [&delegate] {
            delegate.shouldHandleReopen(false);
            AppActivation::activateIgnoringOtherApps();
            const auto& controller = delegate.menuBarController();
            return controller && controller->isPanelShown();
        };
        delegate.didFinishLaunching();
        // Scripts and shortcuts drive what the panel drives; the name goes
        // before the delegate does.
        const auto control = ControlBus::start(delegate.menuBarController());
        status = QApplication::exec();
    }
    Launch::waitForWorkOffTheMainThread();
    AppActivation::setAction({});
    settingsNote.reset();
    beside.reset();
    // The dialog is a widget: it must go while the application exists, and
    // nothing that could ask for the update manager is left.
    UpdateManager::setShared(nullptr);
    UpdateManager::setOptionsOfShared({});
    if (relaunch) Relaunch::replaceProcess(*relaunch);  // returns only when it fails
    return status;
}

}  // namespace Interface
