// Runs the built program with its interface on Qt's offscreen platform (no
// tray there, so the panel stands in as a window), and without it.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "application/routing/SavedRoutes.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreeDisplay.h"
#include "tests/support/TemporaryHome.h"

namespace {

// Starts the built program as a child process in a temporary home, follows its log, ends it with a
// signal and checks the exit status and the lines it left. The fixture's constructor writes a
// world, a saved rule and a permission state, and start() points the child at that home, with
// overrides for the case at hand. Most checks wait for a known line before they send a signal or
// look for further lines, as the order of the log is what tells how far the program has come.
const char* const kLaunchLine = "[launch] Vantrel " VANTREL_VERSION " (" VANTREL_BUILD ")";

// Compares whole lines among those read so far and does not wait, so a line still on its way
// counts as missing. Use it after a later line has been seen or after wait(); otherwise use
// arrives().
bool logged(const ChildProcess& child, const std::string& line) {
    const auto& lines = child.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

/// Whether `line` was logged already or arrives now.
bool arrives(ChildProcess& child, const std::string& line) { return logged(child, line) || child.waitForLine(line); }

class InterfaceProcess : public ::testing::Test {
protected:
    // The rule names the device by the uid "dac" while the world's default output is "speakers",
    // so the routing line the tests wait for can come only from the saved rule. The files must be
    // there before start(), as the child reads them while it launches.
    InterfaceProcess() {
        std::ofstream(world) << R"({
          "devices": [
            {"uid": "speakers", "name": "Built-in Speakers", "transport": "built-in", "output": [2]},
            {"uid": "dac", "name": "USB Audio DAC", "transport": "usb", "output": [2]}],
          "defaultOutput": "speakers",
          "applications": [{"bundleID": "com.example.music", "name": "Music Player", "pid": 501}],
          "processes": [{"pid": 501, "bundleID": "com.example.music", "playing": true,
                         "signal": {"kind": "sine", "frequency": 440, "level": 0.5}}]})";
        UserDefaults defaults(home.config() / "Vantrel" / "app.qoval.vantrel.plist");
        defaults.set(SavedRoutes::kRulesKey,
                     SavedRoutes::encodeRules({{"com.example.music", {{"dac", "USB Audio DAC", std::nullopt}}}}));
        sim::privacy::State state;
        state.audioCapture = "granted";
        sim::privacy::write(state);
    }

    // The values in `extra` are applied last and win over the defaults: {"QT_QPA_PLATFORM", "xcb"}
    // replaces "offscreen", while XDG_RUNTIME_DIR, which has no default here, is added.
    std::unique_ptr<ChildProcess> start(std::vector<std::string> arguments, std::map<std::string, std::string> extra) {
        // An empty feed: the update check says so and reaches for no network.
        std::map<std::string, std::string> environment{{"HOME", home.root().string()},
                                                       {"XDG_DATA_HOME", home.data().string()},
                                                       {"XDG_CONFIG_HOME", home.config().string()},
                                                       {"XDG_STATE_HOME", (home.root() / "state").string()},
                                                       {"VANTREL_WORLD", world.string()},
                                                       {"VANTREL_RECORD_TO", ""},
                                                       {"VANTREL_FEED", ""},
                                                       {"DISPLAY", ""},
                                                       {"WAYLAND_DISPLAY", ""},
                                                       {"QT_QPA_PLATFORM", "offscreen"}};
        for (auto& [name, value] : extra) environment[name] = value;
        return std::make_unique<ChildProcess>(vantrelExecutable(), arguments, environment);
    }

    TemporaryHome home;
    // Members are initialised in the order they are declared, so `home` has to stand before
    // `world`, whose path is built from it.
    std::filesystem::path world = home.root() / "world.json";
};

}  // namespace

// The three runs share one home, so each has to be gone before the next starts: a start beside a
// running copy would hand over to it and exit.
TEST_F(InterfaceProcess, RunsWithThePanelAsAWindowAndQuitsInOrderOnEverySignal) {
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        auto program = start({}, {});
        ASSERT_TRUE(arrives(*program, "[routing] com.example.music \u2192 USB Audio DAC")) << log(*program);
        // Looked up without waiting: the test counts on this line being logged before the routing
        // line that has just arrived.
        EXPECT_TRUE(logged(*program, "[launch] No system tray here; the panel opens as a window"))
            << signalNumber << log(*program);
        // The signals are handled from the launch line on.
        ASSERT_TRUE(arrives(*program, kLaunchLine)) << log(*program);
        ASSERT_TRUE(arrives(*program, "[updates] The update feed URL is empty")) << log(*program);
        // As the headless program says how to stop it, so does this one.
        EXPECT_TRUE(logged(*program, "[launch] Running on the simulated Mac's world " + world.string() +
                                         ", no recordings, with the tray interface; quit it from its panel or "
                                         "with Ctrl-C"))
            << signalNumber << log(*program);
        program->signal(signalNumber);
        const auto exit = program->wait();
        // A signal left to its default action would kill the process and set `signalled`. Status 0
        // without it shows that the program caught the signal and returned by itself.
        EXPECT_FALSE(exit.signalled) << signalNumber << log(*program);
        EXPECT_EQ(exit.status, 0) << signalNumber << log(*program);
        // back() on an empty vector is undefined, so the test stops here if nothing was logged.
        ASSERT_FALSE(program->lines().empty());
        EXPECT_EQ(program->lines().back(), "[quit] Vantrel terminated") << signalNumber << log(*program);
    }
}

TEST_F(InterfaceProcess, RunsHeadlessWhenAskedOrWithoutADisplay) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        bool saysWhy;
    };
    // The first case keeps the offscreen platform, which could show the interface, so the option
    // alone makes it headless and no reason is logged. The second passes no option and has to say
    // why.
    const Case cases[] = {
        {"asked", {"--headless"}, {}, false},
        {"no display", {}, {{"QT_QPA_PLATFORM", ""}}, true},
    };
    for (const auto& c : cases) {
        auto program = start(c.arguments, c.environment);
        ASSERT_TRUE(arrives(*program, "[routing] com.example.music \u2192 USB Audio DAC")) << c.name << log(*program);
        ASSERT_TRUE(arrives(*program, kLaunchLine)) << c.name << log(*program);
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait().status, 0) << c.name << log(*program);
        // Comparing with `saysWhy` tests both ways: the line must be there in one case and absent
        // in the other. It is done after wait(), so the absence holds for the whole run.
        EXPECT_EQ(logged(*program, "[launch] No display to show the interface on (DISPLAY and WAYLAND_DISPLAY are "
                                   "unset); running headless"),
                  c.saysWhy)
            << c.name << log(*program);
        EXPECT_FALSE(logged(*program, "[launch] No system tray here; the panel opens as a window")) << c.name;
        EXPECT_EQ(program->lines().back(), "[quit] Vantrel terminated") << c.name << log(*program);
    }
}

TEST_F(InterfaceProcess, TheSimulatedMacsWindowOpensUnlessAskedNotTo) {
    const std::string opened = "[launch] The window \"Simulated Mac\" is open beside the interface";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool opens;
    };
    const Case cases[] = {{"by default", {}, true}, {"asked not to", {"--no-simulator-window"}, false}};
    for (const auto& c : cases) {
        auto program = start(c.arguments, {});
        ASSERT_TRUE(arrives(*program, "[launch] No system tray here; the panel opens as a window"))
            << c.name << ": the panel is the program's window either way" << log(*program);
        // The signals are handled from the launch line on.
        ASSERT_TRUE(arrives(*program, kLaunchLine)) << c.name << log(*program);
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait().status, 0) << c.name << log(*program);
        // Checked once the program has ended, so that a window line logged after the launch line
        // still counts, in the case that expects it as in the one that forbids it.
        EXPECT_EQ(logged(*program, opened), c.opens) << c.name << log(*program);
    }
}

// A second start opens the running program's panel (the window it is
// without a tray may have been closed) and says so in a line of its own.
TEST_F(InterfaceProcess, ASecondStartOpensThePanelAndSaysSo) {
    auto first = start({}, {});
    ASSERT_TRUE(arrives(*first, kLaunchLine)) << log(*first);
    // Both copies use the same home and so compete for the same lock. The first must have reached
    // its launch line, or the second might win.
    auto second = start({}, {});
    const auto exit = second->wait();
    EXPECT_EQ(exit.status, 0) << log(*second);
    // The whole log is compared: a second copy that went any further into its start would add
    // lines and fail here.
    EXPECT_EQ(second->lines(), (std::vector<std::string>{"[launch] Another Vantrel process owns the system output",
                                                         "[launch] Its panel is open now"}))
        << log(*second);
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait().status, 0) << log(*first);
}

// A display nobody serves (a stale DISPLAY in a remote shell) is found out
// before Qt meets it: one line says so, Qt says nothing and does not abort,
// and the program runs headless, as it says, and stops as it says.
TEST_F(InterfaceProcess, ADisplayThatCannotBeReachedIsSaidOnceAndTheProgramRunsHeadless) {
    const auto display = freeDisplay();
    const std::string noX = "no X server can be reached at DISPLAY=" + display;
    const auto runtime = home.root() / "runtime";
    // The folder exists but is empty, so what fails is the socket wayland-9 inside it, which gives
    // the "No such file or directory" expected below.
    std::filesystem::create_directories(runtime);
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::string problem;
    };
    // Each problem must name the setting at fault and its value. A Wayland name is looked up in
    // XDG_RUNTIME_DIR, so "wayland-9" is reported with the full path under `runtime`; for linuxfb
    // the path after "fb=" is reported apart from the platform's name.
    const Case cases[] = {
        {"a stale DISPLAY", {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", display}}, noX},
        {"xcb chosen", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display}}, noX},
        {"a stale WAYLAND_DISPLAY",
         {{"QT_QPA_PLATFORM", ""}, {"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", runtime.string()}},
         "no Wayland compositor can be reached at WAYLAND_DISPLAY=wayland-9 (" + (runtime / "wayland-9").string() +
             ": No such file or directory)"},
        {"a mistyped platform", {{"QT_QPA_PLATFORM", "bogus"}},
         std::string("QT_QPA_PLATFORM=bogus names no platform installed in ") + VANTREL_QT_PLATFORMS},
        {"a framebuffer that is not there", {{"QT_QPA_PLATFORM", "linuxfb:fb=/nonexistent/fb0"}},
         "QT_QPA_PLATFORM=linuxfb needs a framebuffer, and /nonexistent/fb0 cannot be opened: No such file or "
         "directory"},
    };
    for (const auto& c : cases) {
        auto program = start({}, c.environment);
        ASSERT_TRUE(arrives(*program, "[launch] Running on the simulated Mac's world " + world.string() +
                                          ", no recordings; stop it with Ctrl-C or SIGTERM"))
            << c.name << log(*program);
        ASSERT_TRUE(arrives(*program, "[routing] com.example.music \u2192 USB Audio DAC")) << c.name << log(*program);
        program->signal(SIGTERM);
        const auto exit = program->wait();
        EXPECT_FALSE(exit.signalled) << c.name << log(*program);
        EXPECT_EQ(exit.status, 0) << c.name << log(*program);
        const auto& lines = program->lines();
        // The reason has to be the very first line, ahead of the world and the routes, which shows
        // that the display was tried before the rest of the start.
        EXPECT_EQ(lines.front(), "[launch] No display to show the interface on (" + c.problem + "); running headless")
            << c.name << log(*program);
        for (const auto& line : lines) {
            // The program's lines open with a bracketed topic such as "[launch]"; a message
            // printed by Qt or by a library would stand out by lacking it.
            EXPECT_TRUE(line.starts_with("[")) << c.name << ": only the program's own lines" << log(*program);
            EXPECT_EQ(line.find("tray interface"), std::string::npos) << c.name << log(*program);
        }
    }
}
