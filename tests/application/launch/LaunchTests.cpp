#include <gtest/gtest.h>

#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "application/launch/AppInfo.h"
#include "application/launch/Launch.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Installation.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/Platform.h"
#include "platform/foundation/SystemLog.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/VirtualTime.h"

TEST(Launch, VersionLineFallsBackForMissingMetadata) {
    struct Case {
        const char* name;
        PropertyList::Dictionary info;
        const char* line;
    };
    const std::vector<Case> cases{
        {"both keys", {{"CFBundleShortVersionString", "1.4.2"}, {"CFBundleVersion", "87"}},
         "[launch] Vantrel 1.4.2 (87)"},
        {"no keys", {}, "[launch] Vantrel dev (0)"},
        {"not texts", {{"CFBundleShortVersionString", 2}, {"CFBundleVersion", true}},
         "[launch] Vantrel dev (0)"},
    };
    for (const auto& c : cases) {
        auto previous = Bundle::setMain(std::make_shared<Bundle>(c.info, "/usr/bin/vantrel"));
        EXPECT_EQ(Launch::versionLine(), c.line) << c.name;
        Bundle::setMain(previous);
    }
}

TEST(Launch, LockFolderIsVantrelInApplicationSupport) {
    TemporaryHome home;
    EXPECT_EQ(Launch::lockDirectory(), (home.data() / "Vantrel").string());
}

// An argument the program does not know is ignored, but said: a mistyped
// option must not quietly run something else. Values of the options that
// take one are the options', not arguments of their own.
TEST(Launch, RequestNamesTheArgumentsTheProgramDoesNotKnow) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> unknown;
    };
    const std::vector<Case> cases{
        {"none", {}, {}},
        {"a mistyped option", {"--wrold", "world.json"}, {"--wrold", "world.json"}},
        {"a world, both spellings", {"--world", "a.json", "--world=b.json"}, {}},
        {"the audio system, both spellings", {"--audio", "pipewire", "--audio=simulated"}, {}},
        {"a value that looks like an option", {"--world", "--headless"}, {}},
        {"an option without its value", {"--world"}, {}},
        {"every flag", {"--headless", "--no-simulator-window", "--check-audio-capture-permission"}, {}},
        {"the probe with another argument", {"--check-audio-capture-permission", "--verbose"}, {"--verbose"}},
        {"close to a flag", {"--headles", "-headless", "--world-file=a.json", "--audio-system"},
         {"--headles", "-headless", "--world-file=a.json", "--audio-system"}},
        {"a flag given a value", {"--headless=yes"}, {"--headless=yes"}},
        {"an empty argument", {""}, {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Launch::request(c.arguments).unknown, c.unknown) << c.name;
    }
}

TEST(Launch, UnknownArgumentsAreSaidInOneLineThatPointsToHelp) {
    struct Case {
        const char* name;
        std::vector<std::string> unknown;
        std::string line;
    };
    const std::vector<Case> cases{
        {"one", {"--wrold"}, "[launch] Unknown argument \"--wrold\" ignored; --help lists the options"},
        {"two", {"--wrold", "x"}, "[launch] Unknown arguments \"--wrold\", \"x\" ignored; --help lists the options"},
        // The line stays one line, whatever the argument holds.
        {"control characters", {"a\nb\t\"c\"\x7f"},
         "[launch] Unknown argument \"a\\x0ab\\x09\\\"c\\\"\\x7f\" ignored; --help lists the options"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Launch::unknownArgumentsLine(c.unknown), c.line) << c.name;
    }
}

// Work off the main thread that outlasts the wait at the end is said, in
// one line, and the program ends without it; work that ends is not.
TEST(Launch, WorkOffTheMainThreadThatDoesNotEndAtTheQuitIsSaid) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    DispatchQueue::global(DispatchQueue::QoS::utility)->async([released] { released.wait(); });
    {
        SystemLog::Capture log;
        Launch::waitForWorkOffTheMainThread(std::chrono::milliseconds(20));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[quit] Work off the main thread did not end within 20 ms; Vantrel "
                                                        "ends without waiting for it"});
    }
    release.set_value();
    SystemLog::Capture log;
    Launch::waitForWorkOffTheMainThread();
    EXPECT_TRUE(log.lines().empty());
}

// Not told what to run on, an installed program runs on the person's
// PipeWire. Started at login it may come before PipeWire does, so a start
// on PipeWire (however it was chosen) tries again each second for a while,
// says so once, and then ends with one line that says how to go on. The
// program in its build folder is the demo's and runs on the simulated Mac,
// as a program told so (by option or setting) does.
TEST(Launch, AStartOnPipeWireWaitsForItAndThenSaysHowToGoOn) {
    TemporaryHome home;
    // A runtime folder where no PipeWire listens.
    home.set("XDG_RUNTIME_DIR", home.root());
    home.set("PIPEWIRE_RUNTIME_DIR", home.root());
    unsetenv("PIPEWIRE_REMOTE");
    VirtualTime time;
    using Layout = Installation::Layout;
    const Layout installed{Layout::Kind::prefix, home.root() / "lib/vantrel", home.root()};
    const Layout ownFolder{Layout::Kind::ownFolder, home.root(), {}};
    struct Case {
        const char* name;
        Layout layout;
        std::vector<std::string> arguments;
        std::optional<std::string> setting;  // AudioSystem
        bool simulated;
    };
    const Case cases[] = {
        {"installed", installed, {}, {}, false},
        {"installed, told to run on the simulated Mac", installed, {"--audio", "simulated"}, {}, true},
        {"installed, the setting says the simulated Mac", installed, {}, "simulated", true},
        {"installed, with a world", installed, {"--world=none.json"}, {}, true},
        {"in its build folder", ownFolder, {}, {}, true},
        {"in its build folder, told to run on PipeWire", ownFolder, {"--audio=pipewire"}, {}, false},
        {"in its build folder, the setting says PipeWire", ownFolder, {}, "pipewire", false},
    };
    const std::string socket = (home.root() / "pipewire-0").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto defaults = std::make_shared<UserDefaults>(home.root() / (std::string(c.name) + ".plist"));
        if (c.setting) defaults->set("AudioSystem", PropertyList(*c.setting));
        const auto previous = UserDefaults::setStandard(defaults);
        Installation::setRunningForTesting(c.layout);
        SystemLog::Capture log;
        const double before = time.now();
        int status = -1;
        const auto platform = Launch::startPlatform(c.arguments, {}, &status);
        Installation::setRunningForTesting(std::nullopt);
        UserDefaults::setStandard(previous);
        if (c.simulated) {
            // A world that is not there ends the simulated Mac's start too;
            // what counts is that it was the simulated Mac's.
            if (platform) {
                EXPECT_TRUE(platform->description().starts_with("the simulated Mac")) << platform->description();
            } else {
                ASSERT_FALSE(log.lines().empty());
                EXPECT_EQ(log.lines().back().find("PipeWire"), std::string::npos) << log.lines().back();
            }
            EXPECT_EQ(time.now(), before);
            continue;
        }
        EXPECT_FALSE(platform);
        EXPECT_EQ(status, 1);
        const std::string unreachable = "[launch] PipeWire is not reachable at " + socket + ": no PipeWire daemon listens there";
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   unreachable + "; Vantrel waits up to 30 s for PipeWire to start",
                                   unreachable + "; no PipeWire answered within 30 s. Start Vantrel again once "
                                                 "PipeWire runs (or try the simulated Mac with --audio simulated)",
                               }));
        // Thirty tries, a second apart.
        EXPECT_EQ(time.now() - before, 29.0);
        EXPECT_FALSE(std::filesystem::exists(Launch::waitingForPipeWirePath())) << "the wait is over";
    }
}

// Asked after the wait, the person may wait again (the interface's Retry);
// each wait is told to a second start while it lasts, and a signal during
// one ends the start in order, as the program would end once running.
TEST(Launch, ThePersonMayWaitAgainAndASignalEndsTheWait) {
    TemporaryHome home;
    home.set("XDG_RUNTIME_DIR", home.root());
    home.set("PIPEWIRE_RUNTIME_DIR", home.root());
    unsetenv("PIPEWIRE_REMOTE");
    VirtualTime time;
    int asked = 0;
    SystemLog::Capture log;
    const double before = time.now();
    const auto platform = Launch::startPlatform({"--audio", "pipewire"}, [&](const std::string& why) {
        EXPECT_NE(why.find("no PipeWire answered within 30 s"), std::string::npos) << why;
        EXPECT_FALSE(std::filesystem::exists(Launch::waitingForPipeWirePath()));
        return ++asked < 2;
    });
    EXPECT_FALSE(platform);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(time.now() - before, 58.0) << "two waits";
    EXPECT_EQ(log.lines().size(), 4u);

    // A signal as the wait begins: it ends at once, with the quit line.
    bool toldWaiting = false;
    try {
        Platform::start({"--audio", "pipewire"}, [&](bool waiting) {
            if (!waiting) return;
            toldWaiting = true;
            raise(SIGTERM);
        });
        ADD_FAILURE() << "it started";
    } catch (const PlatformStopped&) {
    }
    EXPECT_TRUE(toldWaiting);
    EXPECT_LT(time.now() - before, 58.0 + 29.0);
}

// A PipeWire that answers but cannot be used does not get better by
// waiting: the start ends at once with its line.
TEST(Launch, AFailureWaitingCannotClearEndsTheStartAtOnce) {
    TemporaryHome home;
    home.set("XDG_RUNTIME_DIR", home.root());
    home.set("PIPEWIRE_RUNTIME_DIR", home.root());
    unsetenv("PIPEWIRE_REMOTE");
    // A socket that takes each connection and closes it: something listens,
    // and it is no PipeWire.
    const std::string socketPath = (home.root() / "pipewire-0").string();
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    std::atomic<bool> done{false};
    std::thread closer([&] {
        while (!done.load()) {
            pollfd ready{listener, POLLIN, 0};
            if (poll(&ready, 1, 50) == 1) close(accept(listener, nullptr, nullptr));
        }
    });
    EXPECT_FALSE(Platform::pipeWireSilent());
    VirtualTime time;
    SystemLog::Capture log;
    const double before = time.now();
    const auto platform = Launch::startPlatform({"--audio", "pipewire"});
    done.store(true);
    closer.join();
    close(listener);
    EXPECT_FALSE(platform);
    EXPECT_EQ(time.now(), before) << "no wait";
    ASSERT_EQ(log.lines().size(), 1u) << testing::PrintToString(log.lines());
    EXPECT_TRUE(log.lines()[0].starts_with("[launch] PipeWire at " + socketPath + " did not answer")) << log.lines()[0];

    unlink(socketPath.c_str());
    EXPECT_TRUE(Platform::pipeWireSilent()) << "no socket";
    home.set("PIPEWIRE_REMOTE", home.root() / "elsewhere");
    EXPECT_TRUE(Platform::pipeWireSilent()) << "no socket where PIPEWIRE_REMOTE says";
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_FALSE(Platform::pipeWireSilent()) << "no runtime folder: waiting does not bring one";
}
