/*
 * Tests the panel's state and model as plain values, with no controller or simulated hardware. The
 * helpers build a common starting state and one app, and each test changes just the part it is
 * about. The checks go from choosing the devices, through the text and marks derived from them, to
 * the binding that connects a volume slider with the state.
 */
#include <gtest/gtest.h>

#include "application/menubar/AppOutputPopoverModel.h"
#include "application/routing/AppVolumeTargets.h"

namespace {

using State = AppOutputPopoverState;
using Mark = State::OutputMark;

State::Output output(const std::string& id, const std::string& name) { return {id, name, "speaker.wave.2", false}; }

// Speakers, a DAC and headphones connected; the system plays on the speakers.
State state() {
    State s;
    s.outputs = {output("spk", "Built-in Speakers"), output("dac", "USB Audio DAC"), output("bt", "Headphones")};
    s.systemOutputs = {"spk"};
    s.systemName = "Built-in Speakers";
    return s;
}

// Selections are the saved choices and live outputs the devices in use. They are separate because
// a saved device may be idle; with both empty the app follows the system.
State::App app(State::UIDs selections = {}, State::UIDs live = {}) {
    State::App a;
    a.id = "com.example.music";
    a.name = "Music";
    a.selections = std::move(selections);
    a.liveOutputs = std::move(live);
    return a;
}

}  // namespace

TEST(PanelState, TheVolumeTargetsAreTheRouteElseTheDevicesPlayingTogetherElseTheSystemOutput) {
    using AppVolumeTargets::uids;
    EXPECT_EQ(uids({"A"}, "D", {"B", "C"}), (AppVolumeTargets::UIDs{"A"}));
    EXPECT_EQ(uids({}, "D", {"B", "C"}), (AppVolumeTargets::UIDs{"B", "C"}));
    EXPECT_EQ(uids({}, "D", {}), (AppVolumeTargets::UIDs{"D"}));
    // With no route, no group and no default output the answer is an empty set, not an error.
    EXPECT_EQ(uids({}, std::nullopt, {}), (AppVolumeTargets::UIDs{}));
}

TEST(PanelState, SaysWhereAnAppPlays) {
    struct Case {
        const char* name;
        State::UIDs live;
        State::UIDs system;
        bool noOutputs;
        std::string destination;
    };
    // Live outputs win over the system's. A single device is shown by name and several by count,
    // so {"dac", "bt"} reads "2 outputs" whatever the system plays on.
    const Case cases[] = {
        {"following the system on three devices", {}, {"spk", "dac", "bt"}, false, "3 outputs"},
        {"routed to one device", {"dac"}, {"spk"}, false, "USB Audio DAC"},
        {"routed to two devices", {"dac", "bt"}, {"spk"}, false, "2 outputs"},
        {"following the system", {}, {"spk"}, false, "Built-in Speakers"},
        {"no output known", {}, {}, true, "Built-in Speakers"},
    };
    for (const auto& c : cases) {
        auto s = state();
        s.systemOutputs = c.system;
        // With an empty list there is no row to take a name from, so the text falls back on
        // systemName.
        if (c.noOutputs) {
            s.outputs.clear();
            s.systemName = "Built-in Speakers";
        }
        EXPECT_EQ(s.destination(app({}, c.live)), c.destination) << c.name;
    }
    auto nothing = state();
    nothing.systemOutputs.clear();
    nothing.systemName = "System output";
    EXPECT_EQ(nothing.destination(app()), "System output");
}

TEST(PanelState, MarksHowEachOutputRelatesToAnApp) {
    auto s = state();
    // Two devices are saved but none is live, so the app still plays where the system does. That
    // is why the speakers are marked as current beside two saved outputs.
    auto a = app({"dac", "gone"}, {});
    a.offline = {output("gone", "Old Speaker")};
    EXPECT_EQ(s.outputMark(output("gone", "Old Speaker"), a), Mark::savedOffline);
    EXPECT_EQ(s.outputMark(s.outputs[1], a), Mark::saved) << "saved, connected, not in use";
    EXPECT_EQ(s.outputMark(s.outputs[0], a), Mark::currentSystem) << "follows the system there";
    EXPECT_EQ(s.outputMark(s.outputs[2], a), Mark::notSelected);

    const auto routed = app({"dac"}, {"dac"});
    EXPECT_EQ(s.outputMark(s.outputs[1], routed), Mark::currentSelected);
    EXPECT_EQ(s.outputMark(s.outputs[0], routed), Mark::notSelected) << "not where the system plays any more";
}

TEST(PanelState, IconsAreTheSameOnlyWhenTheyAreOneObject) {
    auto a = state();
    auto b = state();
    a.apps = {app()};
    b.apps = {app()};
    EXPECT_EQ(a, b) << "no icons";
    // Both icons carry the same name, so comparing contents would call them equal; the states
    // differ because the pointers do.
    a.apps[0].icon = std::make_shared<AppIcon>(AppIcon{"music"});
    b.apps[0].icon = std::make_shared<AppIcon>(AppIcon{"music"});
    EXPECT_NE(a, b) << "two icon objects";
    b.apps[0].icon = a.apps[0].icon;
    EXPECT_EQ(a, b);
    EXPECT_EQ(State{}.systemName, "System output");
}

TEST(PanelState, TheVolumeSliderReadsTheCurrentStateAndHandsOnHundredths) {
    AppOutputPopoverModel model;
    int announced = 0;
    model.addObserver([&] { ++announced; });
    auto s = state();
    s.apps = {app()};
    s.apps[0].volume = 0.3F;
    model.setState(s);
    // The model announces even an equal state, so whoever sets it has to do the comparing if
    // observers are to be spared.
    model.setState(s);
    EXPECT_EQ(announced, 2) << "every assignment";

    std::vector<std::pair<std::string, float>> changes;
    // This copy of the app says 0.9 while the model's state says 0.3, which shows which of the two
    // the binding reads.
    auto stale = app();
    stale.volume = 0.9F;
    const auto binding = model.appVolumeBinding(stale, [&](const std::string& id, float v) { changes.emplace_back(id, v); });
    EXPECT_EQ(binding.get(), 0.3F) << "the listed app's volume";
    // Values are rounded to the nearest hundredth: 0.444 gives 0.44, 0.446 gives 0.45, and the
    // half in 0.005 goes up to 0.01. They are not clamped, as -0.446 comes out as -0.45.
    for (const float v : {0.444F, 0.446F, 1.0F, 0.005F, -0.446F}) binding.set(v);
    const std::vector<std::pair<std::string, float>> expected{
        {"com.example.music", 0.44F}, {"com.example.music", 0.45F}, {"com.example.music", 1.0F},
        {"com.example.music", 0.01F}, {"com.example.music", -0.45F}};
    EXPECT_EQ(changes, expected);

    // The binding outlives the app's row. It then falls back on the copy it was made with instead
    // of failing.
    model.setState(state());
    EXPECT_EQ(binding.get(), 0.9F) << "no longer listed: its own volume";
}
