/*
 * Checks the version line written at launch, including its fallbacks, and the folder chosen for
 * the instance lock.
 */
#include <gtest/gtest.h>

#include "application/AppInfo.h"
#include "application/Launch.h"
#include "platform/foundation/Bundle.h"
#include "tests/support/TemporaryHome.h"

TEST(Launch, VersionLineFallsBackForMissingMetadata) {
    struct Case {
        const char* name;
        PropertyList::Dictionary info;
        const char* line;
    };
    // In the last case both keys exist but hold a number and a boolean; these fall back to dev and
    // 0 instead of being converted to text.
    const std::vector<Case> cases{
        {"both keys", {{"CFBundleShortVersionString", "1.4.2"}, {"CFBundleVersion", "87"}},
         "[launch] Vantrel 1.4.2 (87)"},
        {"no keys", {}, "[launch] Vantrel dev (0)"},
        {"not texts", {{"CFBundleShortVersionString", 2}, {"CFBundleVersion", true}},
         "[launch] Vantrel dev (0)"},
    };
    for (const auto& c : cases) {
        auto previous = Bundle::setMain(std::make_shared<Bundle>(c.info, "/usr/bin/vantrel"));
        EXPECT_EQ(Launch::versionLine(), c.line) << c.name;
        // The main bundle is process-wide, so it is put back after each case.
        Bundle::setMain(previous);
    }
}

TEST(Launch, LockFolderIsVantrelInApplicationSupport) {
    TemporaryHome home;
    EXPECT_EQ(Launch::lockDirectory(), (home.data() / "Vantrel").string());
}
