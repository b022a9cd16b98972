#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <system_error>
#include <utility>

#include "application/launch/InstanceLock.h"
#include "tests/support/TemporaryHome.h"

// The descriptor is process-wide and never closed, so the in-process cases
// live in one test; contention between processes is covered by the launch
// tests, which run the program itself.
TEST(InstanceLock, CreatesTheFolderLocksOnceAndKeepsTheLock) {
    TemporaryHome home;
    EXPECT_TRUE(InstanceLock::acquire("menu", home.root() / "unused"));
    EXPECT_FALSE(std::filesystem::exists(home.root() / "unused")) << "other roles touch nothing";
    EXPECT_EQ(InstanceLock::descriptor, -1);

    const auto folder = home.root() / "a" / "b" / "Vantrel";
    ASSERT_TRUE(InstanceLock::acquire(std::nullopt, folder));
    const int held = InstanceLock::descriptor;
    EXPECT_GE(held, 0);
    const auto lockFile = folder / "instance.lock";
    EXPECT_EQ(std::filesystem::status(lockFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_NE(fcntl(held, F_GETFD) & FD_CLOEXEC, 0) << "children must not inherit the lock";

    std::filesystem::remove_all(home.root() / "a");
    for (const char* role : {"multi", "cleanup"}) {
        EXPECT_TRUE(InstanceLock::acquire(role, folder)) << role;
    }
    EXPECT_TRUE(InstanceLock::acquire(std::nullopt, folder));
    EXPECT_EQ(InstanceLock::descriptor, held);
    EXPECT_FALSE(std::filesystem::exists(folder)) << "a held lock opens nothing again";
}

// The description that follows "Could not lock the system output: " names
// what could not be made or opened.
TEST(InstanceLock, ALockThatCannotBeSetUpNamesItsPath) {
    TemporaryHome home;
    // A lock held already would answer before the file system is touched.
    const int held = std::exchange(InstanceLock::descriptor, -1);
    std::ofstream(home.root() / "a-file") << "x";
    std::filesystem::create_directories(home.root() / "locked" / "instance.lock");
    struct Case {
        const char* name;
        std::filesystem::path folder;
        std::string description;
    };
    const Case cases[] = {
        {"a folder inside a file", home.root() / "a-file" / "Vantrel",
         "cannot create the folder " + (home.root() / "a-file" / "Vantrel").string() + ": Not a directory"},
        {"a lock file that is a folder", home.root() / "locked",
         "cannot open " + (home.root() / "locked" / "instance.lock").string() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        try {
            InstanceLock::acquire(std::nullopt, c.folder);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::string(e.what()), c.description) << c.name;
        }
        EXPECT_EQ(InstanceLock::descriptor, -1) << c.name;
    }
    InstanceLock::descriptor = held;
}
