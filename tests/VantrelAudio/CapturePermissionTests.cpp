#include <gtest/gtest.h>

#include "VantrelAudio/CapturePermission.h"
#include "platform/foundation/Workspace.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/VirtualTime.h"

using CapturePermission::Status;

TEST(CapturePermission, RawValuesAreExact) {
    for (auto status : {Status::authorized, Status::denied, Status::unknown}) {
        EXPECT_EQ(CapturePermission::fromRawValue(CapturePermission::rawValue(status)), status);
    }
    EXPECT_EQ(CapturePermission::rawValue(Status::denied), "denied");
    EXPECT_FALSE(CapturePermission::fromRawValue("Authorized"));
    EXPECT_FALSE(CapturePermission::fromRawValue(""));
    EXPECT_EQ(CapturePermission::position(Status::unknown), 2);
}

TEST(CapturePermission, StatusMapsThePreflightAnswer) {
    struct Case {
        const char* state;
        std::optional<int> preflight;
        Status expected;
    };
    const std::vector<Case> cases{
        {"granted", {}, Status::authorized},
        {"denied", {}, Status::denied},
        {"undetermined", {}, Status::unknown},
        {"granted", 2, Status::unknown},
        {"granted", -1, Status::unknown},
        {"undetermined", 1, Status::denied},
    };
    for (const auto& c : cases) {
        TemporaryHome home;
        sim::privacy::State state;
        state.audioCapture = c.state;
        state.preflightResult = c.preflight;
        ASSERT_TRUE(sim::privacy::write(state));
        EXPECT_EQ(CapturePermission::status(), c.expected)
            << c.state << " / " << c.preflight.value_or(99);
    }
}

TEST(CapturePermission, RequestAnswersOnceLaterOnTheMainQueue) {
    for (bool grant : {true, false}) {
        TemporaryHome home;
        VirtualTime time;
        sim::privacy::State state;
        state.grantOnRequest = grant;
        ASSERT_TRUE(sim::privacy::write(state));

        std::vector<std::optional<bool>> answers;
        bool onMain = false;
        CapturePermission::request([&](std::optional<bool> granted) {
            answers.push_back(granted);
            onMain = RunLoop::main().isCurrentThread();
        });
        EXPECT_TRUE(answers.empty()) << "the completion never runs inside request()";
        time.runUntilIdle();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], grant);
        EXPECT_TRUE(onMain);
        EXPECT_EQ(CapturePermission::status(), grant ? Status::authorized : Status::denied);
    }
}

TEST(CapturePermission, OpenSystemSettingsOpensThePrivacyPane) {
    const auto before = Workspace::shared().openedURLs().size();
    CapturePermission::openSystemSettings();
    const auto opened = Workspace::shared().openedURLs();
    ASSERT_EQ(opened.size(), before + 1);
    EXPECT_EQ(opened.back(), "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
}
