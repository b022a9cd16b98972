// The running applications on Linux: the audio system's processes announced
// to the workspace with what their desktop entries say.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Workspace.h"
#include "platform/pipewire/AudioApplications.h"
#include "tests/support/SimulatedMac.h"
#include "tests/support/TemporaryHome.h"

namespace {

using pipewire::AudioApplications;
using pipewire::DesktopEntry;
namespace fs = std::filesystem;

// Creates the missing parent folders first, because an output stream does not create them. The
// temporary stream is closed at the end of the statement, so the text is in the file when this
// returns. An existing file is replaced. A failed open or write raises nothing here and shows only
// in a later expectation.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Lays out two application folders, the user's and the system's, in a temporary home. Most
// identifiers exist in both with different content, so the name a lookup returns tells which file
// it came from.
class Applications : public ::testing::Test {
protected:
    Applications() {
        // The bracketed Name[xx] key must not replace the plain Name: the tests expect "Music",
        // not "Musique".
        write(user / "org.example.Music.desktop",
              "[Desktop Entry]\nType=Application\nName=Music\nName[xx]=Musique\nIcon=org.example.Music\n");
        write(system / "org.example.Music.desktop", "[Desktop Entry]\nType=Application\nName=System Music\n");
        write(system / "org.example.Browser.desktop", "[Desktop Entry]\nType=Application\nName=Browser\n");
        // Hidden only in the user's folder. The system's copy is readable, so a lookup that
        // skipped the hidden one would wrongly return "Removed".
        write(user / "org.example.Removed.desktop", "[Desktop Entry]\nHidden=true\n");
        write(system / "org.example.Removed.desktop", "[Desktop Entry]\nName=Removed\n");
        write(user / "org.example.Nameless.desktop", "[Desktop Entry]\nIcon=x\n");
        write(system / "org.example.Nameless.desktop", "[Desktop Entry]\nName=Nameless\n");
        // A folder where a file is expected: the path exists, so testing for existence alone would
        // not pass it over.
        fs::create_directories(user / "org.example.Folder.desktop");
        write(system / "org.example.Folder.desktop", "[Desktop Entry]\nName=Folder\n");
        write(system / "org.example.Broken.desktop", "this is no key file\n");
        write(home.root() / "escaped.desktop", "[Desktop Entry]\nName=Escaped\n");
    }

    /// What the workspace holds, pid → identifier and name.
    static std::map<pid_t, std::string> running() {
        std::map<pid_t, std::string> found;
        for (const auto& app : Workspace::shared().runningApplications()) {
            // A missing identifier shows as "?", so such an application fails a comparison visibly
            // instead of being dropped.
            found.emplace(app.processIdentifier, app.bundleIdentifier.value_or("?") + " " + app.localizedName);
        }
        return found;
    }

    // The order of these members matters: user and system are built from home, and folders from
    // both. The constructor body writes its files after all of them exist.
    TemporaryHome home;
    fs::path user = home.data() / "applications";
    fs::path system = home.root() / "usr" / "share" / "applications";
    // Order is precedence: the user's folder is searched before the system's.
    std::vector<fs::path> folders{user, system};
    SystemLog::Capture log;
};

}  // namespace

TEST_F(Applications, TheFirstReadableEntryOfAnIdentifierNamesIt) {
    struct Case {
        const char* identifier;
        std::optional<std::string> name;
        const char* why;
    };
    const Case cases[] = {
        {"org.example.Music", "Music", "the user's own entry comes first"},
        {"org.example.Browser", "Browser", "the system's when the user has none"},
        {"org.example.Removed", std::nullopt, "a hidden entry hides the ones after it"},
        {"org.example.Nameless", "Nameless", "an entry without a name is passed over"},
        {"org.example.Folder", "Folder", "so is a folder of that name"},
        {"org.example.Broken", std::nullopt, "an entry that is no key file is none"},
        {"org.example.Unknown", std::nullopt, "no entry at all"},
        {"../../escaped", std::nullopt, "an identifier never reaches outside the folders"},
        {"..", std::nullopt, "nor names the parent folder"},
        {"", std::nullopt, "an empty identifier has no entry"},
    };
    for (const auto& c : cases) {
        const auto entry = pipewire::desktopEntry(c.identifier, folders);
        // Reducing the entry to an optional name lets one comparison catch a missing entry, an
        // unexpected one and a wrong name.
        EXPECT_EQ(entry ? std::optional(entry->name) : std::nullopt, c.name) << c.why;
    }
    // Compares the whole entry, so the path and the icon are checked as well as the name.
    EXPECT_EQ(pipewire::desktopEntry("org.example.Music", folders),
              (DesktopEntry{user / "org.example.Music.desktop", "Music", "org.example.Music"}));
    // Each entry that could not be read says why, once.
    for (const auto& line : {"[apps] Could not read the desktop entry " + (user / "org.example.Nameless.desktop").string() +
                                 ": it has no Name in its [Desktop Entry] group",
                             "[apps] Could not read the desktop entry " + (user / "org.example.Folder.desktop").string() +
                                 ": it is not a file"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
    const auto lines = log.lines();
    // Only the start of the line is compared, which leaves the wording of the parser's reason
    // free.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with("[apps] Could not read the desktop entry " +
                                (system / "org.example.Broken.desktop").string() + ": ");
    })) << ::testing::PrintToString(lines);
}

TEST_F(Applications, TheFoldersFollowTheDesktopsVariables) {
    struct Case {
        // For both variables, nullopt means unset, which is not the same as set to an empty
        // string.
        std::optional<std::string> dataHome;
        std::optional<std::string> dataDirs;
        std::vector<fs::path> folders;
    };
    const fs::path root = home.root();
    const Case cases[] = {
        {std::nullopt, std::nullopt,
         {root / ".local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}},
        {"/data", "/a:/b/", {"/data/applications", "/a/applications", "/b/applications"}},
        // Relative and empty entries are ignored.
        {"relative", "/a::relative:/b", {root / ".local/share/applications", "/a/applications", "/b/applications"}},
    };
    for (const auto& c : cases) {
        // The variables are set before the call because the folders are worked out from the
        // environment. In the last case "relative" is no absolute path, so the default under the
        // home is expected, and "/a::relative:/b" leaves just /a and /b.
        c.dataHome ? setenv("XDG_DATA_HOME", c.dataHome->c_str(), 1) : unsetenv("XDG_DATA_HOME");
        c.dataDirs ? setenv("XDG_DATA_DIRS", c.dataDirs->c_str(), 1) : unsetenv("XDG_DATA_DIRS");
        EXPECT_EQ(pipewire::applicationFolders(), c.folders) << c.dataHome.value_or("-") << " " << c.dataDirs.value_or("-");
    }
}

TEST_F(Applications, EveryProcessThatPlaysIsARunningApplicationUntilItGoes) {
    // Has to come before the start below, so that org.example.Browser is found in the temporary
    // system folder and not looked for in the machine's own.
    setenv("XDG_DATA_DIRS", (home.root() / "usr" / "share").c_str(), 1);
    SimulatedMac mac;
    auto& hw = mac.hardware();
    const auto music = hw.addProcess({4100, "org.example.Music", true, {}});
    // No desktop entry has this identifier, so the identifier itself is expected as the name.
    hw.addProcess({4200, "speaker-test", false, {}});
    hw.addProcess({4300, "", true, {}});  // no identifier: nothing to list it by

    const auto queue = DispatchQueue::makeSerial("test.applications");
    // The queue is serial, so once this block has signalled, the blocks queued before it have
    // finished. The block shares ownership of the semaphore, which keeps it alive until signal()
    // has returned.
    const auto drain = [&] {
        auto done = std::make_shared<DispatchSemaphore>();
        queue->async([done] { done->signal(); });
        done->wait();
    };
    auto applications = AudioApplications::start(queue);
    // There is no drain before this check: the processes already present must be announced by the
    // time start returns.
    EXPECT_EQ(running(), (std::map<pid_t, std::string>{{4100, "org.example.Music Music"},
                                                       {4200, "speaker-test speaker-test"}}));
    const auto app = Workspace::shared().runningApplication(4100);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->bundleURL, (user / "org.example.Music.desktop").string());
    EXPECT_EQ(app->icon, "org.example.Music");
    EXPECT_EQ(app->activationPolicy, RunningApplication::ActivationPolicy::regular);

    // The list is followed as it changes.
    hw.removeProcess(music);
    // One process goes and another comes before a single drain, so both changes must have arrived
    // in the list after it.
    hw.addProcess({4400, "org.example.Browser", true, {}});
    drain();
    EXPECT_EQ(running(), (std::map<pid_t, std::string>{{4200, "speaker-test speaker-test"},
                                                       {4400, "org.example.Browser Browser"}}));

    // Stopping takes back what was announced, and nothing follows.
    applications->stop();
    // Checked without draining, so stop must have withdrawn the applications before it returns.
    EXPECT_TRUE(running().empty());
    hw.addProcess({4500, "org.example.Music", true, {}});
    // Gives a late announcement time to arrive. Without it the list could be empty merely because
    // the queue had not run yet.
    drain();
    EXPECT_TRUE(running().empty());
}
