// Runs with VANTREL_PRIVACY_STORE naming a library that does not exist.
#include <gtest/gtest.h>

#include "VantrelAudio/CapturePermission.h"
#include "tests/support/VirtualTime.h"

TEST(CapturePermissionWithoutStore, StatusIsUnknown) {
    EXPECT_EQ(CapturePermission::status(), CapturePermission::Status::unknown);
}

TEST(CapturePermissionWithoutStore, RequestCompletesOnceOnTheMainQueueWithNoValue) {
    VirtualTime time;
    int calls = 0;
    // Starts with a value so that the last check proves the completion replaced it. EXPECT_FALSE
    // on an optional asks whether it holds a value, so an answer of false would fail here as well.
    std::optional<bool> answer = true;
    bool onMain = false;
    CapturePermission::request([&](std::optional<bool> granted) {
        ++calls;
        answer = granted;
        onMain = RunLoop::main().isCurrentThread();
    });
    EXPECT_EQ(calls, 0);
    time.runUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(answer);
    EXPECT_TRUE(onMain);
}
