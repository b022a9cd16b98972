#include <gtest/gtest.h>

#include <fcntl.h>

#include "application/InstanceLock.h"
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
