/*
 * Checks how an audio process is matched to the application that owns it, in three stages. Two
 * tables first fix the matching rules over bundle identifiers alone. Then the simulated system is
 * asked which process is responsible for another, and last AudioProcess objects give the combined
 * answer. The later tests build a SimulatedMac from the standard world, and the process ids they
 * use, such as 501, 602 and 603, belong to that world.
 */
#include <gtest/gtest.h>

#include "VantrelAudio/AppMatcher.h"
#include "VantrelAudio/AudioProcess.h"
#include "VantrelAudio/Responsibility.h"
#include "platform/sim/SimulatedSystem.h"
#include "tests/support/SimulatedMac.h"

namespace {
const std::optional<std::string> none;
}

TEST(AppMatcher, OwnerRules) {
    struct Case {
        const char* process;
        std::optional<std::string> responsible;
        std::optional<std::string> owner;
    };
    // The first row loses ".helper.renderer" as one suffix and becomes "com.example.Browser". A
    // name that consists of nothing but a suffix stays whole, since stripping it would leave an
    // empty identifier. A WebKit helper has no owner unless the responsible identifier names
    // something other than another such helper, and an empty responsible identifier counts as
    // none.
    const std::vector<Case> cases{
        {"com.example.Browser.helper.renderer", none, "com.example.Browser"},
        {"com.example.Browser.helper", none, "com.example.Browser"},
        {"com.example.Browser.helper.gpu", none, "com.example.Browser"},
        {"com.example.Browser.helper.plugin", none, "com.example.Browser"},
        {"com.example.Browser.helper.utility", none, "com.example.Browser"},
        {"com.example.App.helper.helper", none, "com.example.App.helper"},  // one suffix only
        {"com.example.App.helper", "com.example.App", "com.example.App"},
        {"com.apple.WebKit.WebContent", "com.apple.Safari", "com.apple.Safari"},
        {"com.apple.WebKit.WebContent", none, none},
        {"com.apple.WebKit.GPU", "com.apple.WebKit.WebContent", none},
        {".helper", none, ".helper"},
        {".helper.renderer", none, ".helper.renderer"},
        {"com.example.Tool", "", "com.example.Tool"},
        {"com.example.Tool", "com.example.Tool", "com.example.Tool"},
        {"", "com.example.Parent", "com.example.Parent"},
        {"", none, none},
        {"com.example.App.Helper", none, "com.example.App.Helper"},  // case-sensitive
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppMatcher::owner(c.process, c.responsible), c.owner)
            << c.process << " / " << c.responsible.value_or("<none>");
    }
}

TEST(AppMatcher, BelongsRules) {
    struct Case {
        const char* process;
        std::optional<std::string> responsible;
        const char* app;
        bool belongs;
    };
    // A process matches by its own identifier or by its owner's, which is why the same helper
    // belongs both to "com.example.App.helper" and to "com.example.App". An empty application
    // matches nothing, not even a process whose identifier is empty too.
    const std::vector<Case> cases{
        {"com.apple.WebKit.GPU", none, "com.apple.WebKit.GPU", true},
        {"com.example.App.helper", none, "com.example.App.helper", true},
        {"com.example.App.helper", none, "com.example.App", true},
        {"com.apple.WebKit.WebContent", "com.example.browser", "com.example.browser", true},
        {"com.apple.WebKit.WebContent", none, "com.example.browser", false},
        {"com.example.music", none, "com.example.Music", false},
        {"com.example.music", none, "", false},
        {"", none, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppMatcher::belongs(c.process, c.responsible, c.app), c.belongs)
            << c.process << " -> " << c.app;
    }
    // Pins the size of the shared helper set, so that adding or dropping an entry fails here and
    // draws attention to the tables above.
    EXPECT_EQ(AppMatcher::sharedHelpers().size(), 2u);
}

TEST(Responsibility, AsksTheSystemAndTheWorkspace) {
    SimulatedMac mac(sim::World::standard());
    ASSERT_TRUE(Responsibility::isAvailable());
    // Taken after isAvailable(), so that questions asked by that call do not count. From here on
    // just the difference matters.
    const auto asked = sim::SimulatedSystem::questionsForTesting();
    EXPECT_FALSE(Responsibility::responsiblePID(0));
    EXPECT_FALSE(Responsibility::responsiblePID(-4));
    EXPECT_EQ(sim::SimulatedSystem::questionsForTesting(), asked) << "ids below 1 are never asked about";
    EXPECT_EQ(Responsibility::responsiblePID(603), 601);
    EXPECT_EQ(sim::SimulatedSystem::questionsForTesting(), asked + 1);
    // Takes two steps: 603 leads to the responsible process 601, whose bundle identifier is then
    // the answer.
    EXPECT_EQ(Responsibility::responsibleBundleID(603), "com.example.browser");
    EXPECT_EQ(Responsibility::responsibleBundleID(501), "com.example.music");
    EXPECT_FALSE(Responsibility::responsibleBundleID(602)) << "no running application has that id";
}

TEST(AudioProcess, GroupsTheStandardWorldsProcessesByApplication) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    // The standard world has to contain these four pids, because the lookup results are
    // dereferenced directly.
    const AudioProcess music(*hw.processWithPID(501));
    const AudioProcess renderer(*hw.processWithPID(602));
    const AudioProcess webContent(*hw.processWithPID(603));
    const AudioProcess meet(*hw.processWithPID(701));

    EXPECT_EQ(music.pid(), 501);
    EXPECT_EQ(music.bundleID(), "com.example.music");
    EXPECT_TRUE(music.isPlaying());
    EXPECT_FALSE(meet.isPlaying());
    EXPECT_EQ(music.owningAppBundleID(), "com.example.music");
    // The renderer and the web content reach the same owner by different routes. The system gives
    // no responsible identifier for 602, so its own name has to supply the answer, while 603 gets
    // it from process 601.
    EXPECT_EQ(renderer.owningAppBundleID(), "com.example.browser");
    EXPECT_EQ(webContent.owningAppBundleID(), "com.example.browser");
    // Vectors compare in order, so all() must also list the processes in this sequence.
    EXPECT_EQ(AudioProcess::all(), (std::vector<AudioProcess>{music, renderer, webContent, meet}));
    EXPECT_EQ(AudioProcess::belonging("com.example.browser"), (std::vector<AudioProcess>{renderer, webContent}));
    // A shared helper can still be picked by its own identifier, although the browser owns it.
    EXPECT_EQ(AudioProcess::belonging("com.apple.WebKit.WebContent"), std::vector<AudioProcess>{webContent});
    EXPECT_TRUE(AudioProcess::belonging("").empty());
}

TEST(AudioProcess, EndedProcessReadsAsEmptyAndBelongsToNobody) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    const AudioProcess music(*hw.processWithPID(501));
    // The object still holds the id of a process that is now gone. The empty answers below show
    // that its properties are read from the hardware when asked for, not kept from construction.
    hw.removeProcess(music.id());
    EXPECT_EQ(music.pid(), 0);
    EXPECT_EQ(music.bundleID(), "");
    EXPECT_FALSE(music.isPlaying());
    // With no pid to ask about and no identifier to fall back on, this ends at the same rule as
    // the table row with an empty process and no responsible identifier.
    EXPECT_FALSE(music.owningAppBundleID());
    EXPECT_TRUE(AudioProcess::belonging("com.example.music").empty());
}
