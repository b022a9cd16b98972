/*
 * Checks which audio processes ProcessCatalog counts as an app's own, how much it reads again when
 * little has changed, and whether it follows app launches and a change of hardware. Each test sets
 * up a SimulatedMac first, because ProcessCatalog::current() and Workspace::shared() are global
 * entry points and take no system as an argument. The answers come back as lists of pids, while
 * the cost of a lookup is measured by counting property reads on the simulated hardware. Comparing
 * the pointers from two calls of current() shows whether a catalog was reused.
 */
#include <gtest/gtest.h>

#include "VantrelAudio/ProcessCatalog.h"
#include "platform/foundation/Workspace.h"
#include "platform/sim/SimulatedSystem.h"
#include "tests/support/SimulatedMac.h"

namespace {

using sim::HALCall;

std::vector<pid_t> pidsOf(const std::vector<AudioProcess>& processes) {
    std::vector<pid_t> pids;
    for (const auto& process : processes) pids.push_back(process.pid());
    return pids;
}

// The standard world: the music player (501), the browser (601) with its
// renderer helper (602) and a shared web helper it is responsible for (603),
// and the video call (701).
TEST(ProcessCatalog, FindsEachAppsProcessesInTheSystemsOrder) {
    SimulatedMac mac(sim::World::standard());
    const pid_t other = 888;
    // A process of the browser's own identifier that another app is
    // responsible for still belongs to the browser.
    mac.hardware().addProcess({other, "com.example.browser", false, {}});
    // Process 888 now matches two apps, the browser by its own identifier and the video call
    // through its responsible pid 701, so the table below expects it under both.
    sim::SimulatedSystem::setResponsible(other, 701);
    const auto catalog = ProcessCatalog::current();
    struct Case {
        const char* app;
        std::vector<pid_t> pids;
    };
    // Process 603 is also listed twice, under the browser responsible for it and under its own
    // identifier. The comparison is of whole vectors, so a right set in the wrong order fails too.
    const Case cases[] = {
        {"com.example.music", {501}},
        {"com.example.browser", {602, 603, other}},
        {"com.example.meet", {701, other}},
        {"com.apple.WebKit.WebContent", {603}},
        {"com.example.none", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(pidsOf(catalog->belonging(c.app)), c.pids) << c.app;
    EXPECT_EQ(catalog->entries().size(), mac.hardware().processIDs().size());
}

TEST(ProcessCatalog, ReadsTheListOnceAndOnlyNewProcessesInFull) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    const auto first = ProcessCatalog::current();
    // The counts are taken after the first catalog exists, so the checks below measure only what
    // later calls add, whatever the first reading cost.
    const int pidReads = hw.callCount(HALCall::getPropertyData, kAudioProcessPropertyPID);
    const int listReads = hw.callCount(HALCall::getPropertyData, kAudioHardwarePropertyProcessObjectList);
    EXPECT_EQ(ProcessCatalog::current(), first) << "nothing changed: the same catalog";
    // A call has to read the list once to learn that nothing changed, but it must not read any pid
    // again.
    EXPECT_EQ(hw.callCount(HALCall::getPropertyData, kAudioHardwarePropertyProcessObjectList), listReads + 1);
    EXPECT_EQ(hw.callCount(HALCall::getPropertyData, kAudioProcessPropertyPID), pidReads);

    hw.addProcess({4242, "com.example.game", true, {}});
    const auto second = ProcessCatalog::current();
    EXPECT_NE(second, first);
    EXPECT_EQ(hw.callCount(HALCall::getPropertyData, kAudioProcessPropertyPID), pidReads + 1) << "only the new one";
    EXPECT_EQ(pidsOf(second->belonging("com.example.game")), std::vector<pid_t>{4242});
}

TEST(ProcessCatalog, FollowsTheRunningApplicationsAndTheHardware) {
    const pid_t helper = 950;
    const pid_t app = 900;
    {
        SimulatedMac mac(sim::World::standard());
        mac.hardware().addProcess({helper, "org.example.sandbox.worker", true, {}});
        sim::SimulatedSystem::setResponsible(helper, app);
        EXPECT_TRUE(ProcessCatalog::current()->belonging("com.example.editor").empty()) << "its app does not run yet";
        // The launch changes no audio process. Only the link from helper 950 through pid 900 to an
        // identifier is new, so a catalog reused on the strength of an unchanged process list
        // would still answer with nothing.
        Workspace::shared().applicationLaunched({app, "com.example.editor", "Editor", {}, std::nullopt, std::nullopt});
        EXPECT_EQ(pidsOf(ProcessCatalog::current()->belonging("com.example.editor")), std::vector<pid_t>{helper});
    }
    // Another hardware whose process objects have the same ids.
    sim::World world = sim::World::standard();
    // Only the names change and the pids stay, so entries carried over from the first hardware
    // would show up as the old identifiers.
    for (auto& process : world.processes) process.audio.bundleID += ".renamed";
    for (auto& application : world.applications) *application.bundleIdentifier += ".renamed";
    SimulatedMac other(world);
    EXPECT_TRUE(ProcessCatalog::current()->belonging("com.example.music").empty());
    EXPECT_EQ(pidsOf(ProcessCatalog::current()->belonging("com.example.music.renamed")), std::vector<pid_t>{501});
}

}  // namespace
