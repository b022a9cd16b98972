/*
 * Checks how settings are loaded from a property list file, written back, and kept when either
 * goes wrong. Most tests work in a temporary home, make a UserDefaults on a path, change it, and
 * then read the path with a second instance, since only that shows what reached the disk. The
 * captured log is compared too, because a stretch of failed writes may be reported once and no
 * more. Where retries or dated names matter, a VirtualTime created before the instance stands in
 * for the clock, so 30 s pass at once and the date stays still. Write failures come from a hook
 * that returns an error number, with 0 letting the write go ahead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/NestedInput.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/VirtualTime.h"

namespace {

// Lists every entry of a folder, be it a file, folder or pipe, so that a leftover temporary file
// shows up. directory_iterator gives no particular order, hence the sort before comparing with an
// expected list. A missing folder throws.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The empty braces make the end-of-stream iterator. A file that cannot be opened reads as empty
// text.
std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What a new start would read from `path`.
std::optional<PropertyList> stored(const std::filesystem::path& path, const std::string& key) {
    // The short-lived instance loads the file afresh and knows nothing of what the instance under
    // test holds in memory. The two differ for as long as a write has failed.
    return UserDefaults(path).object(key);
}

// Whole milliseconds, so that steps add up to exactly 30 s.
void advance(VirtualTime& time, std::chrono::milliseconds step) { time.loop().advance(step); }

}  // namespace

// The inner block ends the first instance before the file is read again, so the values can only
// have come from the disk. PerAppOutputRules is set and then removed, to show that a removal is
// saved as well.
TEST(UserDefaults, ValuesSurviveANewInstanceAndNoTemporaryFileStays) {
    TemporaryHome home;
    const auto path = home.config() / "Vantrel" / "app.qoval.vantrel.plist";
    {
        UserDefaults defaults(path);
        EXPECT_TRUE(defaults.set("PerAppVolumes", PropertyList::Dictionary{{"com.example.player", 0.4}}));
        EXPECT_TRUE(defaults.set("MultiOutput.previousOutputUID", "usb-dac"));
        EXPECT_TRUE(defaults.set("PerAppOutputRules", PropertyList::Data{1, 2, 3}));
        EXPECT_TRUE(defaults.removeObject("PerAppOutputRules"));
    }
    UserDefaults reread(path);
    EXPECT_EQ(reread.string("MultiOutput.previousOutputUID"), "usb-dac");
    const auto volumes = reread.dictionary("PerAppVolumes");
    ASSERT_TRUE(volumes);
    EXPECT_EQ(volumes->at("com.example.player").number(), 0.4);
    EXPECT_FALSE(reread.data("PerAppOutputRules"));
    EXPECT_FALSE(reread.string("PerAppVolumes")) << "a value of another kind is no text";
    // The settings file is the one entry in its folder, so whatever was used to write it is gone.
    EXPECT_EQ(filesIn(path.parent_path()), std::vector<std::filesystem::path>{path});
}

// Each case gets a home of its own and goes through the whole sequence: the file is refused, moved
// aside with its content intact, reported in one line, and then replaced by the first new setting.
TEST(UserDefaults, UnreadableFileIsMovedAsideAndSettingsStartEmpty) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"garbage", "this is not a property list"},
        {"truncated XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>A</key>"},
        {"root not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>"},
        {"nested 50,000 levels (XML)", nested::xml(50'000, nested::Kind::arrays)},
        {"nested 50,000 levels (binary)", [] {
             // Binary lists contain zero bytes, so the text is built from a range of bytes; a
             // conversion from a character pointer would stop at the first zero.
             const auto bytes = nested::binary(50'000, nested::Kind::arrays);
             return std::string(bytes.begin(), bytes.end());
         }()},
        // 2^20 - 3 objects once every reference is copied, the fewest past
        // the bound, and 2^61 - 3.
        {"dictionaries doubling 19 levels", [] {
             // A dictionary counts itself, its two keys and two copies of the next one, which
             // gives 1, 5, 13 and so on, or 2^(n+1) - 3 for n levels. With n = 19 that is
             // 1,048,573.
             const auto bytes = nested::shared(19, nested::Kind::dictionaries, 2);
             return std::string(bytes.begin(), bytes.end());
         }()},
        {"dictionaries doubling 60 levels", [] {
             // 2^61 - 3 objects fit in no memory, so this list has to be refused before its
             // references are copied out.
             const auto bytes = nested::shared(60, nested::Kind::dictionaries, 2);
             return std::string(bytes.begin(), bytes.end());
         }()},
    };
    for (const auto& [name, content] : cases) {
        TemporaryHome home;
        const auto path = home.config() / "defaults.plist";
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the settings are loaded.
        std::ofstream(path) << content;

        // The capture has to start first, because the line about the moved file is logged while
        // the instance is constructed.
        SystemLog::Capture log;
        UserDefaults defaults(path);
        EXPECT_FALSE(defaults.object("A")) << name;
        const auto files = filesIn(path.parent_path());
        ASSERT_EQ(files.size(), 1u) << name;
        EXPECT_NE(files[0].filename().string().find("defaults.plist.unreadable-"), std::string::npos)
            << name;
        std::ifstream aside(files[0]);
        // The file aside must match byte for byte: it is the only copy left of the user's
        // settings.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), content) << name;
        ASSERT_EQ(log.lines().size(), 1u) << name;
        EXPECT_NE(log.lines()[0].find("moved to " + files[0].string()), std::string::npos) << name;

        // The move has left the path free, so the same instance can save there, and a new one then
        // reads the value back.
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
    // The file starts like an XML list and resize_file fills the rest with zeros, 67,108,865 bytes
    // in all. The reason expected in the log is the size, not the broken content.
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

// With the clock held still, a name made from the date alone would be the same for all three
// files, and a later move could overwrite an earlier one.
TEST(UserDefaults, UnreadableFilesMovedAsideWithinOneSecondAllKeepTheirOwnFile) {
    VirtualTime time;  // holds the date still: every move happens in the same second
    TemporaryHome home;
    const auto path = home.config() / "defaults.plist";
    std::filesystem::create_directories(path.parent_path());
    const std::vector<std::string> contents{"first broken settings", "second broken settings",
                                            "third"};

    SystemLog::Capture log;
    for (const auto& content : contents) {
        // Each round writes the same path again, which the round before left free by moving its
        // file away.
        std::ofstream(path) << content;
        UserDefaults defaults(path);
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), contents.size());
    // The set merges equal paths, so its size shows whether a name was used twice. It is also
    // sorted, as filesIn is, so the two can be compared directly at the end.
    std::set<std::filesystem::path> moved;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const auto& line = lines[i];
        const std::string before = "; moved to ";
        // The new path is the text between "; moved to " and " and starting". It begins at from +
        // before.size(), and the same amount is taken off the end position to get its length.
        const auto from = line.find(before);
        ASSERT_NE(from, std::string::npos) << line;
        const std::filesystem::path aside =
            line.substr(from + before.size(), line.find(" and starting") - from - before.size());
        EXPECT_EQ(contentsOf(aside), contents[i]) << "file " << i + 1 << " moved to " << aside;
        moved.insert(aside);
    }
    EXPECT_EQ(moved.size(), contents.size()) << "every file got a name of its own";
    EXPECT_EQ(filesIn(path.parent_path()),
              std::vector<std::filesystem::path>(moved.begin(), moved.end()));
}

// Something other than a file at the settings path may belong to the user, so it is neither moved
// nor replaced. The instance still works, but from memory only.
TEST(UserDefaults, SettingsPathThatIsNoFileIsLeftAsItIs) {
    struct Case {
        const char* name;
        // Returns nothing because ASSERT_EQ, used for the named pipe, leaves its function with a
        // plain return. A failure there therefore ends only this function, not the test.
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
        // Taken before the instance exists, to compare with what is at the path after all the
        // attempts to write.
        const auto type = std::filesystem::status(path).type();

        SystemLog::Capture log;
        // Held by pointer so that it can be constructed inside EXPECT_NO_THROW and still be used
        // afterwards. A plain blocking open of the named pipe would wait for a writer, and the
        // test would hang here.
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

        EXPECT_FALSE(defaults->set("A", 1)) << name;
        // The second change fails like the first but adds no line to the log, which then holds
        // two: one from loading and one for both writes.
        EXPECT_FALSE(defaults->set("B", 2)) << name;
        EXPECT_EQ(defaults->object("A"), PropertyList(1)) << name << ": kept in memory";
        EXPECT_EQ(defaults->unsavedReason(), reason) << name;
        ASSERT_EQ(log.lines().size(), 2u) << name << ": one line for both writes";
        EXPECT_EQ(log.lines()[1], "[settings] Could not write settings to " + path.string() + ": " + reason +
                                      "; keeping them in memory for this run only")
            << name;
        // Asking again gives the same answer without another line.
        EXPECT_FALSE(defaults->synchronize()) << name;
        EXPECT_EQ(log.lines().size(), 2u) << name;

        EXPECT_EQ(std::filesystem::status(path).type(), type) << name << ": still there";
        EXPECT_EQ(filesIn(path.parent_path()), std::vector<std::filesystem::path>{path})
            << name << ": nothing moved aside, no temporary file";
        // Only a folder can be listed; filesIn would throw on the named pipe.
        if (type == std::filesystem::file_type::directory) {
            std::map<std::string, std::string> inside;
            for (const auto& file : filesIn(path)) {
                inside[file.filename().string()] = contentsOf(file);
            }
            // The name is turned into a string because comparing two character pointers would
            // compare addresses.
            const std::map<std::string, std::string> before =
                std::string(name) == "folder with a file"
                    ? std::map<std::string, std::string>{{"mine.txt", "the user's own file"}}
                    : std::map<std::string, std::string>{};
            EXPECT_EQ(inside, before) << name;
        }
    }
}

// Counted from the first failure, writes are tried at 0 s, at 10 s because of a change, and then
// at 30, 60, 90 and 120 s. The change at 10 s does not put off the retry due at 30 s.
TEST(UserDefaults, AFailedWriteIsWrittenAgainWithEachChangeAndEvery30sUntilOneSucceeds) {
    using std::chrono::milliseconds;
    VirtualTime time;
    TemporaryHome home;
    const auto path = home.config() / "defaults.plist";
    UserDefaults defaults(path);
    ASSERT_TRUE(defaults.set("Earlier", "saved"));
    // An empty deadline means that no timer is waiting in the loop.
    EXPECT_FALSE(time.loop().nextDeadline()) << "no retry while writes succeed";
    int attempts = 0;
    int error = ENOSPC;
    // Installed only after "Earlier" was really saved, so the file has known content that the
    // failed writes must leave alone.
    defaults.failWritesForTesting([&] {
        ++attempts;
        return error;
    });

    SystemLog::Capture log;
    EXPECT_FALSE(defaults.set("A", 1));
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(defaults.object("A"), PropertyList(1)) << "kept in memory";
    EXPECT_EQ(defaults.unsavedReason(), "No space left on device");
    EXPECT_EQ(stored(path, "Earlier"), PropertyList("saved")) << "the file is as it was";
    EXPECT_FALSE(stored(path, "A"));

    advance(time, milliseconds(10'000));
    EXPECT_FALSE(defaults.removeObject("Earlier")) << "a later change writes again at once";
    EXPECT_EQ(attempts, 2);
    // 10,000 and 19,999 ms make 29,999, one short of the retry; the next single millisecond makes
    // it due.
    advance(time, milliseconds(19'999));
    EXPECT_EQ(attempts, 2) << "no retry before 30 s";
    advance(time, milliseconds(1));
    EXPECT_EQ(attempts, 3) << "one retry 30 s after the first failure";
    advance(time, milliseconds(29'999));
    EXPECT_EQ(attempts, 3);
    advance(time, milliseconds(1));
    EXPECT_EQ(attempts, 4) << "and every 30 s while it keeps failing";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[settings] Could not write settings to " + path.string() +
                                                    ": No space left on device; keeping them in memory and "
                                                    "writing them again with the next change, every 30 s and "
                                                    "at quit"})
        << "one line for the whole stretch";

    // Another error during the same stretch replaces the reason but adds no line to the log.
    error = EROFS;
    advance(time, milliseconds(30'000));
    EXPECT_EQ(attempts, 5);
    EXPECT_EQ(defaults.unsavedReason(), "Read-only file system") << "the latest reason";
    EXPECT_EQ(log.lines().size(), 1u);

    error = 0;  // space came back
    advance(time, milliseconds(29'999));
    EXPECT_FALSE(stored(path, "A")) << "nothing written before the retry";
    advance(time, milliseconds(1));
    EXPECT_EQ(attempts, 6);
    // A and the removal of "Earlier" were made while writes failed, and this one write carries
    // both.
    EXPECT_EQ(stored(path, "A"), PropertyList(1)) << "the retry wrote every change";
    EXPECT_FALSE(stored(path, "Earlier"));
    EXPECT_FALSE(defaults.unsavedReason());
    EXPECT_EQ(log.lines().back(), "[settings] Saved settings to " + path.string() + " again");
    EXPECT_FALSE(time.loop().nextDeadline()) << "no retry after a success";
    advance(time, milliseconds(300'000));
    EXPECT_EQ(attempts, 6);

    // A new stretch is said again, and a change that succeeds ends it
    // without waiting for the retry.
    error = EACCES;
    EXPECT_FALSE(defaults.set("B", 2));
    // Three lines by now: the first failure, the message that saving works again, and this new
    // failure.
    EXPECT_EQ(log.lines().size(), 3u);
    EXPECT_TRUE(log.lines().back().starts_with("[settings] Could not write settings to " + path.string() +
                                               ": Permission denied;"))
        << log.lines().back();
    error = 0;
    // Saving C writes B along with it, since B was still waiting in memory.
    EXPECT_TRUE(defaults.set("C", 3));
    EXPECT_FALSE(defaults.unsavedReason());
    EXPECT_EQ(stored(path, "B"), PropertyList(2));
    EXPECT_FALSE(time.loop().nextDeadline()) << "the retry was called off";
    EXPECT_EQ(filesIn(path.parent_path()), std::vector<std::filesystem::path>{path}) << "no temporary file";
}

// The result tells whether the file holds everything now, not whether this call wrote. With
// nothing unsaved it is true and no write is attempted.
TEST(UserDefaults, SynchronizeWritesOnlyWhatIsNotSavedAndSaysWhetherItIsSavedNow) {
    VirtualTime time;
    TemporaryHome home;
    const auto path = home.config() / "defaults.plist";
    UserDefaults defaults(path);
    int attempts = 0;
    int error = 0;
    defaults.failWritesForTesting([&] {
        ++attempts;
        return error;
    });
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(attempts, 0) << "nothing to write";

    error = ENOSPC;
    EXPECT_FALSE(defaults.set("A", 1));
    // Starts after the failed set has logged its line, so an empty log means that synchronize did
    // not report the same stretch again.
    SystemLog::Capture log;
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_EQ(attempts, 2) << "tried once more";
    EXPECT_TRUE(log.lines().empty()) << "still the same stretch";
    EXPECT_EQ(defaults.unsavedReason(), "No space left on device");

    error = 0;
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(stored(path, "A"), PropertyList(1));
    EXPECT_FALSE(defaults.unsavedReason());
}

// removeObject answers for the file, not for memory. As long as an earlier removal is unsaved, the
// answer is false even for a key that was never there.
TEST(UserDefaults, RemovingAKeyThatIsGoneSaysWhetherTheFileLacksItToo) {
    VirtualTime time;
    TemporaryHome home;
    const auto path = home.config() / "defaults.plist";
    UserDefaults defaults(path);
    EXPECT_TRUE(defaults.removeObject("Absent")) << "nothing to write, and the file lacks it";
    ASSERT_TRUE(defaults.set("Earlier", "saved"));
    const auto error = std::make_shared<int>(ENOSPC);
    int attempts = 0;
    defaults.failWritesForTesting([error, &attempts] {
        ++attempts;
        return *error;
    });

    EXPECT_FALSE(defaults.removeObject("Earlier"));
    EXPECT_FALSE(defaults.object("Earlier")) << "gone from memory";
    EXPECT_FALSE(defaults.removeObject("Earlier")) << "the file still holds it";
    EXPECT_FALSE(defaults.removeObject("Absent")) << "nor is anything else removed from the file";
    EXPECT_EQ(stored(path, "Earlier"), PropertyList("saved"));

    *error = 0;
    // "Absent" changes nothing itself, but the unsaved removal of "Earlier" makes this call write,
    // and now the write goes through.
    EXPECT_TRUE(defaults.removeObject("Absent")) << "a write that succeeds removes it from the file";
    EXPECT_FALSE(stored(path, "Earlier"));
    EXPECT_FALSE(defaults.unsavedReason());
    const int written = attempts;
    EXPECT_TRUE(defaults.removeObject("Earlier"));
    EXPECT_EQ(attempts, written) << "nothing to write once the file holds every value";
    // attempts is declared after defaults and therefore goes first at the end of the test. The
    // empty function takes away the hook that refers to it.
    defaults.failWritesForTesting({});
}

TEST(UserDefaults, ARetryDueAfterTheInstanceWentDoesNothing) {
    VirtualTime time;
    TemporaryHome home;
    const auto path = home.config() / "defaults.plist";
    {
        UserDefaults defaults(path);
        defaults.failWritesForTesting([] { return ENOSPC; });
        EXPECT_FALSE(defaults.set("A", 1));
        // Makes sure that a retry really is waiting when the instance goes; without one the rest
        // would prove nothing.
        ASSERT_TRUE(time.loop().nextDeadline());
    }
    // Goes one second past the time the retry was due. If it still ran, it would reach into an
    // instance that no longer exists.
    time.advance(toSeconds(UserDefaults::kRetryInterval) + 1);
    // Every write failed, so the file never came to be, and the end of the instance did not create
    // it either.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// keepAside returns the key under which the value is stored. A different value within the same
// second gets -2, then -3, while a value already kept for that key gets its existing key back.
TEST(UserDefaults, KeepAsideNeverReplacesAKeptValueAndKeepsAValueOnce) {
    VirtualTime time;  // one second for every key
    TemporaryHome home;
    const auto path = home.config() / "defaults.plist";
    UserDefaults defaults(path);
    const auto first = defaults.keepAside("PerAppOutputRules", PropertyList::Data{1, 2, 3});
    EXPECT_TRUE(first.starts_with("PerAppOutputRules.unreadable-")) << first;
    const auto second = defaults.keepAside("PerAppOutputRules", "other");
    EXPECT_EQ(second, first + "-2");
    EXPECT_EQ(defaults.keepAside("PerAppOutputRules", "third"), first + "-3");
    EXPECT_EQ(defaults.keepAside("PerAppOutputRules", PropertyList::Data{1, 2, 3}), first)
        << "already kept";
    // "other" is already kept for PerAppOutputRules, yet it is stored again here because the
    // search is limited to values kept for the same key.
    EXPECT_TRUE(
        defaults.keepAside("PerAppVolumes", "other").starts_with("PerAppVolumes.unreadable-"))
        << "a value kept for another key does not count";

    UserDefaults reread(path);
    EXPECT_EQ(reread.data(first), (PropertyList::Data{1, 2, 3}));
    EXPECT_EQ(reread.string(second), "other");
    // Three values for PerAppOutputRules and one for PerAppVolumes; the repeated data added none.
    EXPECT_EQ(reread.dictionaryRepresentation().size(), 4u);
}

TEST(UserDefaults, StandardInstanceLivesInTheConfigurationFolderAndCanBeReplaced) {
    TemporaryHome home;
    EXPECT_EQ(UserDefaults::standardPath(), home.config() / "Vantrel" / "app.qoval.vantrel.plist");
    auto mine = std::make_shared<UserDefaults>(home.root() / "test.plist");
    // The standard instance is shared by the whole program, so the previous one is remembered and
    // put back at the end. Later tests would otherwise use a file in a home that is gone.
    auto previous = UserDefaults::setStandard(mine);
    // Comparing addresses shows that the very instance handed over is used, not a second one on
    // the same path.
    EXPECT_EQ(&UserDefaults::standard(), mine.get());
    UserDefaults::setStandard(previous);
}
