// Runs the built program with its settings folder on a file system that is
// full: a small tmpfs, which only root can mount (elsewhere the tests say
// why they skip).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include "VantrelAudio/MultiOutputCleanup.h"
#include "application/routing/SavedRoutes.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryHome.h"

namespace {

std::string contentsOf(const std::filesystem::path& file) {
    // Binary mode keeps the bytes exactly as stored, which the later comparison with the snapshot
    // relies on. A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Gives a test a settings folder that is its own 64 KiB file system, holding valid settings and
// then packed with a filler file. The settings have to go in before the filler, because afterwards
// there is no room for them. Deleting the filler is how a test gives the space back.
class FullSettingsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here returns from SetUp and keeps the test body from running, but TearDown
        // still runs, so it has to check whether the mount took place.
        if (geteuid() != 0) GTEST_SKIP() << "a full folder is a tmpfs here, and only root can mount one";
        std::filesystem::create_directories(folder);
        if (mount("vantrel-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
            GTEST_SKIP() << "a tmpfs could not be mounted at " << folder << ": " << std::strerror(errno);
        }
        mounted = true;

        // The world file lies outside the mounted folder, so it takes none of the 64 KiB and does
        // not appear when the test lists that folder.
        std::ofstream(world) << R"({
          "devices": [
            {"uid": "speakers", "name": "Built-in Speakers", "transport": "built-in", "output": [2]},
            {"uid": "dac", "name": "USB Audio DAC", "transport": "usb", "output": [2]}],
          "defaultOutput": "speakers",
          "applications": [{"bundleID": "com.example.music", "name": "Music Player", "pid": 501}],
          "processes": [{"pid": 501, "bundleID": "com.example.music", "playing": true,
                         "signal": {"kind": "sine", "frequency": 440, "level": 0.5}}]})";
        sim::privacy::State state;
        state.audioCapture = "granted";
        sim::privacy::write(state);
        {
            // The user's choice, and what an earlier run that ended while it
            // played together left to be forgotten once the output is back:
            // the start forgets it, which writes the settings.
            UserDefaults defaults(settings);
            ASSERT_TRUE(defaults.set(SavedRoutes::kRulesKey,
                                     SavedRoutes::encodeRules({{"com.example.music", {{"dac", "USB Audio DAC", {}}}}})));
            ASSERT_TRUE(defaults.set(std::string(MultiOutputCleanup::kPreviousOutputKey), "speakers"));
        }
        // Taken once the settings are on disk and before the child first runs, so a later
        // difference can only come from the program's own writes.
        before = contentsOf(settings);
        std::ofstream fill(filler, std::ios::binary);
        // The flush pushes each block out of the stream's buffer, so a full disk sets the stream's
        // error state and the next write ends the loop. At most 16 blocks of 4096 bytes fit in 64
        // KiB, and the settings file already takes part of that.
        const std::string block(4096, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) fill.flush();
    }

    void TearDown() override {
        // A lazy unmount succeeds even if a child left over from a failed assertion still has
        // files open there. It happens before the members, home among them, are destroyed.
        if (mounted) umount2(folder.c_str(), MNT_DETACH);
    }

    // Every call launches a new process on the same folders. XDG_CONFIG_HOME has to be the parent
    // of the mounted folder, or the program would keep its settings where there is space.
    std::unique_ptr<ChildProcess> start() const {
        return std::make_unique<ChildProcess>(vantrelExecutable(), std::vector<std::string>{"--headless"},
                                              std::map<std::string, std::string>{
                                                  {"HOME", home.root().string()},
                                                  {"XDG_DATA_HOME", home.data().string()},
                                                  {"XDG_CONFIG_HOME", home.config().string()},
                                                  {"XDG_STATE_HOME", (home.root() / "state").string()},
                                                  {"VANTREL_WORLD", world.string()},
                                                  {"VANTREL_RECORD_TO", ""},
                                                  {"VANTREL_FEED", ""}});
    }

    // Members are initialised in the order they are declared, so home must stay first: folder is
    // built from it, and settings and filler from folder.
    TemporaryHome home;
    const std::filesystem::path folder = home.config() / "Vantrel";
    const std::filesystem::path settings = folder / "app.qoval.vantrel.plist";
    const std::filesystem::path filler = folder / "filler";
    const std::filesystem::path world = home.root() / "world.json";
    std::string before;
    bool mounted = false;
};

}  // namespace

TEST_F(FullSettingsFolder, TheProgramRunsOnSaysSoOnceAndWritesAtQuitOrSaysItCouldNot) {
    struct Case {
        const char* name;
        bool spaceBackBeforeQuit;
    };
    // Both cases share one mount, since SetUp runs once for the test. The full case must come
    // first: it leaves the settings file untouched and the filler in place, which is the state the
    // second case needs at its start.
    for (const auto& c : {Case{"still full", false}, Case{"space came back", true}}) {
        SCOPED_TRACE(c.name);
        auto program = start();
        ASSERT_TRUE(program->waitForLine("[settings] Could not write settings to " + settings.string() +
                                         ": No space left on device; keeping them in memory and writing them "
                                         "again with the next change, every 30 s and at quit"))
            << log(*program);
        ASSERT_TRUE(program->waitForLine("[routing] com.example.music \u2192 USB Audio DAC"))
            << "the saved choice is followed all the same" << log(*program);
        // The space returns only after the failure line was seen, so the write at quit is the one
        // that can succeed.
        if (c.spaceBackBeforeQuit) std::filesystem::remove(filler);
        program->signal(SIGTERM);
        const auto exit = program->wait();
        // The program has to catch SIGTERM and leave by itself with status 0; being killed by the
        // signal would show as signalled.
        EXPECT_FALSE(exit.signalled) << log(*program);
        EXPECT_EQ(exit.status, 0) << log(*program);

        const auto& lines = program->lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "[quit] Vantrel terminated") << log(*program);
        // The prefix matches the line from the start as well as the one from the quit. While the
        // disk stays full that makes 1 + 1 = 2, and with space back only the first remains.
        const auto failures = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("[settings] Could not write settings to ");
        });
        const std::string quitLine = "[settings] Could not write settings to " + settings.string() +
                                     " before quitting (No space left on device); the changes made since they "
                                     "were last saved are lost";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), quitLine), c.spaceBackBeforeQuit ? 0 : 1) << log(*program);
        EXPECT_EQ(failures, c.spaceBackBeforeQuit ? 1 : 2) << "the stretch once, and the quit" << log(*program);

        // Opened after the process has ended, so it sees what reached the disk and not what the
        // program held in memory. While the disk stays full, the previous output is still there,
        // because forgetting it could not be written.
        UserDefaults reread(settings);
        EXPECT_TRUE(reread.data(SavedRoutes::kRulesKey)) << "the choice is never lost";
        EXPECT_EQ(reread.string(std::string(MultiOutputCleanup::kPreviousOutputKey)).has_value(),
                  !c.spaceBackBeforeQuit)
            << "written at quit once there was space";
        if (!c.spaceBackBeforeQuit) {
            EXPECT_EQ(contentsOf(settings), before) << "the file is as it was";
        }
        // Directory iteration has no defined order, so the names are sorted; the expected list is
        // already in that order, with "app..." before "filler".
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().filename());
        std::sort(files.begin(), files.end());
        const std::vector<std::filesystem::path> expected =
            c.spaceBackBeforeQuit ? std::vector<std::filesystem::path>{settings.filename()}
                                  : std::vector<std::filesystem::path>{settings.filename(), filler.filename()};
        EXPECT_EQ(files, expected) << "no temporary file is left behind";
    }
}
