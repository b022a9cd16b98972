/*
 * Runs the program's launch, crash recovery, reopening and quit against simulated audio hardware,
 * and judges them by the log, the calls a recording application received and the state left
 * behind. CrashRecovery calls the recovery step directly, on devices whose removal was made to
 * fail; Lifecycle goes through the delegate, from launch to termination. Work queued at launch
 * runs when a test moves the simulated clock or its loop, so tests choose how far a launch gets.
 * The order of log lines is part of what is checked. The update manager and the standard settings
 * are shared state, so tests that replace them put them back or reset them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "VantrelAudio/MultiOutput.h"
#include "VantrelAudio/MultiOutputCleanup.h"
#include "application/launch/AppDelegate.h"
#include "platform/foundation/SystemLog.h"
#include "tests/application/menubar/MenuBarFixture.h"

namespace {

class CrashRecovery : public RouteFixture {
protected:
    /// A multi-output session whose program died: its device stays.
    AudioDevice leftover(const std::vector<AudioDevice>& members) {
        // The device is copied out before the session ends, because callers need its id
        // afterwards.
        auto session = MultiOutput::start(members, defaults);
        const auto device = session->device();
        // Makes the session's own teardown fail to destroy its device, which is how the device
        // outlives it. The fault has to be set before reset() and cleared after it, or it could
        // also hit the recovery under test.
        hw().inject(sim::Fault{sim::HALCall::destroyAggregateDevice, device.id(), {}, -9, 1});
        session.reset();
        hw().clearFaults();
        return device;
    }

    // The sessions and the recovery get the same settings, as two runs of one program would, so
    // recovery can read whatever a session left there.
    UserDefaults defaults{home.config() / "settings.plist"};
};

}  // namespace

TEST_F(CrashRecovery, LogsTheRemovedDevicesInOneLineAndEachProblemInItsOwn) {
    {
        // Each capture lives in its own block around one recovery, with the leftovers made outside
        // it. The exact comparisons therefore see the lines of that recovery alone.
        SystemLog::Capture log;
        AppDelegate::recoverAfterCrash(defaults);
        EXPECT_TRUE(log.lines().empty()) << "nothing left over, nothing said";
    }
    leftover({speakers(), dac()});
    const auto playing = leftover({speakers(), headphones()});
    // The second leftover is also the current output, so recovery has to leave a real device in
    // its place as well as remove it; the check after the block expects the speakers.
    SystemOutput::set(playing);
    {
        SystemLog::Capture log;
        AppDelegate::recoverAfterCrash(defaults);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[launch] removed leftover multi-output device(s): Vantrel, Vantrel"});
    }
    EXPECT_EQ(SystemOutput::current(), speakers());

    const auto stuck = leftover({speakers(), dac()});
    SystemOutput::set(stuck);
    // This time the fault is armed for the recovery itself. Its status, -9, must come back at the
    // end of the log line, and since nothing was removed there must be no "removed" line beside
    // it.
    hw().inject(sim::Fault{sim::HALCall::destroyAggregateDevice, stuck.id(), {}, -9, 1});
    {
        SystemLog::Capture log;
        AppDelegate::recoverAfterCrash(defaults);
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "[launch] cleanup incomplete: Vantrel: remove multi-output device failed: -9"});
    }
}

TEST_F(CrashRecovery, NamesTheRemovedDevicesInTheirOrder) {
    // Leftovers of other builds of the program may have other names.
    for (const auto& [uid, name] : {std::pair{"app.qoval.vantrel.multi.B", "Second"},
                                    std::pair{"app.qoval.vantrel.multi.A", "First"}}) {
        PropertyList::Array subdevices{PropertyList::Dictionary{{"uid", "BuiltInSpeakerDevice"}}};
        // The devices are created through the system call because their names must differ from the
        // one a session gives. The description is owned here and released once the device exists.
        const CFDictionaryRef description = CFCreate(PropertyList(PropertyList::Dictionary{
            {"uid", uid}, {"name", name}, {"subdevices", subdevices}, {"stacked", 1}, {"private", 0}}));
        AudioObjectID id = 0;
        ASSERT_EQ(AudioHardwareCreateAggregateDevice(description, &id), 0);
        CFRelease(description);
    }
    SystemLog::Capture log;
    AppDelegate::recoverAfterCrash(defaults);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[launch] removed leftover multi-output device(s): Second, First"});
}

namespace {

// The application framework as a recording stand-in.
class StandInApplication : public AppDelegate::Application {
public:
    void becomeAccessory() override { calls.push_back("accessory"); }
    void setMainMenu(const AppDelegate::Menu& menu) override {
        calls.push_back("menu");
        mainMenu = menu;
    }
    std::shared_ptr<MenuBarController::StatusItem> makeStatusItem() override {
        calls.push_back("status item");
        // Runs after the call is recorded but before the item is handed over, so a test can look
        // at the state at a moment when the controller cannot yet have its status item.
        if (whenStatusItemMade) whenStatusItemMade();
        return item;
    }
    std::function<void()> whenStatusItemMade;
    void terminate() override { calls.push_back("terminate"); }

    std::vector<std::string> calls;
    AppDelegate::Menu mainMenu;
    // The same item is returned for each request, which lets a test inspect and drive it after the
    // controller has taken it.
    std::shared_ptr<StandInStatusItem> item = std::make_shared<StandInStatusItem>();
};

class Lifecycle : public MenuBar {
protected:
    // The delegate goes first, so that work its destruction queues still runs in the idle pass
    // while the fixture is alive. The update options are reset last, to keep one test's
    // configuration out of the next.
    ~Lifecycle() override {
        delegate.reset();
        mac.time().runUntilIdle();
        UpdateManager::setOptionsOfShared({});
    }
    /// The shared update manager is made at launch, with `configuration`.
    void makeUpdatesAtLaunch(UpdaterConfiguration configuration) {
        // Drops a manager made earlier, so that the launch has to make a new one and takes these
        // options.
        UpdateManager::setShared(nullptr);
        UpdateManager::setOptionsOfShared({std::move(configuration), nullptr});
    }
    /// The shared update manager, without making one.
    static std::shared_ptr<UpdateManager> updatesMadeSoFar() {
        // setShared returns the manager it replaces. Swapping in null and putting the result
        // straight back reads the current one, and null means none was made.
        auto manager = UpdateManager::setShared(nullptr);
        UpdateManager::setShared(manager);
        return manager;
    }
    void launch() {
        delegate = std::make_unique<AppDelegate>(application);
        delegate->didFinishLaunching(*defaults);
        // Lets the work queued by the launch run. Tests that quit early or need a transfer kept
        // open build the delegate themselves instead of calling this.
        mac.time().advance(0.25);
    }

    StandInApplication application;
    std::unique_ptr<AppDelegate> delegate;
};

}  // namespace

TEST_F(Lifecycle, LaunchesAsAnAccessoryWithAnEditMenuAndOneController) {
    launch();
    EXPECT_EQ(application.calls, (std::vector<std::string>{"accessory", "menu", "status item"}));
    EXPECT_EQ(application.mainMenu.title, "Edit");
    // The comparison is by position, so the empty item between Redo and Cut counts, as does the
    // case of the keys: "z" is Undo and "Z" is Redo.
    const std::vector<AppDelegate::MenuItem> items{
        {"Undo", "undo", "z"}, {"Redo", "redo", "Z"},     {},
        {"Cut", "cut", "x"},   {"Copy", "copy", "c"},     {"Paste", "paste", "v"},
        {"Select All", "selectAll", "a"}};
    EXPECT_EQ(application.mainMenu.items, items);
    ASSERT_NE(delegate->menuBarController(), nullptr);
    EXPECT_FALSE(application.item->icons.empty()) << "the controller drives the stand-in status item";
    EXPECT_TRUE(log.contains("[launch] Vantrel dev (0)")) << "metadata without the version keys";
    EXPECT_FALSE(log.contains("[launch] removed leftover multi-output device(s): ")) << "nothing to clean";
}

TEST_F(Lifecycle, LaunchRemovesACrashsLeftoversFirst) {
    // Two sessions whose program died: their devices stay.
    for (const auto& members : {std::vector<AudioDevice>{speakers(), dac()}, std::vector<AudioDevice>{dac(), headphones()}}) {
        auto session = MultiOutput::start(members, *defaults);
        hw().inject(sim::Fault{sim::HALCall::destroyAggregateDevice, session->device().id(), {}, -9, 1});
        session.reset();
        hw().clearFaults();
    }
    // Stays false if no status item is ever requested, so the check also fails when the hook does
    // not run.
    bool repairedFirst = false;
    application.whenStatusItemMade = [&] {
        const auto before = log.lines();
        repairedFirst = std::any_of(before.begin(), before.end(), [](const std::string& line) {
            return line.starts_with("[launch] removed leftover");
        });
    };
    launch();
    EXPECT_TRUE(repairedFirst) << "repaired before the menu-bar controller exists";
    const auto lines = log.lines();
    const auto removed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("[launch] removed leftover multi-output device(s): ");
    });
    // Has to stop the test here, because the comma count below dereferences this iterator.
    ASSERT_NE(removed, lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("[launch] removed leftover"); }),
              1)
        << "one line for both";
    // Two names joined in one line hold exactly one comma, as in "Vantrel, Vantrel".
    EXPECT_EQ(std::count(removed->begin(), removed->end(), ','), 1) << *removed;
    const auto version = std::find(lines.begin(), lines.end(), "[launch] Vantrel dev (0)");
    EXPECT_GT(version - lines.begin(), removed - lines.begin()) << "the version line ends the launch";
}

TEST_F(Lifecycle, ReopeningOpensThePanelOnce) {
    launch();
    // The answer is false whether or not windows are visible: the delegate opens the panel itself
    // and leaves the framework nothing to do. The second call must find the panel open and not
    // show it again.
    EXPECT_FALSE(delegate->shouldHandleReopen(false));
    EXPECT_TRUE(application.item->shown);
    EXPECT_FALSE(delegate->shouldHandleReopen(true));
    EXPECT_EQ(application.item->shows, 1) << "already open";
}

TEST_F(Lifecycle, QuitStopsEveryRouteAndThenSaysSo) {
    launch();
    auto& routing = delegate->menuBarController()->routing();
    routing.saved().toggle(SavedRoutes::Target{"usb-dac-0001", "USB Audio DAC", {}}, "com.example.music");
    routing.refresh();
    // Without a route running here, the checks after the quit would pass with nothing to stop.
    ASSERT_FALSE(routing.saved().active().empty());
    delegate->shouldHandleReopen(false);
    // The recording application only notes the request and does not end anything, so the test
    // calls willTerminate() itself, as the framework would.
    application.item->content.quit();
    EXPECT_EQ(application.calls.back(), "terminate") << "the panel's Quit takes the application's path";
    bool stoppedFirst = false;
    // Notes whether the final line was still absent when the icon stopped. It stays false if the
    // icon never stops, which fails the test too.
    application.item->whenIconStops = [&] { stoppedFirst = !log.contains("[quit] Vantrel terminated"); };
    delegate->willTerminate();
    EXPECT_TRUE(stoppedFirst) << "everything stops before the last line";
    EXPECT_TRUE(routing.saved().active().empty());
    EXPECT_TRUE(hw().tapIDs().empty());
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back(), "[quit] Vantrel terminated");
}

TEST_F(Lifecycle, QuitWritesTheUnsavedChoicesOnceMoreAndSaysSoWhenItCannot) {
    struct Case {
        const char* name;
        bool spaceBackBeforeQuit;
    };
    for (const auto& c : {Case{"space came back", true}, Case{"still full", false}}) {
        SCOPED_TRACE(c.name);
        // Both cases use one settings file, and the first leaves its choice in it. The removal
        // must come while writes still work, before the failure is installed.
        ASSERT_TRUE(defaults->removeObject(SavedRoutes::kRulesKey)) << "each case starts without a choice";
        launch();
        const std::string quitLine = "[settings] Could not write settings to " + defaults->path().string() +
                                     " before quitting (No space left on device); the changes made since they "
                                     "were last saved are lost";
        // Shared with the failure, which the fixture's teardown may still ask.
        struct Disk {
            int error = ENOSPC;
            int writes = 0;
            int writesAfterTheQuitLine = 0;
        };
        const auto disk = std::make_shared<Disk>();
        // Called for each attempted write; a nonzero result is the error it fails with and 0 lets
        // it through. Looking for the quit line at that moment shows whether a write came after
        // the report of lost changes.
        defaults->failWritesForTesting([disk, this, quitLine] {
            ++disk->writes;
            if (log.contains(quitLine)) ++disk->writesAfterTheQuitLine;
            return disk->error;
        });
        delegate->shouldHandleReopen(false);
        // The choice cannot be saved and stays in memory, so it is what the quit has to write once
        // more.
        application.item->content.select("usb-dac-0001", "com.example.music");
        ASSERT_EQ(defaults->unsavedReason(), "No space left on device");
        // Playing together keeps the output to return to; ending it as the
        // program quits forgets that, which is a write of its own.
        auto& controls = *delegate->menuBarController()->systemControls();
        controls.setSelection({"BuiltInSpeakerDevice", "usb-dac-0001"});
        controls.apply();
        ASSERT_TRUE(controls.session()) << controls.message().value_or("no message");
        const std::string previousOutput(MultiOutputCleanup::kPreviousOutputKey);
        ASSERT_TRUE(defaults->string(previousOutput)) << "kept in memory";
        if (c.spaceBackBeforeQuit) disk->error = 0;
        // Counted from here so that the failed attempts of the setup are left out.
        const int writesBeforeQuit = disk->writes;
        delegate->willTerminate();

        EXPECT_FALSE(controls.session()) << "playing together ended";
        EXPECT_FALSE(defaults->string(previousOutput)) << "and forgot the output to return to";
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "[quit] Vantrel terminated");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), quitLine), c.spaceBackBeforeQuit ? 0 : 1);
        if (!c.spaceBackBeforeQuit) {
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[lines.size() - 2], quitLine) << "just before the last line";
            // With the disk still full, ending the session tries to save that the previous output
            // is forgotten, and the quit then tries once more. Both fail, so the difference is 2
            // and one line reports the loss.
            EXPECT_EQ(disk->writes - writesBeforeQuit, 2) << "the end of playing together, then the quit";
            EXPECT_EQ(disk->writesAfterTheQuitLine, 0) << "the quit line comes after every write";
        }
        // A second object on the same path shows what reached the file, where the one in use would
        // also show unsaved values.
        const UserDefaults reread(defaults->path());
        const auto rules = reread.data(SavedRoutes::kRulesKey);
        EXPECT_EQ(rules.has_value(), c.spaceBackBeforeQuit) << "the choice reached the file";
        if (rules) {
            EXPECT_EQ(SavedRoutes::decodeRules(*rules),
                      (SavedRoutes::Rules{{"com.example.music", {{"usb-dac-0001", "USB Audio DAC", std::nullopt}}}}));
        }
        // Holds in both cases: with a full disk the key never reached the file, and with space
        // back it was already forgotten in memory when writing succeeded.
        EXPECT_FALSE(reread.string(previousOutput)) << "never left in the file for the next start to act on";

        // Lifts the failure before the next case, which starts by removing the saved choice and
        // needs that write to succeed.
        defaults->failWritesForTesting({});
        delegate.reset();
        mac.time().runUntilIdle();
    }
}

TEST_F(Lifecycle, QuitWritesTheSettingsInUseThen) {
    launch();
    // Settings that took the place of those given at launch (as tests do):
    // the quit writes these, and never reaches for the ones given then.
    const auto launched = defaults;
    const auto replacement = std::make_shared<UserDefaults>(home.config() / "replacement.plist");
    const auto error = std::make_shared<int>(EROFS);
    replacement->failWritesForTesting([error] { return *error; });
    UserDefaults::setStandard(replacement);
    // The write fails but the value stays pending, which gives the quit something to report for
    // this file.
    EXPECT_FALSE(replacement->set("Chosen", "later"));
    delegate->willTerminate();

    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[settings] Could not write settings to " + replacement->path().string() +
                                           " before quitting (Read-only file system); the changes made since "
                                           "they were last saved are lost");
    EXPECT_EQ(lines.back(), "[quit] Vantrel terminated");
    // The standard settings are shared, so those from the launch are put back before the fixture
    // is torn down.
    UserDefaults::setStandard(launched);
}

// A quit that comes before the update manager is made (launching had not
// finished) makes none only to stop it: nothing is checked as it ends.
TEST_F(Lifecycle, AQuitBeforeTheUpdateManagerIsMadeMakesNone) {
    makeUpdatesAtLaunch(UpdaterConfiguration{});
    delegate = std::make_unique<AppDelegate>(application);
    delegate->willTerminate();
    // Gives a check that was wrongly queued the chance to run and log before its absence is
    // tested.
    mac.time().runUntilIdle();
    EXPECT_EQ(updatesMadeSoFar(), nullptr);
    EXPECT_FALSE(log.contains("[updates] No update feed is configured (VantrelFeedURL)")) << "no check ran";
    EXPECT_EQ(log.lines().back(), "[quit] Vantrel terminated");
}

TEST_F(Lifecycle, TheUpdateManagerIsMadeBeforeTheMenuBarController) {
    makeUpdatesAtLaunch(UpdaterConfiguration{});
    bool madeFirst = false;
    // Looks without creating: an ordinary request for the shared manager could make one and hide a
    // wrong order.
    application.whenStatusItemMade = [&] { madeFirst = updatesMadeSoFar() != nullptr; };
    launch();
    EXPECT_TRUE(madeFirst) << "the updater runs from the start, not from the controller's first use";
    // Its check at start ran (this configuration names no feed).
    EXPECT_TRUE(log.contains("[updates] No update feed is configured (VantrelFeedURL)"));
}

namespace {

// A server on this machine that takes connections and never answers.
class SilentServer {
public:
    SilentServer() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port was left at 0, so the system picks a free one and getsockname() reads it back;
        // this needs the bind to have succeeded, which the short-circuit order ensures. A failed
        // socket() ends here too, as bind() rejects its -1.
        if (bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(socket_, 4) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("the silent server cannot listen");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        if (connection_ >= 0) close(connection_);
        close(socket_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    /// Waits (in real time, at most half a minute) for the first connection.
    bool accept() {
        pollfd ready{socket_, POLLIN, 0};
        // A timeout gives 0 and an error -1, and both count as no connection.
        if (poll(&ready, 1, 30000) != 1) return false;
        connection_ = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        return connection_ >= 0;
    }
    /// Whether the other side has closed the connection (what it sent is
    /// read and dropped).
    bool closedByPeer() {
        char buffer[4096];
        // Does not wait: with nothing to read, the connection counts as open. The loop is needed
        // because the request may still be unread; the first recv() then returns its bytes and a
        // later one returns 0 for the close. An error such as a reset counts as closed too.
        for (;;) {
            pollfd ready{connection_, POLLIN, 0};
            if (poll(&ready, 1, 0) != 1) return false;
            const auto got = recv(connection_, buffer, sizeof buffer, 0);
            if (got <= 0) return true;
        }
    }

private:
    int socket_;
    int connection_ = -1;
    int port_ = 0;
};

}  // namespace

TEST_F(Lifecycle, QuitEndsAnUpdateTransferAtOnce) {
    SilentServer server;
    UpdaterConfiguration configuration;
    configuration.feedURL = server.url("/feed.xml");
    configuration.runningVersion = "10";
    // Only a transfer left running would end by this limit, with a line.
    configuration.feedLimits.lowSpeedTime = std::chrono::seconds(10);
    makeUpdatesAtLaunch(configuration);
    delegate = std::make_unique<AppDelegate>(application);
    delegate->didFinishLaunching(*defaults);
    // The check at start begins; moving the clock would wait for it to end.
    mac.time().loop().runPending();
    // Quitting before the connection exists would test nothing, so the transfer is known to be
    // under way first.
    ASSERT_TRUE(server.accept()) << "the check at start asks for the feed";

    delegate->willTerminate();
    mac.time().runUntilIdle();  // returns once the transfer has ended
    // Must follow the idle run, since closedByPeer() does not wait for a close still to come.
    EXPECT_TRUE(server.closedByPeer()) << "the program hung up";
    const auto lines = log.lines();
    // If the quit left the transfer alone, the idle run would last until the 10-second limit and
    // log an "[updates]" line, making this count 1.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("[updates]"); }), 0)
        << "ended by the quit, not by a limit";
    EXPECT_EQ(lines.back(), "[quit] Vantrel terminated");
}
