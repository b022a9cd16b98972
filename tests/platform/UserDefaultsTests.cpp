/*
 * Exercises the settings store on real files below a temporary home, where one instance writes
 * values and another on the same path reads them back. An unreadable file gets a new name beside
 * the old one, while a path that holds no regular file stays as it was. Loading happens in the
 * constructor, so the tests put the file in place and start the log capture before they build an
 * instance. They then compare what the instance returns, what the folder holds and what was
 * logged. The helpers list a folder and read a file whole for these comparisons.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/NestedInput.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/VirtualTime.h"

namespace {

// The sort is needed because a directory iterator gives entries in no promised order, and callers
// compare the result with a whole vector or take its first element. Subfolders are listed but not
// entered, and a folder that does not exist throws.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so a
// comparison with non-empty text also proves that the file is there.
std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(UserDefaults, ValuesSurviveANewInstanceAndNoTemporaryFileStays) {
    TemporaryHome home;
    const auto path = home.config() / "Vantrel" / "app.qoval.vantrel.plist";
    {
        // This instance ends with the block, so what the second one returns can come from nowhere
        // but the file.
        UserDefaults defaults(path);
        EXPECT_TRUE(defaults.set("PerAppVolumes", PropertyList::Dictionary{{"com.example.player", 0.4}}));
        EXPECT_TRUE(defaults.set("MultiOutput.previousOutputUID", "usb-dac"));
        EXPECT_TRUE(defaults.set("PerAppOutputRules", PropertyList::Data{1, 2, 3}));
        // Storing the value first and then removing it shows that the removal reaches the file
        // too, not just the memory of this instance.
        EXPECT_TRUE(defaults.removeObject("PerAppOutputRules"));
    }
    UserDefaults reread(path);
    EXPECT_EQ(reread.string("MultiOutput.previousOutputUID"), "usb-dac");
    const auto volumes = reread.dictionary("PerAppVolumes");
    ASSERT_TRUE(volumes);
    EXPECT_EQ(volumes->at("com.example.player").number(), 0.4);
    EXPECT_FALSE(reread.data("PerAppOutputRules"));
    EXPECT_FALSE(reread.string("PerAppVolumes")) << "a value of another kind is no text";
    // The whole listing is compared, so a temporary file left behind by any of the four writes
    // would show up as a second entry.
    EXPECT_EQ(filesIn(path.parent_path()), std::vector<std::filesystem::path>{path});
}

TEST(UserDefaults, UnreadableFileIsMovedAsideAndSettingsStartEmpty) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"garbage", "this is not a property list"},
        {"truncated XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>A</key>"},
        {"root not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>"},
        {"nested 50,000 levels (XML)", nested::xml(50'000, nested::Kind::arrays)},
        {"nested 50,000 levels (binary)", [] {
             // The bytes become a std::string so that binary and text cases share one table. The
             // string carries its own length, so zero bytes within it are written out like any
             // others.
             const auto bytes = nested::binary(50'000, nested::Kind::arrays);
             return std::string(bytes.begin(), bytes.end());
         }()},
        // 2^20 - 3 objects once every reference is copied, the fewest past
        // the bound, and 2^61 - 3.
        {"dictionaries doubling 19 levels", [] {
             const auto bytes = nested::shared(19, nested::Kind::dictionaries, 2);
             return std::string(bytes.begin(), bytes.end());
         }()},
        {"dictionaries doubling 60 levels", [] {
             const auto bytes = nested::shared(60, nested::Kind::dictionaries, 2);
             return std::string(bytes.begin(), bytes.end());
         }()},
    };
    for (const auto& [name, content] : cases) {
        // A new home for each case keeps the file moved aside by the case before out of the count
        // below.
        TemporaryHome home;
        const auto path = home.config() / "defaults.plist";
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary that is closed at the end of this statement. The content is
        // therefore flushed before the constructor further down reads the file.
        std::ofstream(path) << content;

        SystemLog::Capture log;
        UserDefaults defaults(path);
        // The truncated XML case does contain the key A, so this also shows that nothing from a
        // half-read file is taken over.
        EXPECT_FALSE(defaults.object("A")) << name;
        const auto files = filesIn(path.parent_path());
        // This has to stop the test on failure, because files[0] is used right after it.
        ASSERT_EQ(files.size(), 1u) << name;
        EXPECT_NE(files[0].filename().string().find("defaults.plist.unreadable-"), std::string::npos)
            << name;
        std::ifstream aside(files[0]);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), content) << name;
        ASSERT_EQ(log.lines().size(), 1u) << name;
        EXPECT_NE(log.lines()[0].find("moved to " + files[0].string()), std::string::npos) << name;

        // The unreadable file has left its place, so the store can write there again, and a second
        // instance reads the new value from the same path.
        EXPECT_TRUE(defaults.set("A", 1)) << name;
        EXPECT_EQ(UserDefaults(path).object("A"), PropertyList(1)) << name;
    }
}

TEST(UserDefaults, FileTooLargeToReadIsMovedAsideWhole) {
    TemporaryHome home;
    const auto path = home.config() / "defaults.plist";
    std::filesystem::create_directories(path.parent_path());
    // One byte past the 64 MiB the settings may take; sparse, so cheap.
    const std::uintmax_t size = (std::uintmax_t{64} << 20) + 1;
    // The file starts like XML and resize_file fills the rest with zeros, up to 64 * 1,048,576 + 1
    // = 67,108,865 bytes. The size check further down then proves that the file was renamed whole
    // and not copied in part.
    std::ofstream(path) << "<?xml";
    std::filesystem::resize_file(path, size);

    SystemLog::Capture log;
    UserDefaults defaults(path);
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    const auto files = filesIn(path.parent_path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(files[0]), size) << "moved aside whole";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[launch] Settings in " + path.string() +
                                                    " could not be read (it is larger than 64 MiB); moved to " +
                                                    files[0].string() + " and starting with empty settings"});
}

TEST(UserDefaults, UnreadableFilesMovedAsideWithinOneSecondAllKeepTheirOwnFile) {
    VirtualTime time;  // holds the date still: every move happens in the same second
    TemporaryHome home;
    const auto path = home.config() / "defaults.plist";
    std::filesystem::create_directories(path.parent_path());
    const std::vector<std::string> contents{"first broken settings", "second broken settings",
                                            "third"};

    SystemLog::Capture log;
    for (const auto& content : contents) {
        // The constructor of the round before moved its file away, so this creates a new one at
        // the same path instead of overwriting the earlier content.
        std::ofstream(path) << content;
        UserDefaults defaults(path);
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), contents.size());
    std::set<std::filesystem::path> moved;
    // The log lines come in the order in which the instances were built, so line i belongs to
    // content i. They are what links a content to the name it was given.
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const auto& line = lines[i];
        const std::string before = "; moved to ";
        const auto from = line.find(before);
        ASSERT_NE(from, std::string::npos) << line;
        // Cuts the path out from between two fixed phrases. With the first phrase, 11 characters
        // long, found at 40 and the second at 90, the path starts at 51 and is 90 - 40 - 11 = 39
        // characters long.
        const std::filesystem::path aside =
            line.substr(from + before.size(), line.find(" and starting") - from - before.size());
        EXPECT_EQ(contentsOf(aside), contents[i]) << "file " << i + 1 << " moved to " << aside;
        moved.insert(aside);
    }
    EXPECT_EQ(moved.size(), contents.size()) << "every file got a name of its own";
    // A std::set iterates in sorted order, the order filesIn returns, so the two can be compared
    // directly. It also shows that nothing is left at the settings path itself.
    EXPECT_EQ(filesIn(path.parent_path()),
              std::vector<std::filesystem::path>(moved.begin(), moved.end()));
}

TEST(UserDefaults, SettingsPathThatIsNoFileIsLeftAsItIs) {
    // One kind of obstacle at the settings path: make puts it there, and reason is the phrase that
    // must appear both in the line logged on loading and in the one logged on saving.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"empty folder", [](const auto& p) { std::filesystem::create_directories(p); },
         "it is a folder"},
        {"folder with a file",
         [](const auto& p) {
             std::filesystem::create_directories(p);
             std::ofstream(p / "mine.txt") << "the user's own file";
         },
         "it is a folder"},
        {"named pipe", [](const auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "it is not a file"},
    };
    for (const auto& [name, make, reason] : cases) {
        TemporaryHome home;
        const auto path = home.config() / "defaults.plist";
        std::filesystem::create_directories(path.parent_path());
        make(path);
        const auto type = std::filesystem::status(path).type();

        SystemLog::Capture log;
        // Held by pointer so that the construction can stand inside EXPECT_NO_THROW and the
        // instance still be used after it.
        std::unique_ptr<UserDefaults> defaults;
        EXPECT_NO_THROW(defaults = std::make_unique<UserDefaults>(path)) << name;
        ASSERT_TRUE(defaults) << name;
        EXPECT_TRUE(defaults->dictionaryRepresentation().empty()) << name;
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"[launch] Settings in " + path.string() +
                                           " could not be read (" + reason +
                                           "); starting with empty settings, which will not be "
                                           "saved there"})
            << name;

        // The result tells whether the value was saved, not whether it was taken: set returns
        // false here and object still finds the value.
        EXPECT_FALSE(defaults->set("A", 1)) << name;
        EXPECT_EQ(defaults->object("A"), PropertyList(1)) << name << ": kept in memory";
        ASSERT_EQ(log.lines().size(), 2u) << name;
        EXPECT_EQ(log.lines()[1],
                  "[launch] Could not write settings to " + path.string() + ": " + reason)
            << name;

        EXPECT_EQ(std::filesystem::status(path).type(), type) << name << ": still there";
        EXPECT_EQ(filesIn(path.parent_path()), std::vector<std::filesystem::path>{path})
            << name << ": nothing moved aside, no temporary file";
        // Just the folders are looked into, since contentsOf on the pipe would wait for a writer
        // that never comes.
        if (type == std::filesystem::file_type::directory) {
            std::map<std::string, std::string> inside;
            for (const auto& file : filesIn(path)) {
                inside[file.filename().string()] = contentsOf(file);
            }
            const std::map<std::string, std::string> before =
                std::string(name) == "folder with a file"
                    ? std::map<std::string, std::string>{{"mine.txt", "the user's own file"}}
                    : std::map<std::string, std::string>{};
            EXPECT_EQ(inside, before) << name;
        }
    }
}

TEST(UserDefaults, KeepAsideNeverReplacesAKeptValueAndKeepsAValueOnce) {
    VirtualTime time;  // one second for every key
    TemporaryHome home;
    const auto path = home.config() / "defaults.plist";
    UserDefaults defaults(path);
    const auto first = defaults.keepAside("PerAppOutputRules", PropertyList::Data{1, 2, 3});
    EXPECT_TRUE(first.starts_with("PerAppOutputRules.unreadable-")) << first;
    // The clock stands still, so the name made from the key and the time is the same again. A
    // different value then gets a counter, which starts at 2.
    const auto second = defaults.keepAside("PerAppOutputRules", "other");
    EXPECT_EQ(second, first + "-2");
    EXPECT_EQ(defaults.keepAside("PerAppOutputRules", "third"), first + "-3");
    // The value equals the one kept first, so its existing name comes back and no fourth entry is
    // made for this key.
    EXPECT_EQ(defaults.keepAside("PerAppOutputRules", PropertyList::Data{1, 2, 3}), first)
        << "already kept";
    EXPECT_TRUE(
        defaults.keepAside("PerAppVolumes", "other").starts_with("PerAppVolumes.unreadable-"))
        << "a value kept for another key does not count";

    UserDefaults reread(path);
    // The parentheses keep the commas within the braces from being taken for separate macro
    // arguments.
    EXPECT_EQ(reread.data(first), (PropertyList::Data{1, 2, 3}));
    EXPECT_EQ(reread.string(second), "other");
    // Five calls leave four entries: three for PerAppOutputRules, where the repeated value added
    // none, and one for PerAppVolumes. They are read from the file, so keepAside saves without a
    // call to set.
    EXPECT_EQ(reread.dictionaryRepresentation().size(), 4u);
}

TEST(UserDefaults, StandardInstanceLivesInTheConfigurationFolderAndCanBeReplaced) {
    TemporaryHome home;
    EXPECT_EQ(UserDefaults::standardPath(), home.config() / "Vantrel" / "app.qoval.vantrel.plist");
    auto mine = std::make_shared<UserDefaults>(home.root() / "test.plist");
    auto previous = UserDefaults::setStandard(mine);
    // A plain EXPECT lets the test go on after a failure, so the instance that was standard before
    // is put back. Otherwise later users in this process would get one whose file lies in a home
    // that is gone.
    EXPECT_EQ(&UserDefaults::standard(), mine.get());
    UserDefaults::setStandard(previous);
}
