// The built program, headless on the simulated Mac, on a session bus of its
// own (a private dbus-daemon), driven only through `vantrel ctl` as a
// script or a keyboard shortcut would drive it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "application/routing/SavedRoutes.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryHome.h"

namespace {

using json = nlohmann::json;

// What one finished run of a command left behind.
struct Ran {
    // The exit status, or the negated signal number if a signal ended the run.
    int status = -1;
    std::string output;
    std::vector<std::string> lines;  // what it said on standard error
};

// Puts a whole run into a failure message, starting on a new line so that it can follow other
// text.
std::string said(const Ran& ran) {
    std::string text =
        "\nexit " + std::to_string(ran.status) + "\nstdout:\n" + ran.output + "stderr:";
    for (const auto& line : ran.lines) text += "\n  " + line;
    return text;
}

// Gives each test a home folder, a world file and a bus address of its own. The tests start the
// bus and the program themselves, so that they can first change the world, fill the settings
// folder or leave the bus out.
class ControlProcess : public ::testing::Test {
protected:
    // Writes the world before a program can start, as its path is handed over at launch. The tests
    // lean on its details: two devices begin with "Studio", so that word is ambiguous, and the
    // headphones have no volume, so setting one is refused.
    void SetUp() override {
        std::ofstream(world) << R"({
          "devices": [
            {"uid": "speakers", "name": "Built-in Speakers", "transport": "built-in", "output": [2], "volume": 0.5},
            {"uid": "dac", "name": "USB Audio DAC", "transport": "usb", "output": [2], "volume": 0.8},
            {"uid": "phones", "name": "Studio Headphones", "transport": "bluetooth", "output": [2]},
            {"uid": "monitors", "name": "Studio Monitors", "transport": "usb", "output": [2], "volume": 1.0}],
          "defaultOutput": "speakers",
          "applications": [{"bundleID": "com.example.music", "name": "Music Player", "pid": 501},
                           {"bundleID": "org.example.browser", "name": "Web Browser", "pid": 502}],
          "processes": [{"pid": 501, "bundleID": "com.example.music", "playing": true,
                         "signal": {"kind": "sine", "frequency": 440, "level": 0.5}},
                        {"pid": 502, "bundleID": "org.example.browser", "playing": true,
                         "signal": {"kind": "sine", "frequency": 660, "level": 0.5}}]})";
        // Stored ahead of the start as well, so the program finds audio capture already granted.
        sim::privacy::State state;
        state.audioCapture = "granted";
        sim::privacy::write(state);
    }

    // The program goes before the bus it is connected to. This runs before the fixture's members
    // are destroyed, so the mount is gone by the time the home folder's turn comes.
    void TearDown() override {
        program.reset();
        if (bus) {
            bus->signal(SIGTERM);
            bus->wait();
        }
        // MNT_DETACH takes the mount out of the tree at once, even if something still has a file
        // open on it.
        if (mounted) umount2(settingsFolder.c_str(), MNT_DETACH);
    }

    /// A session bus of the tests' own, at a socket in the home folder.
    void startBus() {
        // With --nofork the daemon stays the child itself, so TearDown's signal and wait reach it
        // and not a parent that has already left.
        bus = std::make_unique<ChildProcess>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--session", "--nofork", "--nopidfile",
                                     "--address=unix:path=" + socket.string()});
        // Bounded only against a hang: the daemon is ready once its socket is.
        for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // 500 rounds of 10 ms make at most about five seconds of waiting.
        ASSERT_TRUE(std::filesystem::exists(socket)) << "the session bus did not start";
    }

    // The variables shared by the program and each ctl run: same home, same world, and a bus to
    // meet on. The two empty ones are set rather than left out, so that a value in the tester's
    // own shell has no say.
    std::map<std::string, std::string> environment(const std::string& busAddress) const {
        return {{"HOME", home.root().string()},
                {"XDG_DATA_HOME", home.data().string()},
                {"XDG_CONFIG_HOME", home.config().string()},
                {"XDG_STATE_HOME", (home.root() / "state").string()},
                {"VANTREL_WORLD", world.string()},
                {"VANTREL_RECORD_TO", ""},
                {"VANTREL_FEED", ""},
                {"DBUS_SESSION_BUS_ADDRESS", busAddress}};
    }
    std::string address() const { return "unix:path=" + socket.string(); }

    // Needs startBus() first, because it waits for the line that says the name is held on the bus.
    // Once that line is out, a ctl run can find the program. Entries in extra replace those of
    // environment().
    void startProgram(std::vector<std::string> arguments = {"--headless"},
                      std::map<std::string, std::string> extra = {}) {
        auto variables = environment(address());
        for (auto& [name, value] : extra) variables[name] = value;
        program = std::make_unique<ChildProcess>(vantrelExecutable(), arguments, variables);
        ASSERT_TRUE(
            program->waitForLine("[control] Listening on the session bus as app.qoval.Vantrel"))
            << log(*program);
    }

    // Runs one command to its end and returns what it said. Without a busAddress it talks to the
    // test's own bus.
    Ran ctl(const std::vector<std::string>& arguments, const std::string& busAddress = {}) const {
        std::vector<std::string> all{"ctl"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        auto variables = environment(busAddress.empty() ? address() : busAddress);
        // Matches a program that was started with the same variable empty, so both sides of the
        // command see the same setting.
        if (standardWorld) variables["VANTREL_WORLD"] = "";
        ChildProcess child(vantrelExecutable(), all, variables);
        const auto exit = child.wait();
        // A crash cannot pass for an exit status: an end by signal 11 is reported as -11.
        return {exit.signalled ? -exit.status : exit.status, child.output(), child.lines()};
    }

    // Puts --json ahead of the command. Text that does not parse gives a discarded value instead
    // of an exception, so the caller's own checks report it.
    json ctlJson(const std::vector<std::string>& arguments) const {
        std::vector<std::string> all{"--json"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const auto ran = ctl(all);
        EXPECT_EQ(ran.status, 0) << said(ran);
        return json::parse(ran.output, nullptr, false);
    }

    // Returns the first element whose key has this value, or null if there is none. contains() on
    // null is false, but value() on null throws, so a missing entry ends the test instead of
    // passing with a default.
    static json entry(const json& list, const char* key, const std::string& id) {
        for (const auto& e : list) {
            if (e.value(key, "") == id) return e;
        }
        return json();
    }

    // Declared first, because the paths below are built from it in the order they stand.
    TemporaryHome home;
    const std::filesystem::path world = home.root() / "world.json";
    const std::filesystem::path socket = home.root() / "bus";
    const std::filesystem::path settingsFolder = home.config() / "Vantrel";
    const std::filesystem::path settings = settingsFolder / "app.qoval.vantrel.plist";
    // Declared before program, so that even without TearDown the program would be destroyed first.
    std::unique_ptr<ChildProcess> bus;
    std::unique_ptr<ChildProcess> program;
    // Set once the mount has succeeded; TearDown unmounts only then.
    bool mounted = false;
    // Affects ctl() alone. A test that sets it has to start the program with an empty
    // VANTREL_WORLD as well.
    bool standardWorld = false;
};

// One long session, in which later steps build on earlier ones: the last route made is the one
// looked for in the settings file after the program has quit.
TEST_F(ControlProcess, ListsRoutesSetsVolumesPlaysTogetherAndQuits) {
    startBus();
    startProgram();

    const auto apps = ctl({"apps"});
    EXPECT_EQ(apps.status, 0) << said(apps);
    EXPECT_NE(apps.output.find(
                  "Web Browser (org.example.browser), playing, volume 100%: Built-in Speakers"),
              std::string::npos)
        << said(apps);
    const auto devices = ctlJson({"devices"});
    ASSERT_TRUE(devices.is_array()) << devices;
    // The world gives volumes as fractions and ctl shows percentages: 0.8 is 80.
    EXPECT_EQ(entry(devices, "uid", "dac").value("volume", -1), 80);
    EXPECT_EQ(entry(devices, "uid", "speakers").value("systemOutput", false), true);
    EXPECT_FALSE(entry(devices, "uid", "phones").contains("volume")) << "its volume cannot be set";

    // The browser to the headphones, named as a person types them.
    const auto routed = ctl({"route", "web", "studio h"});
    EXPECT_EQ(routed.status, 0) << said(routed);
    // "studio h" fits the headphones alone. The command answers with the app's new state, so a
    // script need not ask again.
    EXPECT_EQ(routed.output,
              "Web Browser (org.example.browser), playing, volume 100%: Studio Headphones\n"
              "  outputs: Studio Headphones\n");
    // Waits for the line, since the program's log and the command's answer arrive by separate ways
    // and in no set order.
    EXPECT_TRUE(program->waitForLine("[routing] org.example.browser \u2192 Studio Headphones"))
        << log(*program);

    const auto volume = ctl({"volume", "Music Player", "40"});
    EXPECT_EQ(volume.status, 0) << said(volume);
    // Asked for by a second command, so this is the program's state and not an echo of the
    // request.
    EXPECT_EQ(entry(ctlJson({"apps"}), "id", "com.example.music").value("volume", -1), 40);
    const auto deviceVolume = ctl({"device-volume", "USB Audio DAC", "30"});
    EXPECT_EQ(deviceVolume.status, 0) << said(deviceVolume);
    EXPECT_EQ(deviceVolume.output, "USB Audio DAC (dac): usb, volume 30%\n");

    const auto together = ctl({"together", "speakers", "dac"});
    EXPECT_EQ(together.status, 0) << said(together);
    EXPECT_EQ(together.output, "Playing together: on Built-in Speakers + USB Audio DAC\n");
    const auto status = ctlJson({"status"});
    EXPECT_EQ(status["PlayingTogether"]["state"], "playing") << status;
    // While devices play together, the system output is a combined one and its name counts them.
    EXPECT_EQ(status["SystemOutput"]["name"], "2 system outputs") << status;
    const auto stopped = ctl({"together", "--stop"});
    EXPECT_EQ(stopped.status, 0) << said(stopped);
    EXPECT_EQ(stopped.output, "Playing together: off\n");
    EXPECT_EQ(ctlJson({"status"})["SystemOutput"]["uid"], "speakers")
        << "the system output as it was";

    const auto follow = ctl({"follow-system", "org.example.browser"});
    EXPECT_EQ(follow.status, 0) << said(follow);
    EXPECT_NE(follow.output.find("follows the system output"), std::string::npos) << said(follow);
    // Replaces the "follow" choice just made, so that an explicit route is in force when the
    // program quits.
    ASSERT_EQ(ctl({"route", "web", "monitors"}).status, 0);

    const auto quit = ctl({"quit"});
    EXPECT_EQ(quit.status, 0) << said(quit);
    // Waits for the process to end before the settings are read, so that anything it writes on the
    // way out is in the file.
    const auto exit = program->wait();
    EXPECT_FALSE(exit.signalled);
    EXPECT_EQ(exit.status, 0) << log(*program);
    // As the last line of the log, this shows an orderly end and that nothing was logged after it.
    EXPECT_EQ(program->lines().back(), "[quit] Vantrel terminated") << log(*program);

    UserDefaults reread(settings);
    // Decoded with the program's own reader, so the test depends on what was saved and not on how
    // the file is laid out.
    const auto rules = SavedRoutes::decodeRules(
        reread.data(SavedRoutes::kRulesKey).value_or(PropertyList::Data{}));
    ASSERT_TRUE(rules) << "the choices made through ctl are saved as the panel saves them";
    ASSERT_TRUE(rules->contains("org.example.browser"));
    EXPECT_EQ(rules->at("org.example.browser").front().uid, "monitors");

    // Status 3 stands apart from a refusal (1) or a misunderstood command (2): there is no program
    // to talk to.
    const auto gone = ctl({"apps"});
    EXPECT_EQ(gone.status, 3) << said(gone);
    EXPECT_EQ(gone.lines, std::vector<std::string>{
                              "vantrel ctl: Vantrel is not running in this session (nothing "
                              "owns app.qoval.Vantrel on the session bus)"});
}

// Status 1 is for a request that was understood but cannot be done, and 2 for one that could not
// be read or has more than one meaning.
TEST_F(ControlProcess, RefusesBadInputWithOneLineAndTheStatusOfItsKind) {
    startBus();
    startProgram();
    // The line is compared with the first one on standard error.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string line;
    };
    // Neighbouring cases mark the borders: 150 is a number out of range and gives 1, while "loud"
    // is no number and gives 2. "dac" and "USB Audio DAC" name the same device, so together finds
    // one output where it needs two.
    const Case cases[] = {
        {{"route", "editor", "dac"},
         1,
         "vantrel ctl: No app \"editor\" is listed: it must own audio now, or have a saved output "
         "or volume"},
        {{"route", "music", "kitchen"},
         1,
         "vantrel ctl: No output device \"kitchen\" is connected"},
        {{"route", "music", "studio"},
         2,
         "vantrel ctl: \"studio\" could mean Studio Headphones (phones), Studio Monitors "
         "(monitors)"},
        {{"volume", "music", "150"},
         1,
         "vantrel ctl: A volume is a percentage from 0 to 100, not 150"},
        {{"device-volume", "phones", "50"},
         1,
         "vantrel ctl: Studio Headphones has no volume Vantrel can set (Controlled by device)"},
        {{"together", "dac", "USB Audio DAC"},
         1,
         "vantrel ctl: Choose at least two connected output devices."},
        {{"together", "dac"}, 1, "vantrel ctl: Choose at least two connected output devices."},
        {{"autostart", "maybe"},
         2,
         "vantrel ctl: \"maybe\" is neither on nor off; usage: vantrel ctl autostart [on|off]"},
        {{"open"},
         1,
         "vantrel ctl: Vantrel has no panel to open here: it runs headless, or the desktop offers "
         "no place for it"},
        {{"volume", "music", "loud"},
         2,
         "vantrel ctl: \"loud\" is not a percentage; usage: vantrel ctl volume APP PERCENT"},
        {{"play"}, 2, "vantrel ctl: unknown command \"play\""},
    };
    // The whole list of apps is kept for comparison, so a refused command that still changed a
    // route or volume would show.
    const auto before = ctlJson({"apps"});
    for (const auto& c : cases) {
        const auto ran = ctl(c.arguments);
        SCOPED_TRACE(c.arguments.front() + said(ran));
        EXPECT_EQ(ran.status, c.status);
        // front() below needs at least one line.
        ASSERT_FALSE(ran.lines.empty());
        EXPECT_EQ(ran.lines.front(), c.line);
        EXPECT_TRUE(ran.output.empty());
    }
    EXPECT_EQ(ctlJson({"apps"}), before) << "nothing changed";
    // Holds because each command in this test is refused or just asks; one accepted change would
    // create the file.
    EXPECT_FALSE(std::filesystem::exists(settings)) << "nothing was saved";
}

// Starts a watcher, makes one change, then quits the program and goes through all that the watcher
// printed.
TEST_F(ControlProcess, WatchPrintsEachChangeAndEndsWhenTheProgramGoes) {
    startBus();
    startProgram();
    ChildProcess watch(vantrelExecutable(), {"ctl", "--json", "watch"}, environment(address()));
    // The change must wait for this line, or it could happen before the watcher listens and go
    // unseen.
    ASSERT_TRUE(watch.waitForLine("Watching Vantrel's changes; Ctrl-C ends")) << log(watch);
    ASSERT_EQ(ctl({"route", "music", "dac"}).status, 0);
    ASSERT_EQ(ctl({"quit"}).status, 0);
    EXPECT_TRUE(watch.waitForLine("vantrel ctl: Vantrel is no longer running")) << log(watch);
    const auto exit = watch.wait();
    // The same status as for a command that finds no program running.
    EXPECT_EQ(exit.status, 3) << log(watch);

    bool sawRoute = false;
    std::istringstream lines(watch.output());
    // Each line has to be a JSON object of its own. Other changes may be printed too, so it is
    // enough that one list of apps shows the new destination.
    for (std::string line; std::getline(lines, line);) {
        const auto change = json::parse(line, nullptr, false);
        ASSERT_TRUE(change.is_object()) << line;
        if (change.contains("Apps")) {
            const auto music = entry(change["Apps"], "id", "com.example.music");
            sawRoute = sawRoute || music.value("destination", "") == "USB Audio DAC";
        }
    }
    EXPECT_TRUE(sawRoute) << watch.output();
}

// Covers both ways to be without the control interface. The program is started by hand in the
// first part, since startProgram() waits for a line that does not come without a bus.
TEST_F(ControlProcess, WithoutABusOrWithItsNameTakenTheProgramRunsOnAndSaysSo) {
    // No session bus at all: the program says so once and routes all the same.
    program = std::make_unique<ChildProcess>(
        vantrelExecutable(), std::vector<std::string>{"--headless"},
        environment("unix:path=" + (home.root() / "no-bus").string()));
    const auto line = program->waitForLineStartingWith("[control] ");
    ASSERT_TRUE(line) << log(*program);
    // The reason in the brackets can vary, so just the text around it is compared.
    EXPECT_TRUE(line->starts_with("[control] No session bus answers (")) << *line;
    EXPECT_TRUE(line->ends_with("); running without the control interface")) << *line;
    const auto unreachable = ctl({"apps"}, "unix:path=" + (home.root() / "no-bus").string());
    EXPECT_EQ(unreachable.status, 3) << said(unreachable);
    // A signal is the way to end it here, as ctl has no bus to send "quit" over. A clean exit with
    // status 0 is still expected.
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait().status, 0) << log(*program);

    // Another Vantrel (another home) owns the name on this bus.
    startBus();
    startProgram();
    // The second program gets a home and settings of its own but the same world and bus, so the
    // name on the bus is what the two compete for.
    TemporaryHome other;
    auto second = environment(address());
    second["HOME"] = other.root().string();
    second["XDG_CONFIG_HOME"] = other.config().string();
    second["XDG_DATA_HOME"] = other.data().string();
    second["XDG_STATE_HOME"] = (other.root() / "state").string();
    ChildProcess another(vantrelExecutable(), {"--headless"}, second);
    const auto taken = another.waitForLineStartingWith("[control] ");
    ASSERT_TRUE(taken) << log(another);
    EXPECT_TRUE(taken->starts_with("[control] Another process (")) << *taken;
    EXPECT_TRUE(taken->ends_with(
        ") owns app.qoval.Vantrel on the session bus; running without the control interface"))
        << *taken;
    another.signal(SIGTERM);
    EXPECT_EQ(another.wait().status, 0) << log(another);
    // The second program's attempt and its end have not taken the name away from the first.
    EXPECT_EQ(ctl({"apps"}).status, 0) << "the first one still answers";
}

// Fills the settings folder to the last block, makes a change, then frees the space and makes
// another.
TEST_F(ControlProcess, AChangeThatCannotBeSavedIsReportedByTheCommandThatMadeIt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a full folder is a tmpfs here, and only root can mount one";
    // The folder has to exist before something can be mounted on it.
    std::filesystem::create_directories(settingsFolder);
    if (mount("vantrel-test", settingsFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              "size=64k,mode=0700") != 0) {
        GTEST_SKIP() << "a tmpfs could not be mounted at " << settingsFolder << ": "
                     << std::strerror(errno);
    }
    // Set right after the mount, so that TearDown unmounts it even if a later assertion ends the
    // test.
    mounted = true;
    {
        std::ofstream fill(settingsFolder / "filler", std::ios::binary);
        // Each block is flushed, as a full disk shows when data leaves the stream's buffer. The
        // failed flush marks the stream bad and the next write ends the loop. 64 KiB hold at most
        // 16 blocks of 4096 bytes.
        const std::string block(4096, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) fill.flush();
    }
    startBus();
    startProgram();
    const auto routed = ctl({"route", "music", "dac"});
    // The status reports the failed save, while standard output still shows the new route: a
    // script learns both that the change works and that it is not yet stored.
    EXPECT_EQ(routed.status, 1) << said(routed);
    EXPECT_EQ(routed.output,
              "Music Player (com.example.music), playing, volume 100%: USB Audio DAC\n"
              "  outputs: USB Audio DAC\n")
        << "what is in effect, shown all the same" << said(routed);
    EXPECT_EQ(
        routed.lines,
        std::vector<std::string>{"vantrel ctl: Your choices could not be saved: No space left on "
                                 "device. The change is in effect; Vantrel keeps trying to "
                                 "save it"})
        << said(routed);
    EXPECT_TRUE(program->waitForLine("[routing] com.example.music \u2192 USB Audio DAC"))
        << log(*program);
    EXPECT_EQ(entry(ctlJson({"apps"}), "id", "com.example.music").value("destination", ""),
              "USB Audio DAC")
        << "in effect";
    // Frees the space while the program runs, so no restart comes between the failed save and the
    // next.
    std::filesystem::remove(settingsFolder / "filler");
    const auto saved = ctl({"volume", "music", "50"});
    EXPECT_EQ(saved.status, 0) << "with room again the next change saves everything" << said(saved);
    ASSERT_EQ(ctl({"quit"}).status, 0);
    program->wait();
    UserDefaults reread(settings);
    // This is the route made while the folder was full. The later command set just a volume, so
    // finding the rules here shows that the earlier choice was saved with it.
    EXPECT_TRUE(reread.data(SavedRoutes::kRulesKey)) << "the choice is not lost";
}

// The README's examples, as written there, on the standard world that
// scripts/run starts: the names a person types ("headphones", "dac",
// "speakers") are words of the devices' names.
TEST_F(ControlProcess, TheReadmesExamplesWorkOnTheStandardWorld) {
    // Makes ctl() pass an empty VANTREL_WORLD, as the program is given below.
    standardWorld = true;
    startBus();
    startProgram({"--headless"}, {{"VANTREL_WORLD", ""}});
    // Each example must exit with 0; the output is compared where one is given.
    struct Example {
        std::vector<std::string> arguments;
        std::string output;  // empty: not checked
    };
    // Run in this order on one program, so some rely on those before: following the system undoes
    // the browser's route, and "--stop" ends the playing together started one line earlier.
    const Example examples[] = {
        {{"apps"}, ""},
        {{"devices"}, ""},
        {{"status"}, ""},
        // The shortcut's command.
        {{"route", "browser", "headphones"},
         "Browser (com.example.browser), playing, volume 100%: Bluetooth Headphones\n"
         "  outputs: Bluetooth Headphones\n"},
        {{"route", "music", "dac", "Built-in Speakers"}, ""},
        {{"follow-system", "browser"}, ""},
        {{"volume", "music", "40"}, ""},
        {{"device-volume", "dac", "30"}, "USB Audio DAC (usb-dac-0001): usb, volume 30%\n"},
        {{"together", "speakers", "dac"},
         "Playing together: on Built-in Speakers + USB Audio DAC\n"},
        {{"together", "--stop"}, "Playing together: off\n"},
        {{"check-updates"}, ""},
        {{"--json", "apps"}, ""},
        {{"autostart"}, "Start at Login: off\n"},
    };
    for (const auto& example : examples) {
        const auto ran = ctl(example.arguments);
        std::string command;
        // Joined for the trace, so a failure names the command as it would be typed.
        for (const auto& a : example.arguments) command += " " + a;
        SCOPED_TRACE(command + said(ran));
        EXPECT_EQ(ran.status, 0);
        if (!example.output.empty()) {
            EXPECT_EQ(ran.output, example.output);
        }
    }
    // Looked for after all the examples, though the route was made early on: the log line need not
    // be the latest.
    EXPECT_TRUE(program->waitForLine("[routing] com.example.browser \u2192 Bluetooth Headphones"))
        << log(*program);
    ASSERT_EQ(ctl({"quit"}).status, 0);
    EXPECT_EQ(program->wait().status, 0) << log(*program);
}

// Names from outside (a world file here, the audio system's node names on
// Linux) reach the terminal with their control characters shown, never
// obeyed; JSON escapes them as JSON does.
TEST_F(ControlProcess, ControlCharactersInNamesAreShownNotObeyed) {
    std::ofstream(world) << R"({
      "devices": [
        {"uid": "speakers", "name": "Built-in Speakers", "transport": "built-in", "output": [2]},
        {"uid": "odd", "name": "Odd\u001b[2J\u0007 DAC\r", "transport": "usb", "output": [2], "volume": 0.5}],
      "defaultOutput": "speakers",
      "applications": [{"bundleID": "com.example.music", "name": "Music\u001b]0;owned\u0007", "pid": 501}],
      "processes": [{"pid": 501, "bundleID": "com.example.music", "playing": true}]})";
    startBus();
    startProgram();
    // Watches in plain text, without --json, so that this way to the terminal is checked too.
    ChildProcess watch(vantrelExecutable(), {"ctl", "watch"}, environment(address()));
    ASSERT_TRUE(watch.waitForLine("Watching Vantrel's changes; Ctrl-C ends")) << log(watch);
    const auto devices = ctl({"devices"});
    // "dac" still finds the device, whose name has control characters on both sides of that word.
    const auto routed = ctl({"route", "music", "dac"});
    const auto asJson = ctl({"--json", "devices"});
    ASSERT_EQ(ctl({"quit"}).status, 0);
    // The watcher ends with the program, so its output is complete when it is read below.
    watch.wait();
    // Escape, bell and carriage return must be missing as raw bytes; the checks after the loop
    // look for their written forms.
    for (const auto* ran : {&devices, &routed}) {
        EXPECT_EQ(ran->status, 0) << said(*ran);
        EXPECT_EQ(ran->output.find('\x1b'), std::string::npos) << said(*ran);
        EXPECT_EQ(ran->output.find('\a'), std::string::npos) << said(*ran);
        EXPECT_EQ(ran->output.find('\r'), std::string::npos) << said(*ran);
    }
    // The doubled backslashes stand for one each: the output has the four characters \x1b in place
    // of the escape byte.
    EXPECT_NE(devices.output.find("Odd\\x1b[2J\\x07 DAC\\r (odd): usb, volume 50%"),
              std::string::npos)
        << said(devices);
    EXPECT_NE(routed.output.find("Music\\x1b]0;owned\\x07 (com.example.music)"), std::string::npos)
        << said(routed);
    EXPECT_EQ(watch.output().find('\x1b'), std::string::npos) << watch.output();
    EXPECT_NE(watch.output().find("Music\\x1b]0;owned\\x07"), std::string::npos) << watch.output();
    EXPECT_EQ(asJson.output.find('\x1b'), std::string::npos) << said(asJson);
    // In a raw string these are the escapes as JSON writes them, not the characters themselves.
    EXPECT_NE(asJson.output.find(R"(Odd\u001b[2J\u0007 DAC\r)"), std::string::npos) << said(asJson);
    // Parsing turns the escapes back into the bytes of the world file, so JSON readers lose
    // nothing.
    EXPECT_EQ(entry(json::parse(asJson.output), "uid", "odd").value("name", ""),
              "Odd\x1b[2J\a DAC\r")
        << "the same name, read back";
}

// "Start at Login" from the command line, in a scratch config folder: the
// desktop's autostart entry comes and goes, and a watcher is told.
TEST_F(ControlProcess, TurnsStartAtLoginOnAndOff) {
    startBus();
    startProgram();
    // Hides the fixture's entry() in this test; here it is the path of the autostart file.
    const auto entry = home.config() / "autostart" / "app.qoval.vantrel.desktop";
    ChildProcess watch(vantrelExecutable(), {"ctl", "--json", "watch"}, environment(address()));
    ASSERT_TRUE(watch.waitForLine("Watching Vantrel's changes; Ctrl-C ends")) << log(watch);

    const auto off = ctl({"autostart"});
    EXPECT_EQ(off.status, 0) << said(off);
    EXPECT_EQ(off.output, "Start at Login: off\n");
    const auto on = ctl({"autostart", "on"});
    EXPECT_EQ(on.status, 0) << said(on);
    EXPECT_EQ(on.output, "Start at Login: on\n");
    ASSERT_TRUE(std::filesystem::exists(entry));
    std::ifstream in(entry);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // The entry has to start the same executable that the test runs.
    EXPECT_NE(text.find("Exec=" + vantrelExecutable()), std::string::npos) << text;
    EXPECT_EQ(ctl({"--json", "autostart"}).output, "{\"StartsAtLogin\":true}\n");
    const auto offAgain = ctl({"autostart", "off"});
    EXPECT_EQ(offAgain.output, "Start at Login: off\n") << said(offAgain);
    EXPECT_FALSE(std::filesystem::exists(entry));

    // A folder that cannot be written: one line why, refused.
    std::filesystem::remove_all(entry.parent_path());
    // A plain file in the folder's place makes the write fail for root too, whom missing write
    // permission would not stop.
    std::ofstream(entry.parent_path()) << "a file where the folder goes";
    const auto failed = ctl({"autostart", "on"});
    EXPECT_EQ(failed.status, 1) << said(failed);
    // One line and no more, so that a script can show it as it is.
    ASSERT_EQ(failed.lines.size(), 1U) << said(failed);
    EXPECT_TRUE(failed.lines.front().starts_with(
        "vantrel ctl: Start at Login could not be turned on"))
        << said(failed);

    ASSERT_EQ(ctl({"quit"}).status, 0);
    watch.wait();
    // Collects each value the watcher was told, in order. Other kinds of change are passed over,
    // and a line that is not JSON has no such key.
    std::vector<bool> told;
    std::istringstream lines(watch.output());
    for (std::string line; std::getline(lines, line);) {
        const auto change = json::parse(line, nullptr, false);
        if (change.contains("StartsAtLogin")) told.push_back(change["StartsAtLogin"].get<bool>());
    }
    // Two entries for the two real changes: neither asking for the state nor the failed attempt to
    // turn it on is announced.
    EXPECT_EQ(told, (std::vector<bool>{true, false})) << watch.output();
}

// With its interface (the tray, here Qt's offscreen platform with the
// panel as a window), the program serves the bus as it does headless.
TEST_F(ControlProcess, TheProgramWithItsInterfaceOwnsTheName) {
    startBus();
    // Started without --headless. The empty display variables keep it off the tester's own
    // desktop, and Qt draws to its offscreen platform.
    startProgram({}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "offscreen"}});
    const auto apps = ctl({"apps"});
    EXPECT_EQ(apps.status, 0) << said(apps);
    EXPECT_NE(apps.output.find("Music Player (com.example.music)"), std::string::npos)
        << said(apps);
    // The same command is refused with status 1 when the program runs headless.
    const auto opened = ctl({"open"});
    EXPECT_EQ(opened.status, 0) << said(opened);
    ASSERT_EQ(ctl({"quit"}).status, 0);
    EXPECT_EQ(program->wait().status, 0) << log(*program);
}

// The shells' completions, each in its own shell, against a stand-in
// `vantrel` that lists one app and two devices, one of them offline.
TEST(ControlCompletions, OfferWhatEachSlotTakes) {
    TemporaryHome home;
    const auto bin = home.root() / "bin";
    std::filesystem::create_directories(bin);
    // Answers by its third argument, as in "vantrel ctl --json apps", and prints nothing for other
    // words.
    std::ofstream(bin / "vantrel") << R"(#!/bin/sh
case "$3" in
apps) echo '[{"id":"com.example.music","name":"Music Player"}]' ;;
devices) echo '[{"name":"USB Audio DAC","present":true,"uid":"usb-dac-0001"},{"name":"Old Phones","present":false,"uid":"old-phones"}]' ;;
esac
)";
    // The script must be executable for a shell to run it by name.
    std::filesystem::permissions(bin / "vantrel", std::filesystem::perms::owner_all);
    const std::string scripts = VANTREL_COMPLETIONS;
    struct Case {
        const char* shell;
        std::string line;  // the words typed, the last one being completed (empty)
        // The words offered, sorted and separated by spaces, so the order in which a shell lists
        // them does not matter.
        std::string offered;
    };
    // A route may go to a device that is offline, so both are offered there; setting a volume or
    // playing together needs one that is present. The '' in bash and zsh lines is the empty word
    // being completed; in fish a space at the end does the same.
    const Case cases[] = {
        {"bash", "route music ''", "old-phones usb-dac-0001"},
        {"bash", "device-volume ''", "usb-dac-0001"},
        {"bash", "together usb-dac-0001 ''", "usb-dac-0001"},
        {"bash", "autostart ''", "off on"},
        {"zsh", "route u", ""},  // no app fits: nothing, not the devices that do
        {"zsh", "route music ''", "old-phones usb-dac-0001"},
        {"zsh", "device-volume ''", "usb-dac-0001"},
        {"zsh", "together ''", "usb-dac-0001"},
        {"zsh", "autostart ''", "off on"},
        {"fish", "route music ", "old-phones usb-dac-0001"},
        {"fish", "volume route ", ""},  // "route" as an app's name, not the command
        {"fish", "device-volume ", "usb-dac-0001"},
        {"fish", "together usb-dac-0001 ", "usb-dac-0001"},
        {"fish", "autostart ", "off on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.shell) + ": " + c.line);
        const auto shell = std::string("/usr/bin/") + c.shell;
        // A missing shell is a failure and not a skip, but the cases for the other shells still
        // run.
        if (!std::filesystem::exists(shell)) {
            ADD_FAILURE() << shell << " is not installed";
            continue;
        }
        std::string script;
        // Each branch ends by printing the offers as one sorted line. Outside an interactive
        // shell, bash and zsh do not fill in their completion variables, so the script sets them.
        // For "route music ''" there are five words: COMP_CWORD counts from 0 and is 4, while
        // zsh's CURRENT counts from 1 and is 5.
        if (c.shell == std::string("bash")) {
            script = "source " + scripts + "/vantrel.bash; COMP_WORDS=(vantrel ctl " + c.line +
                     "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vantrel; "
                     "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | xargs";
        } else if (c.shell == std::string("zsh")) {
            // compadd as zsh's own: it adds what fits the word being
            // completed, and fails when nothing does.
            script = "offered=(); compadd() { [[ $1 == -a ]] && set -- ${(P)2} || shift; "
                     "local fit=(${(M)@:#$PREFIX*}); offered+=($fit); (( ${#fit} )) }; "
                     "_describe() {}; words=(vantrel ctl " + c.line + "); CURRENT=${#words}; "
                     "PREFIX=$words[CURRENT]; "
                     "source " + scripts + "/_vantrel; print -r -- ${(o)offered}";
        } else {
            // fish can complete a given line by itself with complete -C. "string join" returns an
            // error when it has fewer than two words to join, so the final "true" keeps the exit
            // status at 0.
            script = "source " + scripts + "/vantrel.fish; complete -C 'vantrel ctl " + c.line +
                     "' | sort | string join ' '; true";
        }
        // The scratch bin comes first in PATH, so the completions run the script written above
        // even where vantrel is installed. HOME keeps the tester's own shell settings out.
        ChildProcess child(shell, {"-c", script},
                           {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"HOME", home.root().string()}});
        const auto exit = child.wait();
        EXPECT_EQ(exit.status, 0) << log(child);
        // The shells end their line with a newline; an offer of nothing may be just that newline
        // and has to compare equal to "".
        std::string offered = child.output();
        while (!offered.empty() && offered.back() == '\n') offered.pop_back();
        EXPECT_EQ(offered, c.offered) << log(child);
    }
}

}  // namespace
