// A seeded chaos soak (ChaosEngine.h) of the menu-bar controller on the
// simulated Mac in virtual time, in this process.
//
// VANTREL_SOAK_EVENTS sets the number of events (default 300),
// VANTREL_SOAK_SEED the seed (default 1). A failure names the seed and the
// event, and the same seed replays the same run.

#include <gtest/gtest.h>

#include <iostream>

#include "tests/application/menubar/MenuBarFixture.h"
#include "tests/soak/ChaosEngine.h"

namespace {

class ChaosSoak : public MenuBar {
protected:
    ChaosSoak() { engine.pickReceiverOnce(); }

    std::uint64_t events = ChaosEngine::setting("VANTREL_SOAK_EVENTS", 300);
    ChaosEngine engine{{hw(), mac.time().loop(), controller, *item, defaults->path(),
                        [this](const std::string& decision) { setPermission(decision); },
                        ChaosEngine::setting("VANTREL_SOAK_SEED", 1), true, {}}};
};

}  // namespace

TEST_F(ChaosSoak, InvariantsHoldUnderRandomEvents) {
    const auto seed = engine.seed();
    std::cout << "[ soak     ] seed " << seed << ", " << events << " events\n";
    start();
    controller->showAppPanel();
    engine.run(3.5);
    for (std::uint64_t i = 0; i < events; ++i) {
        try {
            for (const auto& failure : engine.step(i)) ADD_FAILURE() << failure;
        } catch (const std::exception& error) {
            ADD_FAILURE() << engine.describe(i) << " threw: " << error.what();
        }
        if (HasFailure()) return;
    }

    // Quitting leaves nothing behind.
    controller->stopAll();
    controller.reset();
    // The stand-in popover keeps what it last showed.
    item->content = {};
    mac.time().runUntilIdle();
    EXPECT_TRUE(hw().tapIDs().empty()) << "seed " << seed;
    EXPECT_TRUE(hw().aggregateIDs().empty()) << "seed " << seed;
    EXPECT_EQ(hw().ioProcCount(), 0) << "seed " << seed;
    EXPECT_EQ(hw().listenerCount(), 0) << "seed " << seed;
}

// The shape of a long run: the receiver was picked long ago under the
// session UID it comes back with, after an absence longer than the first
// lookup's two-minute look-back, while a rule names an older session of it.
// The program follows it there once its lookup has read further back; the
// calm check right after the device returns does not hold that against it,
// and the one after the longer reads does hold it to it.
TEST_F(ChaosSoak, AReceiverBackAfterALongAbsenceIsFollowedOnceTheLookupReadFurtherBack) {
    constexpr const char* kReceiverSession = "5B1B6A0E-2C44-4D7A-9E55-31F0C2A8D6B7-1234-Audio";
    constexpr const char* kOlderSession = "3F2A9C4E-5B6D-4E7F-8A9B-0C1D2E3F4A5B-4999-Audio";
    defaults->set(SavedRoutes::kRulesKey,
                  SavedRoutes::encodeRules({{"com.example.music",
                                             {{kOlderSession, "Living Room", "0E6C3F52-7A1D-4C8B-9F20-5D4E3B2A1C0F"}}}}));
    const auto receiver = *hw().deviceWithUID(kReceiverSession);
    const auto spec = *hw().deviceSpec(receiver);
    hw().removeDevice(receiver);
    start();
    controller->showAppPanel();
    engine.adoptSaved();
    engine.run(200);
    EXPECT_EQ(engine.checkCalm(), std::vector<std::string>{}) << "while the receiver is away";

    hw().addDevice(spec);
    // As a step runs and then checks once calm.
    engine.run(0.05);
    engine.run(3.5);
    EXPECT_EQ(engine.checkCalm(), std::vector<std::string>{}) << "right after the receiver came back";
    engine.run(10);
    EXPECT_EQ(engine.checkCalm(), std::vector<std::string>{}) << "once the lookup read further back";
    const auto& rules = controller->routing().saved().rules();
    ASSERT_TRUE(rules.contains("com.example.music"));
    ASSERT_EQ(rules.at("com.example.music").size(), 1U);
    EXPECT_EQ(rules.at("com.example.music").front().uid, kReceiverSession) << "the rule followed the receiver";
}
