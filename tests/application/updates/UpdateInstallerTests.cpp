// Unpacking a release beside the program and swapping it in, on real
// folders in a temporary home.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>

#include "application/updates/ArchiveUnpacker.h"
#include "application/updates/UpdateError.h"
#include "application/updates/UpdateInstaller.h"
#include "tests/application/updates/UpdateTestSupport.h"

namespace fs = std::filesystem;
using namespace updates_test;
using Type = Entry::Type;

namespace {

class Installer : public ::testing::Test {
protected:
    Installer() {
        fs::create_directories(install);
        std::ofstream(install / "vantrel") << "old program";
        std::ofstream(install / UpdateInstaller::kReleaseFile) << "10\n";
        fs::permissions(install / "vantrel", fs::perms::owner_all);
        // Something an escaping entry would reach: beside the program, and
        // its neighbour's files.
        fs::create_directories(home.root() / "programs" / "neighbour");
        std::ofstream(home.root() / "programs" / "neighbour" / "file") << "neighbour";
        before = snapshot(home.root());
    }

    /// What is in the programs folder besides the program and its neighbour.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home.root() / "programs")) {
            const auto name = entry.path().filename().string();
            if (name != "Vantrel" && name != "neighbour") names.push_back(name);
        }
        return names;
    }

    TemporaryHome home;
    fs::path install = home.root() / "programs" / "Vantrel";
    std::map<std::string, std::string> before;
};

const Entry kExecutable{Type::file, "vantrel", "new program", 0755};
const Entry kReleaseMark{Type::file, "vantrel-release", " 20 \n", 0644};

}  // namespace

TEST_F(Installer, UnpacksBesideTheProgramAndSwapsItInWhole) {
    const auto bytes = archive({
        {Type::folder, "./", "", 0755},
        kExecutable,
        kReleaseMark,
        {Type::folder, "lib", "", 0755},
        {Type::file, "./lib/libvantrel.so.1", "library", 0644},
        {Type::symlink, "lib/libvantrel.so", "libvantrel.so.1"},
        {Type::symlink, "lib/up", "../vantrel"},
        {Type::hardlink, "vantrel-again", "vantrel"},
    });
    const auto staging = UpdateInstaller::stage(bytes, install, "vantrel", "20");
    EXPECT_EQ(staging.parent_path(), install.parent_path());
    EXPECT_EQ(snapshot(install), (std::map<std::string, std::string>{{"vantrel", "file:old program"},
                                                                      {"vantrel-release", "file:10\n"}}))
        << "staging leaves the program alone";

    UpdateInstaller::swap(staging, install);
    EXPECT_EQ(snapshot(install), (std::map<std::string, std::string>{
                                     {"vantrel", "file:new program"},
                                     {"lib", "folder"},
                                     {"lib/libvantrel.so.1", "file:library"},
                                     {"lib/libvantrel.so", "link:libvantrel.so.1"},
                                     {"lib/up", "link:../vantrel"},
                                     {"vantrel-again", "file:new program"},
                                     {"vantrel-release", "file: 20 \n"},
                                 }));
    EXPECT_NE(fs::status(install / "vantrel").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(leftovers().empty()) << "the old program is removed after the swap";
}

TEST_F(Installer, EntriesThatWouldLeaveTheFolderAreRefusedAndNothingStays) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string says;
    };
    const Case cases[] = {
        {"absolute path", {kExecutable, {Type::file, (home.root() / "evil").string(), "x"}}, "is an absolute path"},
        {"parent folder", {kExecutable, {Type::file, "../neighbour/file", "x"}}, "climbs out"},
        {"parent folder inside", {kExecutable, {Type::file, "lib/../../evil", "x"}}, "climbs out"},
        {"link to an absolute path", {kExecutable, {Type::symlink, "etc", "/etc"}}, "points to the absolute path \"/etc\""},
        {"link to the parent", {kExecutable, {Type::symlink, "up", "../neighbour"}}, "points outside the folder"},
        {"link climbing from a subfolder", {kExecutable, {Type::symlink, "a/b", "../../x"}}, "points outside the folder"},
        {"write through an outside link", {kExecutable, {Type::symlink, "up", ".."}, {Type::file, "up/evil", "x"}},
         "points outside the folder"},
        {"chain of links", {kExecutable, {Type::symlink, "here", "."}, {Type::symlink, "out", "here/.."}},
         "\"out\" leads outside the folder"},
        {"write through a chain", {kExecutable, {Type::symlink, "here", "."}, {Type::symlink, "out", "here/.."},
                                   {Type::file, "out/neighbour/file", "overwritten"}},
         "cannot be unpacked"},
        {"hard link through a chain", {kExecutable, {Type::symlink, "here", "."}, {Type::symlink, "out", "here/.."},
                                       {Type::hardlink, "h", "out/neighbour/file"}},
         "the hard link \"h\" leads outside the folder"},
        {"hard link climbing out", {kExecutable, {Type::hardlink, "h", "../neighbour/file"}}, "climbs out"},
        {"hard link to an absolute path", {kExecutable, {Type::hardlink, "h", (home.root() / "programs/neighbour/file").string()}},
         "is an absolute link target"},
        {"hard link to a link that moves out",
         {kExecutable, {Type::folder, "sub", "", 0755}, {Type::symlink, "sub/up", "../vantrel"}, {Type::hardlink, "up", "sub/up"}},
         "\"up\" leads outside the folder"},
        {"a named pipe", {kExecutable, {Type::fifo, "pipe", ""}}, "is not a file, a folder or a link"},
        {"no executable", {{Type::file, "README", "x"}}, "has no executable \"vantrel\" at its top"},
        {"executable not executable", {{Type::file, "vantrel", "x", 0644}}, "has no executable"},
        {"executable in a subfolder", {{Type::file, "Vantrel/vantrel", "x", 0755}}, "has no executable"},
        // The release file vouches for the version the feed offers.
        {"no release file", {kExecutable}, "its vantrel-release file declares \"\", but the feed offers version \"20\""},
        {"an older release", {kExecutable, {Type::file, "vantrel-release", "15\n"}},
         "its vantrel-release file declares \"15\", but the feed offers version \"20\""},
        {"a release file that is a folder", {kExecutable, {Type::folder, "vantrel-release", "", 0755}}, "declares \"\""},
    };
    for (const auto& c : cases) {
        try {
            const auto staging = UpdateInstaller::stage(archive(c.entries), install, "vantrel", "20");
            UpdateInstaller::discard(staging);
            ADD_FAILURE() << c.name << ": taken";
        } catch (const UpdateError& error) {
            EXPECT_EQ(error.code(), UpdateError::Code::archiveRefused) << c.name << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << c.name << ": " << error.what();
        }
        EXPECT_EQ(snapshot(home.root()), before) << c.name << ": something changed outside the staging folder";
        EXPECT_TRUE(leftovers().empty()) << c.name << ": the staging folder stays";
    }
}

TEST_F(Installer, WhatIsNotATarGzArchiveIsRefused) {
    const std::string damaged = [] {
        auto bytes = release("new");
        bytes.resize(bytes.size() / 2);
        return bytes;
    }();
    for (const auto& bytes : {std::string("not an archive"), std::string(), damaged}) {
        EXPECT_THROW(
            {
                try {
                    UpdateInstaller::stage(bytes, install, "vantrel", "20");
                } catch (const UpdateError& error) {
                    EXPECT_EQ(error.code(), UpdateError::Code::archiveRefused) << error.what();
                    throw;
                }
            },
            UpdateError);
        EXPECT_EQ(snapshot(home.root()), before);
    }
}

// A program run from a folder it shares with other files (downloads, a
// build folder) is never replaced: the swap would take the other files too.
TEST_F(Installer, OnlyAReleaseFolderOfItsOwnIsReplaced) {
    fs::remove(install / UpdateInstaller::kReleaseFile);
    before = snapshot(home.root());
    try {
        UpdateInstaller::stage(release("new"), install, "vantrel", "20");
        ADD_FAILURE() << "staged";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.code(), UpdateError::Code::installFailed);
        EXPECT_EQ(std::string(error.what()), "The update could not be installed: the program's folder " +
                                                 install.string() +
                                                 " is not a release folder of its own (it has no vantrel-release "
                                                 "file), so it is not replaced; install the update by hand");
    }
    EXPECT_EQ(snapshot(home.root()), before);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Installer, AProgramFolderThatIsNotThereIsAnInstallError) {
    try {
        UpdateInstaller::stage(release("new"), home.root() / "missing", "vantrel", "20");
        ADD_FAILURE() << "staged";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.code(), UpdateError::Code::installFailed) << error.what();
    }
    const auto staging = UpdateInstaller::stage(release("new"), install, "vantrel", "20");
    fs::remove_all(install);
    EXPECT_THROW(UpdateInstaller::swap(staging, install), UpdateError) << "nothing to exchange with";
    UpdateInstaller::discard(staging);
}

// What an archive unpacks to is counted as the files' full lengths: a sparse
// entry of a few bytes may stand for a file of any length.
TEST_F(Installer, ARelease256MiBUnpackedAtMostCountingSparseFilesInFull) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    ASSERT_EQ(UpdateInstaller::kMaxReleaseBytes, 256 * kMiB);
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        bool taken;
    };
    const auto sparse = [](const char* path, std::uint64_t length) {
        return Entry{Type::file, path, "data", 0644, length};
    };
    // The executable and the release file take a block of 4 KiB each.
    const Case cases[] = {
        {"exactly the limit", {kExecutable, kReleaseMark, sparse("big", 256 * kMiB - 8 * 1024)}, true},
        {"one byte more", {kExecutable, kReleaseMark, sparse("big", 256 * kMiB - 8 * 1024 + 1)}, false},
        {"a sparse file of a tebibyte", {kExecutable, kReleaseMark, sparse("huge", kMiB * kMiB)}, false},
        {"two files that are too much together",
         {kExecutable, kReleaseMark, sparse("a", 128 * kMiB), sparse("b", 128 * kMiB)}, false},
    };
    for (const auto& c : cases) {
        try {
            const auto staging = UpdateInstaller::stage(archive(c.entries), install, "vantrel", "20");
            EXPECT_TRUE(c.taken) << c.name << ": taken";
            std::uint64_t total = 0;
            for (const auto& entry : fs::recursive_directory_iterator(staging)) {
                if (entry.is_regular_file()) total += entry.file_size();
            }
            EXPECT_EQ(total, 256 * kMiB - 8 * 1024 + 11 + 5) << c.name;
            UpdateInstaller::discard(staging);
        } catch (const UpdateError& error) {
            EXPECT_FALSE(c.taken) << c.name << ": " << error.what();
            EXPECT_EQ(error.code(), UpdateError::Code::archiveRefused) << c.name;
            EXPECT_NE(std::string(error.what()).find("it unpacks to more than 256 MiB"), std::string::npos)
                << c.name << ": " << error.what();
        }
        EXPECT_TRUE(leftovers().empty()) << c.name;
    }
}

TEST_F(Installer, AnEntryBeyondTheLimitIsRefusedBeforeItIsWritten) {
    const auto folder = home.root() / "unpacked";
    fs::create_directory(folder);
    const auto bytes = archive({{Type::file, "first", "data", 0644, 6 << 10}, {Type::file, "second", "data", 0644, 6 << 10}});
    EXPECT_THROW(ArchiveUnpacker::unpack(bytes, folder, {.maxBytes = 10 << 10, .maxEntries = 10}), UpdateError);
    EXPECT_TRUE(fs::exists(folder / "first"));
    EXPECT_FALSE(fs::exists(folder / "second")) << "its header alone said it was too much";
}

// An archive may leave folders that nobody may enter or change; its staging
// folder still goes, and so does an old program holding such a folder
// after the swap. Held to permissions as a user is, also when run as root.
TEST_F(Installer, StagingFoldersGoEvenWhereAFolderIsLocked) {
    const AsAnOrdinaryUser user;
    struct Case {
        const char* name;
        unsigned mode;
        bool staged;  // a folder its owner cannot read and enter is refused
    };
    for (const auto& c : {Case{"no permission at all", 0, false}, Case{"not searchable", 0600, false},
                          Case{"read-only", 0555, true}}) {
        const auto bytes = archive({kExecutable, kReleaseMark, {Type::folder, "locked", "", c.mode},
                                    {Type::file, "locked/inner", "x"}, {Type::folder, "locked/deeper", "", c.mode},
                                    {Type::file, "locked/deeper/file", "x"}});
        try {
            const auto staging = UpdateInstaller::stage(bytes, install, "vantrel", "20");
            EXPECT_TRUE(c.staged) << c.name;
            EXPECT_EQ(fs::status(staging / "locked").permissions(), static_cast<fs::perms>(c.mode))
                << c.name << ": the archive's mode is on disk";
            UpdateInstaller::discard(staging);
        } catch (const UpdateError& error) {
            EXPECT_FALSE(c.staged) << c.name << ": " << error.what();
        }
        EXPECT_TRUE(leftovers().empty()) << c.name;
    }

    fs::create_directories(install / "locked" / "deeper");
    std::ofstream(install / "locked" / "deeper" / "file") << "x";
    fs::permissions(install / "locked" / "deeper", fs::perms::none);
    fs::permissions(install / "locked", fs::perms::none);
    UpdateInstaller::swap(UpdateInstaller::stage(archive({kExecutable, kReleaseMark}), install, "vantrel", "20"), install);
    EXPECT_TRUE(leftovers().empty()) << "the old program goes";
}

TEST_F(Installer, AFolderThatCannotBeRemovedIsSaidInOneLine) {
    if (geteuid() != 0) GTEST_SKIP() << "a folder of another user's, which the cleanup may not change, takes root to make";
    const auto staging = home.root() / "programs" / ".Vantrel.update-left";
    fs::create_directories(staging / "theirs");
    std::ofstream(staging / "theirs" / "file") << "x";
    std::ofstream(staging / "mine") << "x";
    ASSERT_EQ(chown((staging / "theirs").c_str(), 65534, 65534), 0);
    fs::permissions(staging / "theirs", fs::perms::none);
    {
        const AsAnOrdinaryUser user;
        SystemLog::Capture log;
        UpdateInstaller::discard(staging);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[updates] Could not remove the folder " + staging.string() +
                                                        " left by an update: theirs: Permission denied"});
    }
    EXPECT_FALSE(fs::exists(staging / "mine")) << "what can go, goes";
}

// A program folder the person may not write is theirs to keep as it is: a
// read-only one, or one that belongs to another user, is not replaced even
// where the folder around it could be written.
TEST_F(Installer, AProgramFolderThePersonMayNotWriteIsNotReplaced) {
    const passwd* nobody = getpwuid(65534);
    const std::string other = nobody ? nobody->pw_name : "uid 65534";
    struct Case {
        const char* name;
        std::function<bool()> change;  // false: this run cannot make the case
        std::string says;
    };
    const Case cases[] = {
        {"read-only",
         [&] {
             fs::permissions(install, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
             return true;
         },
         "the program's folder " + install.string() + " is read-only, so it is not replaced"},
        {"another user's",
         [&] { return geteuid() == 0 && chown(install.c_str(), 65534, 65534) == 0; },
         "the program's folder " + install.string() + " belongs to another user (" + other +
             "), so it is not replaced; the update can be installed as that user"},
        // Replacing it takes a new folder beside it and a rename there.
        {"in a read-only folder",
         [&] {
             fs::permissions(install.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
             return true;
         },
         "the folder around the program's folder, " + install.parent_path().string() +
             ", cannot be written (Permission denied), so the program is not replaced"},
    };
    for (const auto& c : cases) {
        if (!c.change()) {
            std::cout << c.name << ": skipped, making a folder of another user's takes root\n";
            continue;
        }
        before = snapshot(home.root());
        try {
            const AsAnOrdinaryUser user;
            UpdateInstaller::stage(release("new"), install, "vantrel", "20");
            ADD_FAILURE() << c.name << ": staged";
        } catch (const UpdateError& error) {
            EXPECT_EQ(error.code(), UpdateError::Code::installFailed) << c.name;
            EXPECT_EQ(std::string(error.what()), "The update could not be installed: " + c.says) << c.name;
        }
        EXPECT_EQ(snapshot(home.root()), before) << c.name;
        EXPECT_TRUE(leftovers().empty()) << c.name;
        fs::permissions(install, static_cast<fs::perms>(0755));
        fs::permissions(install.parent_path(), static_cast<fs::perms>(0755));
        if (geteuid() == 0) chown(install.c_str(), 0, 0);
    }
}

// A link in a folder its owner may read but not enter cannot be followed
// while the links are checked, nor can it be seen to be a link: such a
// folder is refused as it comes, and a link that cannot be looked at is
// refused, never taken for something else. Held to permissions as a user is.
TEST_F(Installer, ALinkInAFolderItsOwnerCannotEnterIsRefused) {
    const AsAnOrdinaryUser user;
    // "d/a" leads to "d" itself, so "d/b" leads above the folder.
    const std::vector<Entry> escaping = {kExecutable, kReleaseMark, {Type::folder, "d", "", 0644},
                                         {Type::symlink, "d/a", "."}, {Type::symlink, "d/b", "a/../.."}};
    for (const unsigned mode : {0644u, 0444u, 0300u, 0100u}) {
        auto entries = escaping;
        entries[2].mode = mode;
        try {
            const auto staging = UpdateInstaller::stage(archive(entries), install, "vantrel", "20");
            UpdateInstaller::discard(staging);
            ADD_FAILURE() << std::oct << mode << ": staged";
        } catch (const UpdateError& error) {
            EXPECT_EQ(error.code(), UpdateError::Code::archiveRefused) << error.what();
            char octal[8];
            std::snprintf(octal, sizeof octal, "%04o", mode);
            EXPECT_NE(std::string(error.what()).find("the folder \"d\" has the mode " + std::string(octal) +
                                                     ", which does not let its owner read and enter it"),
                      std::string::npos)
                << error.what();
        }
        EXPECT_EQ(snapshot(home.root()), before);
        EXPECT_TRUE(leftovers().empty()) << std::oct << mode;
    }

    // A link whose way cannot be looked at for another reason than that
    // nothing is there (a name longer than any file system takes) is
    // refused, not taken for a file.
    try {
        const auto staging = UpdateInstaller::stage(
            archive({kExecutable, kReleaseMark, {Type::symlink, "long", std::string(300, 'x')}}), install, "vantrel", "20");
        UpdateInstaller::discard(staging);
        ADD_FAILURE() << "staged";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.code(), UpdateError::Code::archiveRefused) << error.what();
        EXPECT_NE(std::string(error.what()).find("the link \"long\" cannot be followed: \"" + std::string(150, 'x')),
                  std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("cannot be looked at (File name too long)"), std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(leftovers().empty());
}

// A release is a few folders deep; an archive nested deeper than any of its
// folders would be, or naming a path longer than any it holds, is refused
// at that entry, before the folders it nests would need a descriptor each.
TEST_F(Installer, AnArchiveNestedTooDeepIsRefusedAndNothingStays) {
    const auto nested = [](std::size_t depth, bool withFolders) {
        std::vector<Entry> entries{kExecutable, kReleaseMark};
        std::string path;
        for (std::size_t level = 1; level < depth; ++level) {
            path += "a/";
            if (withFolders) entries.push_back({Type::folder, path, "", 0755});
        }
        entries.push_back({Type::file, path + "file", "x"});
        return entries;
    };
    const std::string longName(250, 'n');
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::optional<std::string> says;  // none: taken
    };
    const Case cases[] = {
        {"64 deep", nested(64, true), std::nullopt},
        {"65 deep", nested(65, false), "is more than 64 folders deep"},
        {"1100 nested folders", nested(1100, true), "is more than 64 folders deep"},
        {"a path of more than 1 KiB",
         {kExecutable, kReleaseMark, {Type::file, longName + "/" + longName + "/" + longName + "/" + longName + "/" + longName, "x"}},
         "is longer than 1024 bytes"},
        {"a hard link to a path too deep",
         {kExecutable, kReleaseMark, {Type::hardlink, "h", nested(65, false).back().path}},
         "is more than 64 folders deep"},
    };
    for (const auto& c : cases) {
        try {
            const auto staging = UpdateInstaller::stage(archive(c.entries), install, "vantrel", "20");
            EXPECT_FALSE(c.says) << c.name << ": staged";
            UpdateInstaller::discard(staging);
        } catch (const UpdateError& error) {
            ASSERT_TRUE(c.says) << c.name << ": " << error.what();
            EXPECT_EQ(error.code(), UpdateError::Code::archiveRefused) << c.name;
            EXPECT_NE(std::string(error.what()).find(*c.says), std::string::npos) << c.name << ": " << error.what();
        }
        EXPECT_EQ(snapshot(home.root()), before) << c.name;
        EXPECT_TRUE(leftovers().empty()) << c.name;
    }
}

// The removal holds a few descriptors however deep the folders go (an old
// program may be deeper than any archive is let be), locked ones included.
TEST_F(Installer, RemovingDeepFoldersTakesAFewDescriptorsOnly) {
    const auto staging = home.root() / "programs" / ".Vantrel.update-deep";
    fs::create_directory(staging);
    // Made a level at a time: the whole path is longer than a path may be.
    int folder = open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (int level = 0; level < 2100; ++level) {
        if (level % 100 == 0) close(openat(folder, "file", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        if (level == 2000) {
            // A locked folder with a file in it.
            ASSERT_EQ(mkdirat(folder, "locked", 0755), 0);
            const int locked = openat(folder, "locked", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(openat(locked, "file", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            fchmod(locked, 0);
            close(locked);
        }
        ASSERT_EQ(mkdirat(folder, "a", 0755), 0) << level;
        const int inner = openat(folder, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(inner, 0) << level;
        close(folder);
        folder = inner;
    }
    close(folder);
    fs::permissions(staging / "a", fs::perms::owner_read | fs::perms::owner_exec);

    const auto open = static_cast<rlim_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit few = saved;
    few.rlim_cur = open + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    SystemLog::Capture log;
    {
        const AsAnOrdinaryUser user;
        UpdateInstaller::discard(staging);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().substr(0, 300);
    EXPECT_FALSE(fs::exists(staging));
}

// A folder the removal found may be a link by the time its permissions are
// given back (another program of the person's at work in the staging
// folder): the mode of what the link leads to stays as it is, and the link
// goes as a link.
TEST_F(Installer, AFolderThatBecomesALinkIsNotFollowedWhenItIsUnlocked) {
    const AsAnOrdinaryUser user;
    const auto outside = home.root() / "programs" / "neighbour";
    fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_exec);
    const auto staging = home.root() / "programs" / ".Vantrel.update-race";
    fs::create_directories(staging / "locked");
    fs::permissions(staging / "locked", fs::perms::none);
    SystemLog::Capture log;
    UpdateInstaller::discardForTesting(staging, [&](const std::string& below) {
        ASSERT_EQ(below, "locked");
        fs::remove(staging / below);
        fs::create_directory_symlink(outside, staging / below);
    });
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read | fs::perms::owner_exec)
        << "the mode went through the link";
    fs::permissions(outside, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging))) << "the staging folder goes, the link with it";
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    EXPECT_EQ(snapshot(home.root()), before);
}

// A program that quits stops unpacking: nothing more is written, and the
// staging folder goes.
TEST_F(Installer, ACancelledStagingStopsAndLeavesNothing) {
    const std::atomic<bool> cancelled{true};
    try {
        UpdateInstaller::stage(release("new"), install, "vantrel", "20", &cancelled);
        ADD_FAILURE() << "staged";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.code(), UpdateError::Code::cancelled) << error.what();
    }
    EXPECT_TRUE(leftovers().empty());

    const auto folder = home.root() / "unpacked";
    fs::create_directory(folder);
    EXPECT_THROW(ArchiveUnpacker::unpack(release("new"), folder, {}, &cancelled), UpdateError);
    EXPECT_TRUE(fs::is_empty(folder)) << "not one entry is written";
}

// Where the file system cannot exchange two folders, the old program moves
// aside and the new one in; when that fails the old one goes back, and
// when even that fails, the error says where the old program is now.
TEST_F(Installer, ASwapWithoutAnExchangeFailsSayingWhereTheProgramIs) {
    const auto failWith = [](int error) {
        errno = error;
        return -1;
    };
    struct Case {
        const char* name;
        int moveIn;    // errno of the new program's move into place, 0: it moves
        int moveBack;  // errno of the old one's move back
        std::optional<std::string> says;
    };
    const Case cases[] = {
        {"the new program moves in", 0, 0, std::nullopt},
        {"it cannot, and the old one goes back", EXDEV, 0,
         "the new program cannot take the place of " + install.string() + " (Invalid cross-device link)"},
        {"nor can the old one go back", EXDEV, EIO, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto staging = UpdateInstaller::stage(archive({kExecutable, kReleaseMark}), install, "vantrel", "20");
        const fs::path aside = staging.string() + ".old";
        const auto old = snapshot(install);
        UpdateInstaller::RenamesForTesting renames{
            [&](const char*, const char*) { return failWith(EINVAL); },
            [&](const char* from, const char* to) {
                if (from == staging && c.moveIn) return failWith(c.moveIn);
                if (from == aside && c.moveBack) return failWith(c.moveBack);
                return ::rename(from, to);
            }};
        try {
            UpdateInstaller::swapForTesting(staging, install, renames);
            EXPECT_FALSE(c.says) << "swapped";
            EXPECT_EQ(snapshot(install)["vantrel"], "file:new program");
            EXPECT_TRUE(leftovers().empty());
        } catch (const UpdateError& error) {
            ASSERT_TRUE(c.says) << error.what();
            EXPECT_EQ(error.code(), UpdateError::Code::installFailed);
            if (c.moveBack == 0) {
                EXPECT_EQ(std::string(error.what()), "The update could not be installed: " + *c.says);
                EXPECT_EQ(snapshot(install), old) << "the old program is back";
                EXPECT_TRUE(leftovers().empty());
            } else {
                EXPECT_EQ(std::string(error.what()),
                          "The update could not be installed: the new program cannot take the place of " +
                              install.string() + " (Invalid cross-device link), and the old program cannot be put back "
                              "(Input/output error): it is at " + aside.string());
                EXPECT_EQ(snapshot(aside), old) << "the old program is kept where it is";
                EXPECT_FALSE(fs::exists(staging));
                fs::rename(aside, install);
            }
        }
    }
}

// What an entry takes on disk is at least a block: a folder, a link or an
// empty file too, and a file's last block in full. Without that, many
// small entries would take far more room than the limit says.
TEST_F(Installer, EachEntryCountsAtLeastABlockOfFourKiB) {
    const auto many = [](int count, Type type) {
        std::vector<Entry> entries;
        for (int i = 0; i < count; ++i) {
            const auto name = "e" + std::to_string(i);
            entries.push_back(type == Type::symlink ? Entry{type, name, "elsewhere"} : Entry{type, name, "", 0755});
        }
        return entries;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        bool taken;
    };
    const Case cases[] = {
        {"ten folders", many(10, Type::folder), true},
        {"eleven folders", many(11, Type::folder), false},
        {"eleven links", many(11, Type::symlink), false},
        {"eleven empty files", many(11, Type::file), false},
        {"eight folders and a file of two blocks", [&] {
             auto entries = many(8, Type::folder);
             entries.push_back({Type::file, "f", std::string(4097, 'x')});
             return entries;
         }(), true},
        // 36 KiB and two bytes, were each file's last block not counted whole.
        {"seven folders and two files a byte longer than a block",
         [&] {
             auto entries = many(7, Type::folder);
             entries.push_back({Type::file, "f", std::string(4097, 'x')});
             entries.push_back({Type::file, "g", std::string(4097, 'x')});
             return entries;
         }(),
         false},
    };
    for (const auto& c : cases) {
        const auto folder = home.root() / "unpacked";
        fs::create_directory(folder);
        try {
            ArchiveUnpacker::unpack(archive(c.entries), folder, {.maxBytes = 40 << 10, .maxEntries = 100});
            EXPECT_TRUE(c.taken) << c.name << ": taken";
        } catch (const UpdateError& error) {
            EXPECT_FALSE(c.taken) << c.name << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find("it unpacks to more than 40 KiB"), std::string::npos)
                << c.name << ": " << error.what();
        }
        UpdateInstaller::discard(folder);
    }
}
