// A seeded chaos soak (ChaosEngine.h) of the menu-bar controller on the
// simulated Mac in virtual time, in this process.
//
// VANTREL_SOAK_EVENTS sets the number of events (default 300),
// VANTREL_SOAK_SEED the seed (default 1). A failure names the seed and the
// event, and the same seed replays the same run.

#include <gtest/gtest.h>

#include <iostream>

#include "tests/application/MenuBarFixture.h"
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
