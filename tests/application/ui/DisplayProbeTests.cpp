/*
 * Checks which Qt platforms DisplayProbe::choose() offers for a given environment and plugin
 * folder, and how it words the problem when none is left. The first test builds the surroundings
 * itself: listening Unix sockets, folders of empty plugin files and an ordinary file as
 * framebuffer. Environment sets the variables and has to live while choose() runs, since its end
 * puts the old values back. The second test starts a real Xvfb, polls until it is chosen, then
 * stops it and expects the failure text.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "application/ui/DisplayProbe.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreeDisplay.h"
#include "tests/support/TemporaryHome.h"

namespace {

// Sets (or, for nothing, unsets) environment variables for one case and
// puts them back as they were.
class Environment {
public:
    explicit Environment(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            // The old value is copied into a string before put() runs, as the pointer from
            // getenv() may not survive setenv(). A null one is saved as nullopt, so the variable
            // is unset again rather than left empty.
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            put(name, value);
        }
    }
    ~Environment() {
        for (const auto& [name, value] : saved_) put(name, value);
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    static void put(const std::string& name, const std::optional<std::string>& value) {
        // An empty string still counts as a value and leaves the variable set but empty; only
        // nullopt unsets it.
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A socket that takes connections as a compositor's does (nobody accepts
// them; connecting is all the probe does).
class ListeningSocket {
public:
    explicit ListeningSocket(const std::filesystem::path& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy() writes no terminator; the zeroed address and the byte held back provide it. The
        // path has to fit in that room, and its folder has to exist for bind() to succeed.
        path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
        // Connections nobody accepts stay queued even after the client hangs up, so the backlog
        // has to cover all probes of one test; three cases below reach wayland-test.
        EXPECT_EQ(listen(fd_, 8), 0) << path;
    }
    ~ListeningSocket() { close(fd_); }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

private:
    int fd_;
};

}  // namespace

TEST(DisplayProbe, OffersQtOnlyTheDisplayServersThatAnswer) {
    TemporaryHome home;
    const auto runtime = home.root() / "runtime";
    std::filesystem::create_directories(runtime);
    // This socket is found by its bare name in the runtime folder. The next one lies outside that
    // folder, so it is reached only if an absolute WAYLAND_DISPLAY is used as it stands.
    const ListeningSocket compositor(runtime / "wayland-test");
    const ListeningSocket elsewhere(home.root() / "compositor");
    const auto absolute = (home.root() / "compositor").string();
    // Qt's platform plugins as installed, with and without its Wayland one.
    const auto plugins = [&home](const char* name, std::vector<std::string> files) {
        const auto folder = home.root() / name;
        std::filesystem::create_directories(folder);
        // Empty files cannot be loaded as plugins, so the expected choices can rest only on their
        // names.
        for (const auto& file : files) std::ofstream(folder / file) << "";
        return folder.string();
    };
    const std::vector<std::string> usual{"libqxcb.so", "libqoffscreen.so", "libqminimal.so", "libqlinuxfb.so"};
    const auto withoutWayland = plugins("platforms", usual);
    auto all = usual;
    all.emplace_back("libqwayland-egl.so");
    const auto withWayland = plugins("platforms-all", all);
    const auto framebuffer = (home.root() / "fb0").string();
    std::ofstream(framebuffer) << "";
    const auto noFramebuffer = (home.root() / "fb9").string();
    const auto noX = freeDisplay();
    const std::string unset = "DISPLAY and WAYLAND_DISPLAY are unset";
    const std::string unreachableX = "no X server can be reached at DISPLAY=" + noX;
    const std::string unreachableWayland = "no Wayland compositor can be reached at WAYLAND_DISPLAY=missing (" +
                                           (runtime / "missing").string() + ": No such file or directory)";
    using Variable = std::optional<std::string>;
    // Each row expects either platforms or a problem and leaves the other empty. A variable given
    // as {} is unset, while "" sets it to nothing; the first two rows expect the same answer for
    // both.
    struct Case {
        const char* name;
        Variable platform;  // QT_QPA_PLATFORM
        Variable display;
        Variable wayland;   // WAYLAND_DISPLAY
        bool waylandInstalled;  // Qt's Wayland platform plugin
        std::string platforms;
        std::string problem;
    };
    // A chosen list is filtered entry by entry: "xcb;offscreen" without an X server leaves
    // "offscreen" and no problem, while "xcb" alone leaves nothing and gives the reason. Arguments
    // stay in the result, as in linuxfb:fb=, but the problem names just linuxfb. With nothing
    // chosen and both servers missing, Wayland's failure comes before X's.
    const Case cases[] = {
        {"nothing set", {}, {}, {}, true, "", unset},
        {"empty values", "", "", "", true, "", unset},
        {"a platform that needs no server", "offscreen", {}, {}, true, "offscreen", ""},
        {"an X display nobody serves", {}, noX, {}, true, "", unreachableX},
        {"a display name that is none", {}, "not a display", {}, true, "",
         "DISPLAY=not a display names no X display"},
        {"xcb chosen without a display", "xcb", {}, {}, true, "", "QT_QPA_PLATFORM=xcb needs DISPLAY, which is unset"},
        {"xcb chosen, nobody serves it", "xcb", noX, {}, true, "", unreachableX},
        {"a chosen list keeps what answers", "xcb;offscreen", noX, {}, true, "offscreen", ""},
        {"a compositor listens", {}, {}, "wayland-test", true, "wayland", ""},
        {"at an absolute path", {}, {}, absolute, true, "wayland", ""},
        {"Wayland chosen", "wayland", noX, "wayland-test", true, "wayland", ""},
        {"a compositor, but Qt cannot speak to it", {}, {}, "wayland-test", false, "",
         "WAYLAND_DISPLAY=wayland-test answers, but Qt's Wayland platform is not installed (qt6-wayland)"},
        {"no compositor there", {}, {}, "missing", true, "", unreachableWayland},
        {"neither answers", {}, noX, "missing", true, "", unreachableWayland + "; " + unreachableX},
        {"Wayland chosen, nobody serves it", "wayland;offscreen", {}, "missing", true, "offscreen", ""},
        {"a mistyped platform", "bogus", {}, {}, true, "",
         "QT_QPA_PLATFORM=bogus names no platform installed in " + withWayland},
        {"one Qt has not installed", "vnc", noX, {}, true, "",
         "QT_QPA_PLATFORM=vnc names no platform installed in " + withWayland},
        {"a mistyped one beside one that works", "bogus;minimal", {}, {}, true, "minimal", ""},
        {"a framebuffer that is there", "linuxfb:fb=" + framebuffer, {}, {}, true, "linuxfb:fb=" + framebuffer, ""},
        {"a framebuffer that is not", "linuxfb:size=800x600:fb=" + noFramebuffer, {}, {}, true, "",
         "QT_QPA_PLATFORM=linuxfb needs a framebuffer, and " + noFramebuffer +
             " cannot be opened: No such file or directory"},
    };
    for (const auto& c : cases) {
        // All four variables are set or unset for every case, so the session the tests run in
        // cannot change the result.
        const Environment environment({{"QT_QPA_PLATFORM", c.platform},
                                       {"DISPLAY", c.display},
                                       {"WAYLAND_DISPLAY", c.wayland},
                                       {"XDG_RUNTIME_DIR", runtime.string()}});
        const auto choice = DisplayProbe::choose(c.waylandInstalled ? withWayland : withoutWayland);
        EXPECT_EQ(choice.platforms, c.platforms) << c.name;
        EXPECT_EQ(choice.problem, c.problem) << c.name;
    }
    // The compositor still listens, but its bare name has no folder to be looked up in, so the
    // problem must name the missing variable instead of a path.
    const Environment noRuntime({{"QT_QPA_PLATFORM", {}},
                                 {"DISPLAY", {}},
                                 {"WAYLAND_DISPLAY", "wayland-test"},
                                 {"XDG_RUNTIME_DIR", {}}});
    EXPECT_EQ(DisplayProbe::choose(withWayland).problem,
              "no Wayland compositor can be reached at WAYLAND_DISPLAY=wayland-test (XDG_RUNTIME_DIR is unset)");
}

// The probe must not turn a display that works into none: a real X server
// is found, and found gone once it ends.
TEST(DisplayProbe, AnXServerThatAnswersIsChosen) {
    const std::string xvfb = "/usr/bin/Xvfb";
    if (access(xvfb.c_str(), X_OK) != 0) GTEST_SKIP() << xvfb << " is not installed (scripts/setup installs it)";
    const auto display = freeDisplay();
    ChildProcess server(xvfb, {display, "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    const Environment environment({{"QT_QPA_PLATFORM", {}}, {"DISPLAY", display}, {"WAYLAND_DISPLAY", {}}});
    // The server takes connections once it has set up; give it ten seconds.
    // Without -noreset it starts over as each probe hangs up and refuses the
    // next one meanwhile.
    DisplayProbe::Choice choice;
    for (int i = 0; i < 1000; ++i) {
        choice = DisplayProbe::choose(DisplayProbe::platformsFolder());
        if (!choice.platforms.empty()) break;
        // poll() ignores a negative descriptor, so this only sleeps for 10 ms; 1000 rounds make
        // the ten seconds.
        pollfd none{-1, 0, 0};
        poll(&none, 0, 10);
    }
    EXPECT_EQ(choice.platforms, "xcb") << choice.problem;
    EXPECT_EQ(DisplayProbe::xProblem(display), std::nullopt);
    // The suffix asks for screen 7 while the server was started with screen 0 alone: it answers,
    // yet the display is unusable, and the text must say which.
    EXPECT_EQ(DisplayProbe::xProblem(display + ".7"),
              "the X server at DISPLAY=" + display + ".7 has no screen 7");
    server.signal(SIGTERM);
    // Without this wait the ending server could still answer the last probe. `environment` still
    // sets DISPLAY, so the text names the same display.
    server.wait();
    EXPECT_EQ(DisplayProbe::choose(DisplayProbe::platformsFolder()).problem, "no X server can be reached at DISPLAY=" + display);
}
