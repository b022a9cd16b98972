#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QKeyEvent>
#include <QQuickItem>

#include "application/ui/PanelModel.h"
#include "application/ui/PanelWindow.h"
#include "application/ui/QtApplicationShell.h"
#include "application/ui/TrayStatusItem.h"
#include "application/ui/WindowActivation.h"
#include "application/ui/WindowPlacement.h"
#include "application/launch/AppActivation.h"
#include "application/ui/UpdateDialog.h"
#include "platform/sim/ui/SimulatorWindow.h"
#include "platform/foundation/SystemLog.h"
#include "tests/application/menubar/MenuBarFixture.h"
#include "tests/application/ui/Eventually.h"
#include "tests/application/ui/FakeStatusNotifierWatcher.h"
#include "tests/application/ui/PrivateSessionBus.h"

namespace {

// The content a real menu-bar controller on the simulated Mac hands its
// popover.
class PanelWindowTest : public MenuBar {
protected:
    MenuBarController::PopoverContent content() {
        if (!controller) start();
        controller->showAppPanel();
        return item->content;
    }
};

TEST_F(PanelWindowTest, OpensAFreshViewAndClosesOnEscapeOnce) {
    PanelWindow panel;
    int closes = 0;
    panel.onClose = [&closes] { ++closes; };
    panel.open(content(), QRect(), false);
    ASSERT_TRUE(panel.isOpen());
    ASSERT_NE(panel.rootObject(), nullptr) << "the view loads";
    EXPECT_EQ(panel.width(), 416);
    EXPECT_TRUE(panel.flags().testFlag(Qt::FramelessWindowHint));
    const QQuickItem* first = panel.rootObject();

    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&panel, &escape);
    EXPECT_FALSE(panel.isOpen());
    EXPECT_EQ(closes, 1);
    panel.close();
    EXPECT_EQ(closes, 1) << "closing what is closed reports nothing";

    panel.open(content(), QRect(), false);
    EXPECT_NE(panel.rootObject(), first) << "a new view at every opening";
    panel.close();
}

// The click on the tray icon that takes the focus from the open panel closes
// it; the tray's own report of that click must not open it again.
TEST_F(PanelWindowTest, KnowsItJustLostTheFocusButNotAfterEscape) {
    PanelWindow panel;
    panel.open(content(), QRect(), false);
    EXPECT_FALSE(panel.justLostFocus());
    QFocusEvent focusOut(QEvent::FocusOut);
    QCoreApplication::sendEvent(&panel, &focusOut);
    EXPECT_FALSE(panel.isOpen());
    EXPECT_TRUE(panel.justLostFocus());

    panel.open(content(), QRect(), false);
    EXPECT_FALSE(panel.justLostFocus()) << "open again";
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&panel, &escape);
    EXPECT_FALSE(panel.isOpen());
    EXPECT_FALSE(panel.justLostFocus()) << "closed by Escape";
}

// On a bottom panel the popover opens above the icon and keeps its lower
// edge there while its lists change height.
TEST_F(PanelWindowTest, AboveAnIconAtTheBottomItKeepsItsLowerEdgeThere) {
    PanelWindow panel;
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect icon(area.center().x(), area.bottom() - 24, 24, 24);
    panel.open(content(), icon, false);
    const auto settle = [&panel] {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        panel.grabWindow();  // offscreen, layouts settle when a frame is drawn
    };
    settle();
    const int before = panel.height();
    EXPECT_EQ(panel.geometry().bottom() + 1, icon.top());
    panel.panelModel()->toggleApp(panel.panelModel()->expandedApp());
    EXPECT_TRUE(eventually([&] { settle(); return panel.height() < before; }, 5000))  // the expanded card closes
        << panel.height() << " against " << before;
    EXPECT_EQ(panel.geometry().bottom() + 1, icon.top());
    panel.close();
}

// Qt's right() and bottom() are the last pixel inside: a panel pushed
// against the work area's edge reaches that pixel, and one under an icon
// starts on the row below the icon's last.
TEST_F(PanelWindowTest, PushedAgainstTheWorkAreaItReachesItsLastPixel) {
    PanelWindow panel;
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* name;
        QRect icon;
    };
    const Case cases[] = {
        {"an icon at the top right corner", QRect(area.right() - 23, area.top(), 24, 24)},
        {"an icon at the bottom right corner", QRect(area.right() - 23, area.bottom() - 23, 24, 24)},
        {"an icon at the top left corner", QRect(area.left(), area.top(), 24, 24)},
    };
    for (const auto& c : cases) {
        panel.open(content(), c.icon, false);
        const QRect shown = panel.geometry();
        const bool right = c.icon.center().x() > area.center().x();
        if (right) {
            EXPECT_EQ(shown.right(), area.right()) << c.name;
        } else {
            EXPECT_EQ(shown.left(), area.left()) << c.name;
        }
        if (c.icon.top() == area.top()) {
            EXPECT_EQ(shown.top(), c.icon.bottom() + 1) << c.name << ": under the icon, not over its last row";
        } else {
            EXPECT_EQ(shown.bottom() + 1, c.icon.top()) << c.name;
        }
        panel.close();
    }

    // Taller than the room under the icon (the other apps' cards open): it
    // stands on the work area's last row.
    const QRect icon(area.center().x() - 12, area.center().y() - 12, 24, 24);
    panel.open(content(), icon, false);
    panel.panelModel()->toggleOther();
    const auto settle = [&panel] {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        panel.grabWindow();
    };
    EXPECT_TRUE(eventually([&] { settle(); return panel.height() > area.bottom() - icon.bottom(); }, 5000))
        << panel.height();
    EXPECT_EQ(panel.geometry().bottom(), area.bottom());
    panel.close();
}

TEST_F(PanelWindowTest, AsAWindowItStaysThroughEscape) {
    PanelWindow panel;
    panel.open(content(), QRect(), true);
    EXPECT_FALSE(panel.flags().testFlag(Qt::FramelessWindowHint));
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&panel, &escape);
    EXPECT_TRUE(panel.isOpen());
    panel.close();
}

// Where the desktop has no tray (offscreen has none) the panel is the
// program's only window: what opens another window beside it — System
// Settings, on the simulated Mac its own window, and the update dialog —
// leaves it open, where the person finds it again.
class WindowModeTest : public MenuBar {
protected:
    WindowModeTest() {
        dialog = std::make_shared<UpdateDialog>();
        UpdateManager::setShared(UpdateManager::make({UpdaterConfiguration{}, dialog}));
        setPermission("denied");
        simulator = sim::ui::SimulatorWindow::forInstalledHardware();
        controller = MenuBarController::make(tray, [] {});
        mac.time().advance(0.25);
        // As the program starts: the panel opens once the event loop runs.
        while (!tray->panelForTesting().isOpen()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    ~WindowModeTest() override {
        controller->stopAll();
        controller.reset();
        simulator.reset();
    }
    PanelModel& model() { return *tray->panelForTesting().panelModel(); }
    bool panelOpen() {
        QCoreApplication::processEvents();  // the focus moves, and the panel may hear of it
        return tray->panelForTesting().isOpen();
    }

    std::shared_ptr<TrayStatusItem> tray = std::make_shared<TrayStatusItem>();
    std::shared_ptr<UpdateDialog> dialog;
    std::unique_ptr<sim::ui::SimulatorWindow> simulator;
};

TEST_F(WindowModeTest, SystemSettingsOpenBesideThePanel) {
    ASSERT_TRUE(tray->popoverIsWindow());
    ASSERT_TRUE(panelOpen());
    ASSERT_NE(simulator, nullptr);
    ASSERT_FALSE(simulator->isVisible());
    struct Case {
        const char* name;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"choosing an output while the permission is refused",
         [this] { model().select(QStringLiteral("com.example.music"), QStringLiteral("usb-dac-0001")); }},
        {"the notice's button",
         [this] {
             model().setAppVolume(QStringLiteral("com.example.music"), 0.5);
             model().authorize();
         }},
    };
    for (const auto& c : cases) {
        simulator->close();
        c.act();
        EXPECT_TRUE(simulator->isVisible()) << c.name;
        ASSERT_NE(simulator->focusWidget(), nullptr) << c.name;
        EXPECT_EQ(simulator->focusWidget()->accessibleName().toStdString(), "System Audio Recording for Vantrel")
            << c.name;
        EXPECT_TRUE(panelOpen()) << c.name;
    }
}

TEST_F(WindowModeTest, TheUpdateDialogOpensOverThePanelAndThePanelStays) {
    model().checkForUpdates();
    ASSERT_TRUE(eventually([&] { return dialog->isVisible(); }));
    EXPECT_TRUE(panelOpen());
    dialog->reject();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(panelOpen());
}

// A minimized panel is out of the person's sight: it does not count as
// open, and what brings the program forward (a second start, which reopens
// the panel, or activating the program) brings it back.
TEST_F(WindowModeTest, AMinimizedPanelComesBack) {
    auto& panel = const_cast<PanelWindow&>(tray->panelForTesting());
    struct Case {
        const char* name;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"a second start", [this] { controller->showAppPanel(); }},
        {"activating the program", [] { AppActivation::activateIgnoringOtherApps(); }},
    };
    const auto previous = AppActivation::setAction([] { WindowActivation::bringForward(); });
    for (const auto& c : cases) {
        panel.setWindowStates(Qt::WindowMinimized);
        EXPECT_FALSE(controller->isPanelShown()) << c.name << ": minimized, it is not open to the person";
        c.act();
        EXPECT_TRUE(panel.isVisible()) << c.name;
        EXPECT_FALSE(panel.windowStates().testFlag(Qt::WindowMinimized)) << c.name;
        EXPECT_TRUE(controller->isPanelShown()) << c.name;
    }
    AppActivation::setAction(previous);
}

TEST(WindowPlacement, BesideTheOtherWindowAndOnTheScreen) {
    struct Case {
        const char* name;
        QRect other;
        QRect area;
        QPoint at;
    };
    const QSize panel(416, 300);
    const QRect screen(0, 0, 1920, 1080);
    const Case cases[] = {
        {"room on the right", {100, 50, 500, 400}, screen, {616, 50}},
        {"to the very edge on the right", {100, 50, 1388, 400}, screen, {1504, 50}},  // 1504 + 416 = 1920
        {"no room on the right: on the left", {1400, 50, 500, 400}, screen, {968, 50}},
        {"room on neither side: the roomier one", {0, 0, 500, 400}, {0, 0, 800, 600}, {384, 0}},
        {"the other low on the screen: the panel's bottom stays on it", {100, 900, 500, 400}, screen, {616, 780}},
        {"a second screen", {2000, 100, 400, 300}, {1920, 0, 1280, 1024}, {2416, 100}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WindowPlacement::beside(c.other, panel, c.area), c.at) << c.name;
    }
}

// Without a tray the panel is an ordinary window: it opens beside the
// platform's window, and after that where the person (or the window
// manager) moved it.
TEST_F(PanelWindowTest, AsTheProgramsWindowItOpensBesideThePlatformsWindowAndStaysWhereMoved) {
    auto& application = *static_cast<QApplication*>(QCoreApplication::instance());
    QtApplicationShell shell(application);
    const QRect simulator(0, 0, 300, 400);
    shell.setBesideWindow([&simulator] { return simulator; });
    const auto tray = std::dynamic_pointer_cast<TrayStatusItem>(shell.makeStatusItem());
    ASSERT_NE(tray, nullptr);
    controller = MenuBarController::make(tray, [] {});
    mac.time().advance(0.25);
    controller->showAppPanel();
    auto& panel = const_cast<PanelWindow&>(tray->panelForTesting());
    ASSERT_TRUE(panel.isOpen());
    EXPECT_EQ(panel.flags() & Qt::WindowType_Mask, Qt::Window) << "neither a tool window nor a popup";
    EXPECT_FALSE(panel.flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(panel.flags().testFlag(Qt::WindowStaysOnTopHint));
    const QRect area = panel.screen()->availableGeometry();
    EXPECT_EQ(panel.framePosition(), WindowPlacement::beside(simulator, panel.size(), area));
    EXPECT_FALSE(panel.frameGeometry().intersects(simulator)) << "beside it, not over it";

    panel.setFramePosition({40, 30});
    controller->togglePanel();
    ASSERT_FALSE(panel.isOpen());
    controller->togglePanel();
    ASSERT_TRUE(panel.isOpen());
    EXPECT_EQ(panel.framePosition(), QPoint(40, 30)) << "where it was moved";
    controller->stopAll();
}

// The window manager places the platform's window when it first shows,
// which may be after the panel was placed beside where it was: the panel
// follows once, when it is first shown, unless the person moved it.
TEST_F(PanelWindowTest, AsAWindowItFollowsThePlatformsWindowPlacedLate) {
    start();
    const QRect early(0, 0, 200, 400);
    const QRect placed(100, 131, 200, 400);  // where the window manager put it (the screen is 800 wide)
    struct Case {
        const char* name;
        bool personMovesIt;
    };
    for (const auto& c : {Case{"left alone", false}, Case{"moved by the person first", true}}) {
        PanelWindow panel;
        QRect platform = early;
        panel.besideWindow = [&platform] { return platform; };
        panel.open(content(), QRect(), true);
        const QRect area = panel.screen()->availableGeometry();
        ASSERT_EQ(panel.framePosition(), WindowPlacement::beside(early, panel.size(), area)) << c.name;
        platform = placed;
        if (c.personMovesIt) panel.setFramePosition({40, 30});
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        ASSERT_TRUE(panel.isExposed()) << c.name;
        EXPECT_EQ(panel.framePosition(),
                  c.personMovesIt ? QPoint(40, 30) : WindowPlacement::beside(placed, panel.size(), area))
            << c.name;
        EXPECT_TRUE(c.personMovesIt || !panel.frameGeometry().intersects(placed)) << c.name;

        // Once: a later move of the platform's window leaves the panel be.
        const QPoint now = panel.framePosition();
        platform = QRect(500, 0, 300, 400);
        panel.close();
        panel.open(content(), QRect(), true);
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        EXPECT_EQ(panel.framePosition(), now) << c.name << ": where it was";
        panel.close();
    }
}

TEST(PanelWindow, EditShortcutsUseTheCommandKey) {
    struct Case {
        AppDelegate::MenuItem item;
        const char* keys;
    };
    const Case cases[] = {{{"Undo", "undo", "z"}, "Ctrl+Z"},
                          {{"Redo", "redo", "Z"}, "Ctrl+Shift+Z"},
                          {{"Select All", "selectAll", "a"}, "Ctrl+A"}};
    for (const auto& c : cases) {
        EXPECT_EQ(PanelWindow::shortcut(c.item).toString().toStdString(), c.keys) << c.item.title;
    }
}

// Qt's offscreen platform has no tray: the panel stands in as a window, and
// the program says so once.
TEST(TrayStatusItem, WithoutATrayThePanelOpensAsAWindow) {
    SystemLog::Capture log;
    TrayStatusItem item;
    int clicks = 0;
    item.onButtonClick = [&clicks] { ++clicks; };
    EXPECT_FALSE(item.inTray());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[launch] No system tray here; the panel opens as a window"});
    while (clicks == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(clicks, 1) << "the panel is asked for once the program runs";
}

// A tray that comes and goes, as a panel that restarts or quits: the
// answer Qt would give, and the check the timer makes every few seconds.
class TrayThatLeaves : public PanelWindowTest {
protected:
    void startWithTray(bool present, QDBusConnection bus = QDBusConnection::sessionBus()) {
        trayPresent = present;
        tray = std::make_shared<TrayStatusItem>([this] { return trayPresent; }, std::move(bus));
        controller = MenuBarController::make(tray, [this] { ++terminations; });
        mac.time().advance(0.25);
        QCoreApplication::processEvents();
    }
    void trayIs(bool present) {
        trayPresent = present;
        tray->trayHostForTesting().check();
    }
    bool shownAsWindow() const {
        return tray->isPopoverShown() && !tray->panelForTesting().flags().testFlag(Qt::FramelessWindowHint);
    }

    /// What the program said about the tray.
    std::vector<std::string> trayLines() const {
        std::vector<std::string> lines = log.lines();
        std::erase_if(lines, [](const std::string& line) { return !line.starts_with("[launch]"); });
        return lines;
    }

    bool trayPresent = true;
    std::shared_ptr<TrayStatusItem> tray;
};

TEST_F(TrayThatLeaves, ThePanelStandsInAsAWindowUntilTheTrayReturns) {
    startWithTray(true);
    EXPECT_TRUE(tray->inTray());
    EXPECT_FALSE(tray->isPopoverShown());
    EXPECT_LE(tray->trayHostForTesting().checkInterval(), 3000) << "a tray that left is noticed within seconds";

    trayIs(false);
    EXPECT_FALSE(tray->inTray());
    EXPECT_TRUE(shownAsWindow()) << "the panel is reachable without the icon";
    EXPECT_EQ(trayLines(), std::vector<std::string>{"[launch] The system tray went away; the panel opens as a window"});
    trayIs(false);
    EXPECT_EQ(trayLines().size(), 1U) << "said once";

    trayIs(true);
    EXPECT_TRUE(tray->inTray());
    EXPECT_FALSE(tray->isPopoverShown()) << "the panel opens from the icon again";
    EXPECT_EQ(trayLines().back(), "[launch] A system tray appeared; the panel opens from it");

    // Open under the icon when the tray goes: the window takes its place.
    controller->togglePanel();
    ASSERT_TRUE(tray->isPopoverShown());
    EXPECT_TRUE(tray->panelForTesting().flags().testFlag(Qt::FramelessWindowHint));
    trayIs(false);
    EXPECT_TRUE(shownAsWindow());
    EXPECT_EQ(trayLines().size(), 3U);
}

TEST_F(TrayThatLeaves, WithoutATrayAtStartTheWindowWaitsForOne) {
    startWithTray(false);
    EXPECT_TRUE(shownAsWindow());
    EXPECT_EQ(trayLines(), std::vector<std::string>{"[launch] No system tray here; the panel opens as a window"});
    trayIs(true);
    EXPECT_TRUE(tray->inTray());
    EXPECT_FALSE(tray->isPopoverShown());
    trayIs(false);
    EXPECT_TRUE(shownAsWindow());
}

// A StatusNotifierWatcher that leaves takes the tray with it at once; one
// that takes the name over keeps it. (That the item registers with the new
// one, a real tray item on a real bus: TrayProgram in TrayHostTests.)
TEST_F(TrayThatLeaves, AWatcherThatLeavesTakesTheTrayAlongAtOnce) {
    if (!PrivateSessionBus::installed()) GTEST_SKIP() << PrivateSessionBus::kDaemon << " is not installed";
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.ready());
    auto first = std::make_unique<FakeStatusNotifierWatcher>(bus.address(), true);
    startWithTray(true, bus.connect(QStringLiteral("tray-item")));
    auto& host = tray->trayHostForTesting();
    EXPECT_TRUE(tray->inTray());
    EXPECT_FALSE(host.polling()) << "the watcher says when the tray leaves";
    auto second = std::make_unique<FakeStatusNotifierWatcher>(bus.address(), true);
    ASSERT_TRUE(second->ownsName());
    // The new watcher is asked whether it has a host.
    EXPECT_TRUE(eventually([&second] { return second->hostQuestions() > 0; }));
    EXPECT_TRUE(eventually([&host] { return !host.askingWatcherForTesting(); }));
    EXPECT_TRUE(tray->inTray()) << "a watcher that takes the name over keeps the tray";
    EXPECT_FALSE(host.polling());

    trayPresent = false;
    second.reset();
    first.reset();
    // Sooner than the timer's next check.
    EXPECT_TRUE(eventually([this] { return shownAsWindow(); }, TrayHost::kCheckMilliseconds / 2));
    EXPECT_TRUE(host.polling()) << "a tray of another kind may come";
    trayPresent = true;
    const auto third = std::make_unique<FakeStatusNotifierWatcher>(bus.address(), true);
    EXPECT_TRUE(eventually([this] { return tray->inTray(); }, TrayHost::kCheckMilliseconds / 2));
    EXPECT_FALSE(tray->isPopoverShown()) << "the panel opens from the icon again";
    EXPECT_FALSE(host.polling());
    tray.reset();
    controller->stopAll();
    controller.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("tray-item"));
}

// Qt warns "No Icon set" when a tray item shows without an image, and a
// tray draws it as an empty slot until the first image arrives.
TEST(TrayStatusItem, HasItsImageBeforeItShows) {
    static std::vector<std::string> warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        warnings.push_back(text.toStdString());
    });
    {
        TrayStatusItem item([] { return true; });
        EXPECT_TRUE(item.trayIconForTesting().isVisible());
        EXPECT_FALSE(item.trayIconForTesting().icon().isNull());
    }
    qInstallMessageHandler(previous);
    for (const auto& warning : warnings) EXPECT_EQ(warning.find("No Icon set"), std::string::npos) << warning;
}

}  // namespace
