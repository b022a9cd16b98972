// Runs with VANTREL_PRIVACY_STORE naming a library that does not exist: a
// request for the permission then gets no answer.
#include "tests/application/menubar/MenuBarFixture.h"

namespace {

TEST_F(MenuBar, ARequestWithoutAnAnswerBlocksVolumesButNotOutputs) {
    start();
    controller->showAppPanel();
    controller->adjustAppVolume(0.5F, "com.example.music");
    mac.time().runUntilIdle();
    EXPECT_TRUE(controller->isAppVolumeRequestUnavailable());
    EXPECT_EQ(app("com.example.music")->volumeNotice, Notice::openSettings);

    controller->selectOutput("usb-dac-0001", "com.example.music");
    mac.time().runUntilIdle();
    const auto& rules = controller->routing().saved().rules();
    ASSERT_TRUE(rules.contains("com.example.music"));
    EXPECT_EQ(rules.at("com.example.music"), (std::vector<Target>{{"usb-dac-0001", "USB Audio DAC", {}}}))
        << "the choice is saved; the route says why it waits";
    EXPECT_TRUE(item->shown);
}

}  // namespace
