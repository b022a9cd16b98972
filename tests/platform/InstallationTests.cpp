/*
 * Checks how Installation::of classifies an executable's path as lying in a folder of its own,
 * under a prefix or installed by the package manager, and which library folder and prefix follow
 * from that. A table of cases builds small folder trees and package file lists inside a temporary
 * home, then compares each resulting layout with the expected one. The database folder is passed
 * in as an argument, so the machine's own package lists play no part. A last test covers a
 * database folder that does not exist.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/foundation/Installation.h"
#include "tests/support/TemporaryHome.h"

namespace fs = std::filesystem;
using Kind = Installation::Layout::Kind;

namespace {

// Turns a kind into words so that a failed comparison prints something readable. The final return
// is reached only by a value outside the enumeration.
const char* name(Kind kind) {
    switch (kind) {
        case Kind::ownFolder: return "a folder of its own";
        case Kind::prefix: return "under a prefix";
        case Kind::packageManager: return "by the package manager";
    }
    return "?";
}

// Replaces the contents of an existing file. The temporary stream closes at the end of the
// statement, so the text is on disk before a layout is asked for.
void touch(const fs::path& file, const std::string& text = "") {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

}  // namespace

// What the folders around the executable say: the build folder (and a
// release folder) hold the libraries beside it, a prefix holds them in
// lib/vantrel, and only the file list of dpkg's "vantrel" package makes the
// package manager its installer.
TEST(Installation, TellsWhereTheProgramWasPutFromTheFoldersAroundIt) {
    TemporaryHome home;
    const auto root = home.root();
    const auto database = root / "dpkg-info";
    fs::create_directories(database);
    struct Case {
        const char* name;
        fs::path executable;
        // Runs just before its own case is checked. What it creates stays for the later cases, so
        // each case keeps to folders of its own.
        std::function<void()> arrange;
        Kind kind;
        fs::path libraryFolder;
    };
    const Case cases[] = {
        {"the build folder", root / "build/default/bin/vantrel", [] {}, Kind::ownFolder, root / "build/default/bin"},
        {"a release folder", root / "Programs/Vantrel/vantrel", [] {}, Kind::ownFolder, root / "Programs/Vantrel"},
        {"a prefix", root / "local/bin/vantrel", [&] { fs::create_directories(root / "local/lib/vantrel"); },
         Kind::prefix, root / "local/lib/vantrel"},
        {"lib/vantrel beside a folder that is no bin", root / "tools/vantrel",
         [&] { fs::create_directories(root / "lib/vantrel"); }, Kind::ownFolder, root / "tools"},
        {"a prefix without lib/vantrel", root / "bare/bin/vantrel", [] {}, Kind::ownFolder, root / "bare/bin"},
        {"listed by the vantrel package", root / "usr/bin/vantrel",
         [&] {
             fs::create_directories(root / "usr/lib/vantrel");
             // The executable is the third entry, after two folders, so the whole list has to be
             // searched.
             touch(database / "vantrel.list", "/.\n" + (root / "usr").string() + "\n" + (root / "usr/bin/vantrel").string() + "\n");
         },
         Kind::packageManager, root / "usr/lib/vantrel"},
        {"listed by the vantrel package of one architecture", root / "arch/bin/vantrel",
         [&] {
             fs::create_directories(root / "arch/lib/vantrel");
             touch(database / "vantrel:amd64.list", (root / "arch/bin/vantrel").string() + "\n");
         },
         Kind::packageManager, root / "arch/lib/vantrel"},
        {"listed through a link to its folder", root / "real/bin/vantrel",
         [&] {
             fs::create_directories(root / "real/lib/vantrel");
             touch(root / "real/bin/vantrel");
             // The list names the executable through "linked" while the case asks about "real".
             // The two strings differ, so only resolving the link shows that they are the same
             // file.
             fs::create_directory_symlink(root / "real", root / "linked");
             touch(database / "vantrel:i386.list", (root / "linked/bin/vantrel").string() + "\n");
         },
         Kind::packageManager, root / "real/lib/vantrel"},
        {"listed by another package only", root / "other/bin/vantrel",
         [&] {
             fs::create_directories(root / "other/lib/vantrel");
             // Both files contain the exact path, so only their names can rule them out: one
             // belongs to a package whose name merely begins with "vantrel", the other is not a
             // .list file.
             touch(database / "vantrel-tools.list", (root / "other/bin/vantrel").string() + "\n");
             touch(database / "vantrel.md5sums", (root / "other/bin/vantrel").string() + "\n");
         },
         Kind::prefix, root / "other/lib/vantrel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto layout = Installation::of(c.executable, database);
        // One side is a std::string so that the texts are compared and not the pointers.
        EXPECT_EQ(name(layout.kind), std::string(name(c.kind)));
        EXPECT_EQ(layout.libraryFolder, c.libraryFolder);
        EXPECT_EQ(layout.installed(), c.kind != Kind::ownFolder);
        // The prefix is two levels above the executable, so root/local/bin/vantrel gives
        // root/local. It stays empty for a folder of its own, even for root/bare/bin/vantrel,
        // which does lie in a bin.
        EXPECT_EQ(layout.prefix, c.kind == Kind::ownFolder ? fs::path() : c.executable.parent_path().parent_path());
    }
}

TEST(Installation, WithoutAPackageDatabaseAPrefixIsTheInstaller) {
    TemporaryHome home;
    fs::create_directories(home.root() / "usr/lib/vantrel");
    // The folder "no-dpkg" is never created, so a missing database must count as listing nothing
    // instead of raising an error. The same tree with a matching list is the package manager's in
    // the table above.
    const auto layout = Installation::of(home.root() / "usr/bin/vantrel", home.root() / "no-dpkg");
    EXPECT_EQ(name(layout.kind), std::string(name(Kind::prefix)));
}
