#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "application/launch/Autostart.h"
#include "platform/foundation/SystemLog.h"
#include "tests/support/AsAnOrdinaryUser.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryHome.h"

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Every entry in the folder, with its contents.
std::map<std::string, std::string> folder(const fs::path& path) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator(path)) {
        entries[entry.path().filename().string()] = entry.is_directory() ? "folder" : contents(entry.path());
    }
    return entries;
}

const fs::path kProgram = "/opt/vantrel/bin/vantrel";

}  // namespace

TEST(Autostart, TheEntryIsInTheAutostartFolderOfTheConfiguration) {
    TemporaryHome home;
    EXPECT_EQ(Autostart::entryPath(), home.config() / "autostart" / "app.qoval.vantrel.desktop");
    home.set("XDG_CONFIG_HOME", home.root() / "elsewhere");
    EXPECT_EQ(Autostart::entryPath(), home.root() / "elsewhere/autostart/app.qoval.vantrel.desktop");
}

// On writes the entry (the autostart folder made as well), off removes it;
// asking for what already is changes nothing and says nothing.
TEST(Autostart, TurnsOnAndOffWithTheEntryAndSaysEachChange) {
    TemporaryHome home;
    const auto entry = Autostart::entryPath();
    EXPECT_FALSE(Autostart::isEnabled());
    SystemLog::Capture log;
    EXPECT_EQ(Autostart::setEnabled(true, kProgram), std::nullopt);
    EXPECT_TRUE(Autostart::isEnabled());
    EXPECT_EQ(contents(entry), Autostart::entryText(kProgram));
    EXPECT_NE(contents(entry).find("\nExec=/opt/vantrel/bin/vantrel\n"), std::string::npos);
    EXPECT_EQ(folder(entry.parent_path()).size(), 1u) << "no temporary file stays";
    EXPECT_EQ(Autostart::setEnabled(true, kProgram), std::nullopt);

    EXPECT_EQ(Autostart::setEnabled(false, kProgram), std::nullopt);
    EXPECT_FALSE(Autostart::isEnabled());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(Autostart::setEnabled(false, kProgram), std::nullopt);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[autostart] Start at Login is on: " + entry.string() + " starts /opt/vantrel/bin/vantrel",
                               "[autostart] Start at Login is off: " + entry.string() + " is removed",
                           }));
}

// An entry the person wrote (or the desktop's startup settings changed) is
// theirs: one that is on keeps its own command line when they tick the
// item; one that switches itself off reads as off, and ticking it takes
// away only the line(s) that switch it off. An entry that would start
// nothing (empty, or with no Exec) reads as off and is replaced by ours.
TEST(Autostart, AnEntryThatIsThereAlreadyIsReadForWhatItSays) {
    struct Case {
        const char* name;
        std::string entry;
        bool enabled;
        std::optional<std::string> after;  // none: ours
    };
    const std::string own = "[Desktop Entry]\nType=Application\nName=Vantrel\nExec=vantrel --no-simulator-window\n";
    const Case cases[] = {
        {"the person's own", own, true, own},
        {"hidden", "[Desktop Entry]\nType=Application\nExec=vantrel --headless\nHidden=true\nName=Mine\n", false,
         "[Desktop Entry]\nType=Application\nExec=vantrel --headless\nName=Mine\n"},
        {"switched off by the desktop", "[Desktop Entry]\nExec=vantrel -x\nX-GNOME-Autostart-enabled = false\r\n", false,
         "[Desktop Entry]\nExec=vantrel -x\n"},
        {"hidden and switched off, and no final line break",
         "# mine\n[Desktop Entry]\nHidden=true\nExec=vantrel -y\nX-GNOME-Autostart-enabled=false", false,
         "# mine\n[Desktop Entry]\nExec=vantrel -y\n"},
        {"switched on by the desktop", "[Desktop Entry]\nExec=vantrel\nX-GNOME-Autostart-enabled=true\n", true,
         "[Desktop Entry]\nExec=vantrel\nX-GNOME-Autostart-enabled=true\n"},
        {"Hidden in another group", "[Desktop Entry]\nExec=vantrel\n[Desktop Action quit]\nHidden=true\n", true,
         "[Desktop Entry]\nExec=vantrel\n[Desktop Action quit]\nHidden=true\n"},
        {"empty", "", false, std::nullopt},
        {"no Exec", "[Desktop Entry]\nType=Application\nName=Vantrel\n", false, std::nullopt},
        {"an empty Exec", "[Desktop Entry]\nExec=\n", false, std::nullopt},
        {"Exec only in another group", "[Desktop Entry]\nName=V\n[Desktop Action quit]\nExec=vantrel\n", false,
         std::nullopt},
        {"hidden with no Exec", "[Desktop Entry]\nHidden=true\n", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryHome home;
        const auto entry = Autostart::entryPath();
        write(entry, c.entry);
        EXPECT_EQ(Autostart::isEnabled(), c.enabled);
        EXPECT_EQ(Autostart::setEnabled(true, kProgram), std::nullopt);
        EXPECT_TRUE(Autostart::isEnabled());
        EXPECT_EQ(contents(entry), c.after.value_or(Autostart::entryText(kProgram)));
        EXPECT_EQ(folder(entry.parent_path()).size(), 1u) << "no temporary file stays";
    }
}

// What the desktop could not start from reads as off, and ticking writes
// ours in its place.
TEST(Autostart, AnEntryThatCannotBeReadIsOff) {
    TemporaryHome home;
    const auto entry = Autostart::entryPath();
    write(entry, "[Desktop Entry]\nExec=vantrel\n");
    fs::permissions(entry, fs::perms::none);
    {
        const AsAnOrdinaryUser user;
        EXPECT_FALSE(Autostart::isEnabled()) << "unreadable";
        EXPECT_EQ(Autostart::setEnabled(true, kProgram), std::nullopt);
    }
    EXPECT_EQ(contents(entry), Autostart::entryText(kProgram));
}

// An entry that is a link (to a file kept elsewhere, say with the person's
// other settings) is read through the link and replaced as a link: the file
// it leads to is never written, and turning off removes the link only.
TEST(Autostart, AnEntryThatIsALinkLeavesWhatItLeadsToAlone) {
    struct Case {
        const char* name;
        std::optional<std::string> target;  // none: the link leads nowhere
        bool enabled;
        std::string after;  // "ours": the entry we write
    };
    const Case cases[] = {
        {"to an entry that is on", "[Desktop Entry]\nExec=vantrel --mine\n", true, "[Desktop Entry]\nExec=vantrel --mine\n"},
        {"to an entry switched off", "[Desktop Entry]\nExec=vantrel --mine\nHidden=true\n", false,
         "[Desktop Entry]\nExec=vantrel --mine\n"},
        {"to an entry with no Exec", "[Desktop Entry]\nName=x\n", false, "ours"},
        {"to nothing", std::nullopt, false, "ours"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryHome home;
        const auto entry = Autostart::entryPath();
        const auto target = home.root() / "dotfiles/vantrel.desktop";
        fs::create_directories(target.parent_path());
        if (c.target) write(target, *c.target);
        fs::create_directories(entry.parent_path());
        fs::create_symlink(target, entry);
        EXPECT_EQ(Autostart::isEnabled(), c.enabled);

        EXPECT_EQ(Autostart::setEnabled(true, kProgram), std::nullopt);
        EXPECT_TRUE(Autostart::isEnabled());
        EXPECT_EQ(contents(entry), c.after == "ours" ? Autostart::entryText(kProgram) : c.after);
        EXPECT_EQ(fs::is_symlink(entry), c.enabled) << "a link that is on stays; any other is replaced";
        if (c.target) {
            EXPECT_EQ(contents(target), *c.target) << "the file the link leads to is untouched";
        } else {
            EXPECT_FALSE(fs::exists(target)) << "nothing is made where the link led";
        }

        EXPECT_EQ(Autostart::setEnabled(false, kProgram), std::nullopt);
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
        if (c.target) {
            EXPECT_EQ(contents(target), *c.target) << "turning off removes the link only";
        }
    }
}

// XDG_CONFIG_HOME that is empty or not absolute is not a configuration
// folder: the entry is under ~/.config.
TEST(Autostart, AConfigurationFolderThatIsNotAbsoluteIsNotUsed) {
    for (const char* value : {"", "relative/config", "./config"}) {
        SCOPED_TRACE(value);
        TemporaryHome home;
        home.set("XDG_CONFIG_HOME", value);
        EXPECT_EQ(Autostart::entryPath(), home.root() / ".config/autostart/app.qoval.vantrel.desktop");
        EXPECT_EQ(Autostart::setEnabled(true, kProgram), std::nullopt);
        EXPECT_TRUE(fs::is_regular_file(home.root() / ".config/autostart/app.qoval.vantrel.desktop"));
    }
}

// The entry starts the program only while it is there: a removed program
// is not started at login.
TEST(Autostart, TheEntryStartsTheProgramOnlyWhileItIsThere) {
    const auto text = Autostart::entryText(kProgram);
    EXPECT_NE(text.find("\nTryExec=/opt/vantrel/bin/vantrel\n"), std::string::npos) << text;
    const auto spaced = Autostart::entryText("/home/a b/100%/back\\slash/vantrel");
    EXPECT_NE(spaced.find("\nTryExec=/home/a b/100%/back\\\\slash/vantrel\n"), std::string::npos)
        << "TryExec is a plain path, escaped only as a string: " << spaced;
}

// Off removes the entry the setting is, whoever wrote it, and nothing else
// of the folder.
TEST(Autostart, TurningOffRemovesOnlyTheEntry) {
    TemporaryHome home;
    const auto autostart = Autostart::entryPath().parent_path();
    write(Autostart::entryPath(), "[Desktop Entry]\nExec=vantrel --headless\n");
    write(autostart / "other.desktop", "[Desktop Entry]\nExec=other\n");
    write(autostart / "app.qoval.vantrel.desktop~", "a backup");
    EXPECT_EQ(Autostart::setEnabled(false, kProgram), std::nullopt);
    EXPECT_EQ(folder(autostart), (std::map<std::string, std::string>{
                                     {"other.desktop", "[Desktop Entry]\nExec=other\n"},
                                     {"app.qoval.vantrel.desktop~", "a backup"},
                                 }));
}

// A change that cannot be made is said in one line that names the file and
// the reason, and that line is what the caller shows; the setting stays as
// it was.
TEST(Autostart, AChangeThatFailsIsSaidAndLeavesTheSettingAsItWas) {
    struct Case {
        const char* name;
        bool enabled;
        std::function<void(const fs::path& entry)> arrange;
        std::string says;  // after "Start at Login could not be turned on/off: "
        bool enabledAfter;
    };
    const Case cases[] = {
        {"the autostart folder is read-only", true,
         [](const fs::path& entry) {
             fs::create_directories(entry.parent_path());
             fs::permissions(entry.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
         },
         "cannot write {entry}: Permission denied", false},
        {"the configuration folder is read-only", true,
         [](const fs::path& entry) {
             fs::create_directories(entry.parent_path().parent_path());
             fs::permissions(entry.parent_path().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
         },
         "cannot write {entry}: Permission denied", false},
        {"a file where the autostart folder would be", true,
         [](const fs::path& entry) { write(entry.parent_path(), "not a folder"); },
         "cannot write {entry}: Not a directory", false},
        {"the entry in a read-only folder", false,
         [](const fs::path& entry) {
             write(entry, "[Desktop Entry]\nExec=vantrel\n");
             fs::permissions(entry.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
         },
         "cannot remove {entry}: Permission denied", true},
        {"a folder in the entry's place", false,
         [](const fs::path& entry) { fs::create_directories(entry / "inside"); },
         "cannot remove {entry}: Is a directory", true},
        {"no location for the program", true, [](const fs::path&) {}, "the program's own location is unknown", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryHome home;
        const auto entry = Autostart::entryPath();
        c.arrange(entry);
        std::string says = c.says;
        if (const auto at = says.find("{entry}"); at != std::string::npos) says.replace(at, 7, entry.string());
        const std::string line =
            std::string("Start at Login could not be turned ") + (c.enabled ? "on" : "off") + ": " + says;
        SystemLog::Capture log;
        std::optional<std::string> answer;
        {
            const AsAnOrdinaryUser user;
            answer = Autostart::setEnabled(c.enabled, std::string(c.name).starts_with("no location") ? fs::path() : kProgram);
        }
        EXPECT_EQ(answer, line);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[autostart] " + line});
        EXPECT_EQ(Autostart::isEnabled(), c.enabledAfter);
        std::error_code ec;
        fs::permissions(entry.parent_path(), fs::perms::owner_all, ec);
        fs::permissions(entry.parent_path().parent_path(), fs::perms::owner_all, ec);
    }
}

// The desktop's Exec rules: a path with a reserved character is quoted,
// ", `, $ and \ escaped inside the quotes; the value is a string, in which
// each backslash is written twice.
TEST(Autostart, TheCommandLineIsQuotedAsTheDesktopReadsIt) {
    struct Case {
        const char* path;
        const char* exec;
    };
    const Case cases[] = {
        {"/usr/bin/vantrel", "/usr/bin/vantrel"},
        {"/home/a b/.local/bin/vantrel", "\"/home/a b/.local/bin/vantrel\""},
        {"/home/it's/vantrel", "\"/home/it's/vantrel\""},
        {"/x/$HOME/vantrel", "\"/x/\\\\$HOME/vantrel\""},
        {"/x/\"q\"/vantrel", "\"/x/\\\\\"q\\\\\"/vantrel\""},
        {"/x/back\\slash/vantrel", "\"/x/back\\\\\\\\slash/vantrel\""},
        {"/x/`cmd`/vantrel", "\"/x/\\\\`cmd\\\\`/vantrel\""},
        {"/x/100%/vantrel", "/x/100%%/vantrel"},
    };
    for (const auto& c : cases) EXPECT_EQ(Autostart::execValue(c.path), c.exec) << c.path;

    // Every reserved character, each in a path of its own: the path quoted,
    // and the four that take a backslash inside quotes with it.
    for (const std::string c : {">", "<", "~", "|", "&", ";", "*", "?", "#", "(", ")", " ", "$", "`", "\"", "\\", "\n"}) {
        const std::string path = "/x/a" + c + "b/vantrel";
        std::string inside = c;
        if (c == "$" || c == "`" || c == "\"") inside = "\\\\" + c;  // \ written twice in the string
        if (c == "\\") inside = "\\\\\\\\";
        if (c == "\n") inside = "\\n";
        EXPECT_EQ(Autostart::execValue(path), "\"/x/a" + inside + "b/vantrel\"") << path;
    }
}

// The desktop entry `cmake --install` writes quotes the prefix's path as
// the autostart entry does: the two agree for every reserved character.
// (CMake turns a backslash in a prefix into a slash; none is tried.)
TEST(Autostart, TheInstalledDesktopEntryQuotesAsTheAutostartEntryDoes) {
    TemporaryHome home;
    for (const std::string c : {">", "<", "~", "|", "&", ";", "*", "?", "#", "(", ")", " ", "$", "`", "\"", "\n", "'", "%"}) {
        const fs::path prefix = home.root() / ("pre" + c + "fix");
        SCOPED_TRACE(prefix.string());
        ChildProcess cmake(VANTREL_CMAKE_COMMAND, {"-DCMAKE_INSTALL_PREFIX=" + prefix.string(),
                                                   "-DVANTREL_DESKTOP_TEMPLATE=" VANTREL_DESKTOP_TEMPLATE, "-P",
                                                   VANTREL_INSTALL_DESKTOP_ENTRY});
        const auto exit = cmake.wait();
        ASSERT_FALSE(exit.signalled);
        ASSERT_EQ(exit.status, 0) << testing::PrintToString(cmake.lines());
        const auto installed = contents(prefix / "share/applications/app.qoval.vantrel.desktop");
        EXPECT_NE(installed.find("\nExec=" + Autostart::execValue(prefix / "bin/vantrel") + "\n"), std::string::npos)
            << installed;
        EXPECT_EQ(folder(prefix / "share/applications").size(), 1u) << "nothing else is left there";
    }
}
