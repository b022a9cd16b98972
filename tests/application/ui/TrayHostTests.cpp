// Whether a tray is there, as a StatusNotifierItem watcher on a session bus
// tells it: a watcher of the tests' own on a bus of their own. Qt's answer
// (asked on the timer) is handed in.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QTest>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>

#include "application/ui/DisplayProbe.h"
#include "application/ui/TrayHost.h"
#include "tests/application/ui/Eventually.h"
#include "tests/application/ui/FakeStatusNotifierWatcher.h"
#include "tests/application/ui/PrivateSessionBus.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreeDisplay.h"
#include "tests/support/TemporaryHome.h"

namespace {

class TrayHostOnABus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateSessionBus::installed()) GTEST_SKIP() << PrivateSessionBus::kDaemon << " is not installed (scripts/setup installs it)";
        bus = std::make_unique<PrivateSessionBus>();
        ASSERT_TRUE(bus->ready()) << "the private bus at " << bus->address().toStdString();
    }
    void TearDown() override {
        host.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("tray-host"));
    }
    std::unique_ptr<FakeStatusNotifierWatcher> watcher(bool hostRegistered) {
        auto fake = std::make_unique<FakeStatusNotifierWatcher>(bus->address(), hostRegistered);
        EXPECT_TRUE(fake->ownsName());
        return fake;
    }
    void startHost() {
        host = std::make_unique<TrayHost>([this] { return qtSays; }, bus->connect(QStringLiteral("tray-host")));
        host->onChange = [this](bool present) { changes.push_back(present); };
        host->onNewWatcher = [this] { ++newWatchers; };
    }

    std::unique_ptr<PrivateSessionBus> bus;
    std::unique_ptr<TrayHost> host;
    bool qtSays = true;  // Qt's answer: a tray is there
    std::vector<bool> changes;
    int newWatchers = 0;
};

// The watcher and the host that shows the items may be two programs: the
// host leaving while the watcher stays is the tray leaving.
TEST_F(TrayHostOnABus, AWatcherWithoutAHostIsNoTray) {
    const auto fake = watcher(true);
    startHost();
    EXPECT_TRUE(eventually([&] { return !host->askingWatcherForTesting(); }, 5000));
    EXPECT_TRUE(host->present());
    EXPECT_FALSE(host->polling()) << "the watcher says when its host goes";

    fake->setHostRegistered(false);
    EXPECT_TRUE(eventually([&] { return !host->present(); }, 5000));
    EXPECT_EQ(changes, std::vector<bool>{false});
    EXPECT_TRUE(host->polling()) << "a tray of another kind may come";

    fake->setHostRegistered(true);
    EXPECT_TRUE(eventually([&] { return host->present(); }, 5000));
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));
    EXPECT_FALSE(host->polling());
    EXPECT_EQ(newWatchers, 0);
}

// A watcher that has no host yet when the program starts: the tray comes
// later, by the host's word or by Qt's answer on the timer (an XEmbed tray
// beside it).
TEST_F(TrayHostOnABus, ATrayThatComesAfterItsWatcherIsAdopted) {
    const auto fake = watcher(false);
    qtSays = false;
    startHost();
    EXPECT_TRUE(eventually([&] { return !host->askingWatcherForTesting(); }, 5000));
    EXPECT_FALSE(host->present());
    EXPECT_TRUE(host->polling()) << "no tray yet: Qt is asked on the timer";
    qtSays = true;
    host->check();  // what the timer does
    EXPECT_TRUE(host->present());
    EXPECT_FALSE(host->polling());

    fake->setHostRegistered(false);
    EXPECT_TRUE(eventually([&] { return !host->present(); }, 5000));
    fake->setHostRegistered(true);
    EXPECT_TRUE(eventually([&] { return host->present(); }, 5000)) << "by the host's word";
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
}

// The watcher leaving takes the tray along; another one taking its name
// over knows no items, and the item is told to register with it.
TEST_F(TrayHostOnABus, AWatcherThatLeavesOrIsReplaced) {
    auto first = watcher(true);
    startHost();
    auto second = watcher(true);
    EXPECT_TRUE(eventually([&] { return newWatchers == 1; }, 5000));
    EXPECT_TRUE(eventually([&] { return !host->askingWatcherForTesting(); }, 5000));
    EXPECT_TRUE(host->present());
    EXPECT_TRUE(changes.empty()) << "the tray never left";

    qtSays = false;
    second.reset();
    first.reset();
    EXPECT_TRUE(eventually([&] { return !host->present(); }, 5000));
    EXPECT_TRUE(host->polling());

    qtSays = true;
    const auto third = watcher(true);
    EXPECT_TRUE(eventually([&] { return host->present(); }, 5000));
    EXPECT_FALSE(host->polling());
    EXPECT_EQ(newWatchers, 1) << "coming back shows the item afresh, which registers";
}

// The program on an X server with a watcher (and its host) on its session
// bus: the item registers with the watcher, again with one that takes the
// name over, and the panel stands in as a window while the host is gone.
TEST(TrayProgram, RegistersWithEachWatcherAndStandsInWhileTheHostIsGone) {
    const std::string xvfb = "/usr/bin/Xvfb";
    if (access(xvfb.c_str(), X_OK) != 0) GTEST_SKIP() << xvfb << " is not installed (scripts/setup installs it)";
    if (!PrivateSessionBus::installed()) GTEST_SKIP() << PrivateSessionBus::kDaemon << " is not installed";
    const auto display = freeDisplay();
    ChildProcess server(xvfb, {display, "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    for (int i = 0; i < 1000 && DisplayProbe::xProblem(display); ++i) QTest::qWait(10);
    ASSERT_EQ(DisplayProbe::xProblem(display), std::nullopt);
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.ready());
    auto first = std::make_unique<FakeStatusNotifierWatcher>(bus.address(), true);
    ASSERT_TRUE(first->ownsName());

    TemporaryHome home;
    const auto world = home.root() / "world.json";
    std::ofstream(world) << R"({
      "devices": [{"uid": "speakers", "name": "Built-in Speakers", "transport": "built-in", "output": [2]}],
      "defaultOutput": "speakers"})";
    ChildProcess program(vantrelExecutable(), {"--no-simulator-window"},
                         {{"VANTREL_WORLD", world.string()},
                          {"VANTREL_RECORD_TO", ""},
                          {"VANTREL_FEED", ""},
                          {"DISPLAY", display},
                          {"WAYLAND_DISPLAY", ""},
                          {"QT_QPA_PLATFORM", "xcb"},
                          // Drawn in software, as offscreen does: the GL driver, loaded and
                          // unloaded as the program runs, leaves allocations behind that
                          // LeakSanitizer cannot name and so cannot be told to pass over.
                          {"QT_XCB_GL_INTEGRATION", "none"},
                          {"QT_QUICK_BACKEND", "software"},
                          {"DBUS_SESSION_BUS_ADDRESS", bus.address().toStdString()}});
    ASSERT_TRUE(program.waitForLineStartingWith("[launch] Running on ")) << log(program);
    EXPECT_TRUE(eventually([&] { return first->registrations() >= 1; }, 20000));

    const auto second = std::make_unique<FakeStatusNotifierWatcher>(bus.address(), true);
    ASSERT_TRUE(second->ownsName());
    EXPECT_TRUE(eventually([&] { return second->registrations() >= 1; }, 10000)) << "the new watcher hears from the item";

    second->setHostRegistered(false);
    EXPECT_TRUE(program.waitForLine("[launch] The system tray went away; the panel opens as a window",
                                    std::chrono::seconds(10)))
        << log(program);
    const int before = second->registrations();
    second->setHostRegistered(true);
    EXPECT_TRUE(program.waitForLine("[launch] A system tray appeared; the panel opens from it", std::chrono::seconds(10)))
        << log(program);
    EXPECT_TRUE(eventually([&] { return second->registrations() > before; }, 10000)) << "shown afresh, the item registers";

    program.signal(SIGTERM);
    const auto exit = program.wait();
    EXPECT_FALSE(exit.signalled) << log(program);
    EXPECT_EQ(exit.status, 0) << log(program);
    for (const auto& line : program.lines()) {
        EXPECT_NE(line, "[launch] No system tray here; the panel opens as a window") << log(program);
    }
}

}  // namespace
