#include <gtest/gtest.h>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Workspace.h"
#include "platform/hal/AudioHardware.h"
#include "platform/hal/CFType.h"
#include "tests/application/menubar/MenuBarFixture.h"

namespace {

TEST_F(MenuBar, ListsTheOutputsByNameWithTheirSymbols) {
    start();
    controller->refreshPanel();
    std::vector<std::tuple<std::string, std::string, bool>> outputs;
    for (const auto& o : state().outputs) outputs.emplace_back(o.name, o.symbol, o.isVirtual);
    // The whole list is compared, order included, so another simulated device or a different sort
    // fails here. The rows are in name order, and only the loopback device counts as virtual.
    const std::vector<std::tuple<std::string, std::string, bool>> expected{
        {"AirPlay", "airplayaudio", false},          {"Bluetooth Headphones", "speaker.wave.2", false},
        {"Built-in Speakers", "laptopcomputer", false}, {"HDMI Display", "display", false},
        {"USB Audio DAC", "speaker.wave.2", false},   {"Virtual Loopback", "waveform", true}};
    EXPECT_EQ(outputs, expected);
    EXPECT_EQ(state().systemOutputs, UIDs{"BuiltInSpeakerDevice"});
    EXPECT_EQ(state().systemName, "Built-in Speakers");
    EXPECT_EQ(state().updateVersion, std::nullopt);
}

TEST_F(MenuBar, OddDevicesAreNamedAndLeftOutAsTheyShouldBe) {
    sim::DeviceSpec airPods;
    airPods.uid = "bt-airpods";
    // The symbol has to come from the name here: the Bluetooth headphones of the previous test get
    // the plain speaker symbol.
    airPods.name = "Kim's AIRPODS Pro";
    airPods.transport = kAudioDeviceTransportTypeBluetoothLE;
    hw().addDevice(airPods);
    sim::DeviceSpec nameless;
    // It is the UID that is missing, not the name. Rules and selections are keyed by UID, so a row
    // for this device could not be told apart or saved.
    nameless.uid = "";
    nameless.name = "No UID";
    hw().addDevice(nameless);
    start();
    controller->refreshPanel();
    const auto& outputs = state().outputs;
    // A search without a match gives end(), so the AirPods row is asserted to exist before its
    // symbol is read.
    const auto find = [&](const std::string& name) {
        return std::find_if(outputs.begin(), outputs.end(), [&](const State::Output& o) { return o.name == name; });
    };
    ASSERT_NE(find("Kim's AIRPODS Pro"), outputs.end());
    EXPECT_EQ(find("Kim's AIRPODS Pro")->symbol, "airpodspro") << "any letter case";
    EXPECT_EQ(find("No UID"), outputs.end()) << "a device without a UID is not listed";
    // The empty UID does match a device of the simulated hardware, the one added above, and the
    // choice must still leave no rule behind.
    controller->selectOutput("", "com.example.music");
    EXPECT_TRUE(controller->routing().saved().rules().empty()) << "nor selectable";
}

TEST_F(MenuBar, ListsPlayingAppsFirstThenTheOthersAndSavedOnesThatDoNotRun) {
    auto& workspace = Workspace::shared();
    workspace.applicationInstalled({"com.example.editor", "/Applications/Text Editor.app", "editor"});
    // The listed name comes from the path: "/Applications/Archive Utility.app/" has to become
    // "Archive Utility", trailing slash and extension gone. With no icon of its own the bundle
    // gets the generic one.
    workspace.applicationInstalled({"com.example.archive", "/Applications/Archive Utility.app/", {}});
    // A second instance of the music player, listed after the first.
    workspace.applicationLaunched({777, "com.example.music", "Music Player (2)", {}, "/Other/Music.app", "other"});
    // Owns audio but is no regular application: listed only when saved.
    workspace.applicationLaunched({801, "com.example.agent", "Agent", RunningApplication::ActivationPolicy::accessory,
                                   std::nullopt, std::nullopt});
    hw().addProcess({801, "com.example.agent", true, {}});
    start();
    auto& saved = controller->routing().saved();
    // Neither the editor nor org.example.gone runs, so a saved rule is all that can list them. The
    // second is not installed either and appears under its bundle identifier.
    saved.toggle(Target{"usb-dac-0001", "USB Audio DAC", {}}, "com.example.editor");
    saved.toggle(Target{"usb-dac-0001", "USB Audio DAC", {}}, "org.example.gone");
    controller->adjustAppVolume(0.5F, "com.example.archive");  // a saved volume lists it too
    controller->refreshPanel();

    // Browser and Music Player form the playing group, and the names start over at Archive
    // Utility. Letter case does not count in the order: comparing bytes would put the lowercase
    // "org.example.gone" after "Video Call".
    EXPECT_EQ(names(state().apps), (std::vector<std::string>{"Browser", "Music Player", "Archive Utility",
                                                             "org.example.gone", "Text Editor", "Video Call"}))
        << "playing apps first, each group by name";
    const auto* player = app("com.example.music");
    ASSERT_NE(player, nullptr);
    EXPECT_TRUE(player->playing);
    ASSERT_NE(player->icon, nullptr);
    EXPECT_EQ(player->icon->name, "music") << "the first instance supplies the bundle";
    const auto* editor = app("com.example.editor");
    ASSERT_NE(editor, nullptr);
    EXPECT_FALSE(editor->playing);
    ASSERT_NE(editor->icon, nullptr);
    EXPECT_EQ(editor->icon->name, "editor");
    EXPECT_EQ(app("org.example.gone")->icon, nullptr) << "not installed: no icon";
    EXPECT_EQ(app("com.example.agent"), nullptr);
    ASSERT_NE(app("com.example.archive")->icon, nullptr);
    EXPECT_EQ(app("com.example.archive")->icon->name, Workspace::kGenericApplicationIcon);
    // Six apps are listed and org.example.gone has no icon, which leaves five in the cache.
    EXPECT_EQ(controller->cachedIconsForTesting(), 5U);

    // Toggling with no target removes the app's whole rule. The editor does not run, so nothing is
    // left to list it, while the agent gains a rule and comes in.
    saved.toggle(std::nullopt, "com.example.editor");
    saved.toggle(Target{"usb-dac-0001", "USB Audio DAC", {}}, "com.example.agent");
    controller->refreshPanel();
    EXPECT_EQ(app("com.example.editor"), nullptr);
    ASSERT_NE(app("com.example.agent"), nullptr) << "saved, so listed";
    EXPECT_TRUE(app("com.example.agent")->playing);
    EXPECT_EQ(controller->cachedIconsForTesting(), 4U) << "the editor's icon is dropped; the agent has none";
}

TEST_F(MenuBar, NothingOwningAudioAndNothingSavedListsNoApps) {
    // The processes go before start(), so the controller never sees one that owns audio, and the
    // first refresh has to cope with an empty list.
    for (const auto id : hw().processIDs()) hw().removeProcess(id);
    start();
    controller->refreshPanel();
    EXPECT_TRUE(state().apps.empty());
}

TEST_F(MenuBar, AnOfflineOutputIsShownAndItsWaitNotRepeated) {
    start();
    auto& saved = controller->routing().saved();
    // No simulated device has the UID "kitchen", so the rule can only wait. The name saved with
    // the target is the only source for the row's text.
    saved.toggle(Target{"kitchen", "Kitchen", {}}, "com.example.music");
    controller->routing().refresh();
    ASSERT_EQ(saved.status().at("com.example.music"), "Waiting for device");
    controller->refreshPanel();
    const auto* player = app("com.example.music");
    ASSERT_NE(player, nullptr);
    // The offline row is built from the saved target and listed under the app, since the device is
    // not among the connected outputs. With that row shown, the "Waiting for device" status is
    // left out of the app's state although the saved routes still report it.
    EXPECT_EQ(player->offline, (std::vector<State::Output>{{"kitchen", "Kitchen", "speaker", false}}));
    EXPECT_EQ(player->selections, UIDs{"kitchen"});
    EXPECT_EQ(player->status, std::nullopt);
}

TEST_F(MenuBar, PlayingTogetherNamesTheCountOfSystemOutputs) {
    const std::vector<std::vector<std::string>> cases{{"BuiltInSpeakerDevice", "usb-dac-0001"},
                                                      {"BuiltInSpeakerDevice", "usb-dac-0001", "hdmi-display-0003"}};
    start();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        PropertyList::Array members;
        for (const auto& uid : cases[i]) members.push_back(PropertyList::Dictionary{{"uid", uid}});
        // The index gives each aggregate its own UID, because the first one still exists when the
        // second is created. "stacked" makes it a multi-output device that plays on all members at
        // once, and "private" 0 makes it visible to other processes.
        const CFDictionaryRef description = CFCreate(PropertyList(PropertyList::Dictionary{
            {"uid", "com.example.multi-output-" + std::to_string(i)}, {"name", "Multi-Output"},
            {"master", "BuiltInSpeakerDevice"}, {"subdevices", members}, {"stacked", 1}, {"private", 0}}));
        AudioObjectID id = 0;
        ASSERT_EQ(AudioHardwareCreateAggregateDevice(description, &id), 0);
        // CFCreate returns an owned reference, so it is released here once the device has been
        // created.
        CFRelease(description);
        hw().setDefaultOutput(id);
        controller->refreshPanel();
        // The system's outputs are the members and not the aggregate's own UID. With two members
        // the name reads "2 system outputs", with three "3 system outputs".
        EXPECT_EQ(state().systemOutputs, UIDs(cases[i].begin(), cases[i].end()));
        EXPECT_EQ(state().systemName, std::to_string(cases[i].size()) + " system outputs");
    }
}

TEST_F(MenuBar, AnUnchangedPanelIsNotPublishedAgain) {
    start();
    // Opening refreshes the panel, so it happens before the observer is added; otherwise that
    // refresh could be counted as well.
    controller->showAppPanel();
    int publications = 0;
    // The model is the controller's; observers stay for its life.
    const_cast<AppOutputPopoverModel&>(controller->panel()).addObserver([&publications] { ++publications; });
    const auto poll = controller->panelPollForTesting();
    ASSERT_NE(poll, nullptr);
    EXPECT_EQ(poll->interval(), fromSeconds(0.8));
    EXPECT_EQ(poll->tolerance(), fromSeconds(0.08));
    // At an interval of 0.8 s, 8 s hold ten polls. Each rebuilds the state, and none may publish
    // one equal to the last.
    mac.time().advance(8);
    EXPECT_EQ(publications, 0) << "ten polls, nothing changed";
    // This changes the hardware only. The panel learns of it at the next poll, one interval later,
    // and publishes exactly once.
    hw().setProcessPlaying(*hw().processWithPID(701), true);
    mac.time().advance(0.8);
    EXPECT_EQ(publications, 1);
    EXPECT_TRUE(app("com.example.meet")->playing);
}

TEST_F(MenuBar, OpensOnceClosesAndStopsWatching) {
    start();
    controller->showAppPanel();
    EXPECT_EQ(item->shows, 1);
    EXPECT_EQ(activations, 1);
    EXPECT_TRUE(item->animated);
    EXPECT_EQ(item->content.width, 416);
    EXPECT_EQ(item->content.contentHeightLimit, 460);
    EXPECT_EQ(item->content.model, &controller->panel());
    ASSERT_NE(controller->systemControls(), nullptr);
    EXPECT_TRUE(controller->systemControls()->visible());
    // The test has not called refreshPanel(), so the rows can only come from the opening itself.
    EXPECT_FALSE(state().outputs.empty()) << "refreshed before it shows";
    controller->showAppPanel();
    EXPECT_EQ(item->shows, 1) << "a second open while shown does nothing";

    // Holding the timer here lets the test see that it was invalidated, after the controller has
    // dropped its own pointer to it.
    const auto poll = controller->panelPollForTesting();
    item->onButtonClick();  // toggles it closed
    EXPECT_FALSE(item->shown);
    EXPECT_FALSE(poll->isValid());
    EXPECT_EQ(controller->panelPollForTesting(), nullptr);
    EXPECT_FALSE(controller->systemControls()->visible());
    // Closing keeps the watch object but empties it, so no volume listener stays behind a closed
    // panel.
    ASSERT_NE(controller->systemControls()->volumeWatchForTesting(), nullptr);
    EXPECT_EQ(controller->systemControls()->volumeWatchForTesting()->entries().size(), 0U);

    item->reduceMotionSetting = true;
    item->onButtonClick();
    EXPECT_EQ(item->shows, 2) << "a new view at every opening";
    EXPECT_FALSE(item->animated) << "no animation with reduced motion";
    // The view is new at every opening but receives the same controls object, so whatever it holds
    // carries over.
    EXPECT_EQ(controller->systemControls(), item->content.systemControls) << "the controls are kept";
}

TEST_F(MenuBar, APopoverThatCannotShowStartsNoTimer) {
    start();
    // The status item now refuses to show the popover. By then the controls have been created and
    // the opening has begun, so the controller must undo it: no poll may run and no volume watch
    // may stay for a panel nobody sees.
    item->canShow = false;
    controller->showAppPanel();
    EXPECT_EQ(controller->panelPollForTesting(), nullptr);
    ASSERT_NE(controller->systemControls(), nullptr);
    EXPECT_FALSE(controller->systemControls()->visible()) << "the panel watch stopped";
    item->canShow = true;
    item->button = false;
    controller->showAppPanel();
    // The one show counted is the refused attempt above; the second call stops earlier, before it
    // reaches the item's show.
    EXPECT_EQ(item->shows, 1) << "without a button nothing opens";
}

TEST_F(MenuBar, ChoosingAnOutputSavesItOrTakesItAway) {
    start();
    controller->showAppPanel();
    controller->selectOutput("usb-dac-0001", "com.example.music");
    // This is a reference to the live rules, so the later checks see each choice without fetching
    // them again.
    const auto& rules = controller->routing().saved().rules();
    ASSERT_TRUE(rules.contains("com.example.music"));
    // The click passes only a UID. The name is added from the device list, so that the row can
    // still be named when the device is offline.
    EXPECT_EQ(rules.at("com.example.music"), (std::vector<Target>{{"usb-dac-0001", "USB Audio DAC", {}}}));
    EXPECT_EQ(app("com.example.music")->liveOutputs, UIDs{"usb-dac-0001"}) << "routed at once, panel refreshed";
    EXPECT_EQ(controller->routedOutputUIDs("com.example.music"), UIDs{"usb-dac-0001"});
    controller->selectOutput("hdmi-display-0003", "com.example.music");
    EXPECT_EQ(app("com.example.music")->selections, (UIDs{"usb-dac-0001", "hdmi-display-0003"}));
    controller->selectOutput("usb-dac-0001", "com.example.music");
    EXPECT_EQ(app("com.example.music")->selections, UIDs{"hdmi-display-0003"}) << "chosen again: removed";
    // No UID means Follow System: the app's entry is removed altogether, not left behind with an
    // empty list of targets.
    controller->selectOutput(std::nullopt, "com.example.music");
    EXPECT_FALSE(rules.contains("com.example.music")) << "Follow System";
    EXPECT_EQ(permissionRequests(), 0);

    // A device gone between the refresh and the click.
    controller->selectOutput("usb-dac-0001", "com.example.music");
    // The panel is not refreshed here, so its state still lists the DAC, as it would when a person
    // clicks a row whose device has just been unplugged.
    hw().removeDevice(*hw().deviceWithUID("usb-dac-0001"));
    EXPECT_TRUE(controller->routedOutputUIDs("com.example.music").empty()) << "before the route hears of it";
    // Clearing the rule first matters: with the DAC still saved, the next call would remove it by
    // toggling and the check for no rule would prove nothing.
    controller->selectOutput(std::nullopt, "com.example.music");
    // Choosing a device that is gone saves nothing, but still refreshes the panel, which takes the
    // dead row away.
    controller->selectOutput("usb-dac-0001", "com.example.music");
    EXPECT_FALSE(rules.contains("com.example.music"));
    const auto& outputs = state().outputs;
    EXPECT_TRUE(std::none_of(outputs.begin(), outputs.end(), [](const State::Output& o) {
        return o.id == "usb-dac-0001";
    })) << "its row is gone";
}

TEST_F(MenuBar, ChoosingAnOutputAsksForThePermissionOnceOrSendsToTheSettings) {
    struct Case {
        const char* name;
        const char* decision;
        bool grantOnRequest;
        bool saved;
        bool settingsOpened;
        int requests;
    };
    const Case cases[] = {
        {"undetermined, granted", "undetermined", true, true, false, 1},
        {"undetermined, refused", "undetermined", false, false, true, 1},
        {"refused before", "denied", true, false, true, 0},
    };
    for (const auto& c : cases) {
        // The permission is written before start(), so that the new controller's monitor finds it.
        // Writing a fresh state also sets the request count back, which is why each case can
        // expect its own number.
        setPermission(c.decision, c.grantOnRequest);
        start();
        controller->showAppPanel();
        // The list of opened URLs grows over all cases, so each one compares with the length
        // before its own click.
        const auto opened = Workspace::shared().openedURLs().size();
        std::string clicked = "com.example.music";
        controller->selectOutput("usb-dac-0001", clicked);
        // The answer arrives only in runUntilIdle(), long after the call returned. If the
        // controller kept a reference to the identifier, the rule would be saved for the browser.
        clicked = "com.example.browser";  // the view's text is gone by the time the answer comes
        // While the first request is outstanding a second choice is dropped, not queued: once
        // granted, the rule holds the DAC alone.
        controller->selectOutput("hdmi-display-0003", "com.example.music");
        mac.time().runUntilIdle();
        const auto& rules = controller->routing().saved().rules();
        EXPECT_EQ(rules.contains("com.example.music"), c.saved) << c.name;
        if (c.saved) {
            EXPECT_EQ(rules.at("com.example.music").size(), 1U) << c.name << ": the second click came while asking";
        }
        EXPECT_EQ(Workspace::shared().openedURLs().size() > opened, c.settingsOpened) << c.name;
        EXPECT_EQ(item->shown, !c.settingsOpened) << c.name << ": the settings take the place of the popover";
        EXPECT_EQ(permissionRequests(), c.requests) << c.name;
        EXPECT_FALSE(controller->isRequestingPermission()) << c.name;
        // Each case takes its controller down and lets the pending work run out, so nothing from
        // it reaches the next one.
        controller->stopAll();
        controller.reset();
        mac.time().runUntilIdle();
        setPermission("undetermined");
    }
}

// Another window takes the focus: System Settings (from the notice's
// button, or from choosing an output while the permission is refused) or
// the update dialog. A popover makes way for it; the program's window (no
// tray to open it from) stays, as nothing else would bring it back; and
// nothing makes way for settings that nothing here shows.
TEST_F(MenuBar, AnotherWindowTakesThePopoversPlaceButLeavesTheProgramsWindow) {
    struct Action {
        const char* name;
        bool opensSettings;
        std::function<void()> act;
    };
    const Action actions[] = {
        {"the notice's button", true, [this] { item->content.authorize(); }},
        {"choosing an output", true, [this] { controller->selectOutput("usb-dac-0001", "com.example.music"); }},
        {"checking for updates", false, [this] { item->content.checkForUpdates(); }},
    };
    for (const auto& action : actions) {
        for (const bool asWindow : {false, true}) {
            for (const bool shows : {true, false}) {
                // Whether the settings can be shown matters only to actions that open them. That
                // leaves eight combinations for the first two actions and two for the update
                // check, ten in all.
                if (!action.opensSettings && !shows) continue;
                const std::string name = std::string(action.name) + (asWindow ? ", as a window" : ", as a popover") +
                                         (shows ? "" : ", no settings here");
                setPermission("denied");
                item->asWindow = asWindow;
                settingsShow = shows;
                shownURLs.clear();
                start();
                controller->showAppPanel();
                // A lowered volume under a refused permission brings up the openSettings notice,
                // whose button authorize() stands for. The assertion makes sure the case really
                // starts from there.
                controller->adjustAppVolume(0.5F, "com.example.music");
                ASSERT_EQ(app("com.example.music")->volumeNotice, Notice::openSettings) << name;
                action.act();
                // The URL handler records the request before it answers, so one URL is expected
                // even where the handler then reports that no settings are shown.
                EXPECT_EQ(shownURLs.size(), action.opensSettings ? 1U : 0U) << name;
                // A popover with settings that appear closes; the same popover with no settings
                // stays, as closing it would leave the person with nothing. The update check
                // closes a popover regardless, and a window stays in every case.
                const bool makesWay = !asWindow && (shows || !action.opensSettings);
                EXPECT_EQ(item->shown, !makesWay) << name;
                controller->stopAll();
                controller.reset();
                mac.time().runUntilIdle();
            }
        }
    }
}

TEST_F(MenuBar, LoweringAVolumeAsksOnceAndARefusalLeadsToTheSettings) {
    setPermission("undetermined", false);
    start();
    controller->showAppPanel();
    // The slider names its app with the state's own text, which the change
    // replaces.
    controller->adjustAppVolume(0.5F, app("com.example.music")->id);
    EXPECT_TRUE(controller->isRequestingPermission());
    // The slider's value is kept and shown at once, although it cannot be applied before the
    // permission is there.
    EXPECT_EQ(app("com.example.music")->volume, 0.5F);
    EXPECT_EQ(app("com.example.music")->volumeNotice, Notice::requestingAccess);
    EXPECT_EQ(app("com.example.music")->status, std::nullopt) << "the notice explains it";
    // This second change falls between the request and its answer, which comes only with
    // runUntilIdle() below.
    controller->adjustAppVolume(0.4F, "com.example.music");
    mac.time().runUntilIdle();
    EXPECT_EQ(permissionRequests(), 1) << "no second request while one is outstanding";
    EXPECT_TRUE(controller->isAppVolumeRequestUnavailable());
    EXPECT_EQ(app("com.example.music")->volumeNotice, Notice::openSettings);

    // A refusal opens no settings by itself. Only the notice's button does, so the count is taken
    // before the slider moves again and must rise by one at authorize().
    const auto opened = Workspace::shared().openedURLs().size();
    controller->adjustAppVolume(0.3F, "com.example.music");
    EXPECT_EQ(permissionRequests(), 1) << "not asked again";
    EXPECT_EQ(Workspace::shared().openedURLs().size(), opened) << "moving the slider opens nothing";
    item->content.authorize();
    EXPECT_EQ(Workspace::shared().openedURLs().size(), opened + 1) << "the notice's button opens the settings";
    EXPECT_FALSE(item->shown);
}

TEST_F(MenuBar, AGrantedVolumeRequestLetsTheVolumeApply) {
    setPermission("undetermined", true);
    start();
    controller->showAppPanel();
    controller->adjustAppVolume(0.5F, "com.example.music");
    mac.time().runUntilIdle();
    EXPECT_EQ(permissionRequests(), 1);
    EXPECT_FALSE(controller->isAppVolumeRequestUnavailable());
    EXPECT_EQ(controller->routing().permissionMonitor().status(), CapturePermission::Status::authorized);
    mac.time().advance(0.25);  // the routing pass that applies it
    controller->refreshPanel();
    // The missing notice means something only if the volume is really in effect, so that is
    // asserted first.
    ASSERT_TRUE(controller->routing().saved().isAppVolumeApplied("com.example.music"));
    EXPECT_EQ(app("com.example.music")->volumeNotice, std::nullopt) << "applied: nothing to explain";
    controller->adjustAppVolume(1.0F, "com.example.music");
    EXPECT_EQ(app("com.example.music")->volumeNotice, std::nullopt) << "at 100 % nothing to explain";
}

// The permission given in the settings shows in the open panel as soon as
// the monitor hears of it, not only at the panel's next poll.
TEST_F(MenuBar, APermissionGivenWhileThePanelIsOpenShowsAtOnce) {
    setPermission("denied");
    start();
    controller->showAppPanel();
    controller->adjustAppVolume(0.5F, "com.example.music");
    ASSERT_EQ(app("com.example.music")->volumeNotice, Notice::openSettings);

    // This writes the privacy store and nothing else. The running controller learns of it when
    // check() starts the probe and its answer comes in.
    setPermission("granted");
    controller->routing().permissionMonitor().check();
    mac.time().runUntilIdle();  // the child's answer, with the clock still: no poll ran
    ASSERT_EQ(controller->routing().permissionMonitor().status(), CapturePermission::Status::authorized);
    EXPECT_EQ(app("com.example.music")->volumeNotice, std::nullopt) << "routed at once, nothing to explain";
}

TEST_F(MenuBar, AVolumeNotAppliedSaysSoAndFullVolumeAsksNothing) {
    setPermission("undetermined");
    start();
    controller->showAppPanel();
    // The permission is undetermined, so any need for it would show up as a request. Full volume
    // needs no change to the app's sound and must ask for nothing.
    controller->adjustAppVolume(1.0F, "com.example.music");
    mac.time().runUntilIdle();
    EXPECT_EQ(permissionRequests(), 0) << "100 % needs no permission";

    setPermission("granted");
    controller->routing().permissionMonitor().check();
    mac.time().advance(1);
    ASSERT_EQ(controller->routing().permissionMonitor().status(), CapturePermission::Status::authorized);
    // The route cannot start on a device that refuses its tap.
    hw().inject(sim::Fault{sim::HALCall::createProcessTap, {}, {}, kAudioHardwareUnspecifiedError, -1});
    controller->adjustAppVolume(0.5F, "com.example.music");
    // This lets the routing pass run into the refused tap. As the permission is authorized by now,
    // the notice must be notApplied and not openSettings, which would send the person to the wrong
    // place.
    mac.time().advance(0.25);
    controller->refreshPanel();
    EXPECT_EQ(app("com.example.music")->volumeNotice, Notice::notApplied);
    EXPECT_TRUE(app("com.example.music")->status.has_value()) << "the status says why; the notice does not hide it";
}

TEST_F(MenuBar, ChoicesThatCouldNotBeSavedShowANoticeUntilAWriteSucceeds) {
    start();
    controller->showAppPanel();
    EXPECT_EQ(state().unsavedReason, std::nullopt);
    // Shared with the failure, which the fixture's teardown may still ask.
    const auto error = std::make_shared<int>(ENOSPC);
    // The function returns an errno value, and 0 lets the write through. Changing *error therefore
    // switches the failure on and off without installing a new function.
    defaults->failWritesForTesting([error] { return *error; });

    controller->selectOutput("usb-dac-0001", "com.example.music");
    EXPECT_EQ(state().unsavedReason, "No space left on device") << "at once";
    EXPECT_EQ(app("com.example.music")->selections, UIDs{"usb-dac-0001"}) << "the choice stands";
    EXPECT_EQ(app("com.example.music")->liveOutputs, UIDs{"usb-dac-0001"}) << "and is routed";

    *error = 0;  // space came back; the retry 30 s after the failure writes it
    // The panel opened and the write failed at the same simulated time. At 29.5 s the retry is not
    // due; it comes at 30 s, and the poll near 30.4 s (38 times 0.8 s) drops the notice, inside
    // the 31 s that have passed after the next advance.
    mac.time().advance(29.5);
    EXPECT_EQ(state().unsavedReason, "No space left on device");
    mac.time().advance(1.5);
    EXPECT_EQ(state().unsavedReason, std::nullopt) << "the panel's poll saw the write";
    // A second UserDefaults object on the same path reads the file, which proves that the rules
    // reached the disk and not just memory.
    EXPECT_EQ(UserDefaults(defaults->path()).object(SavedRoutes::kRulesKey),
              PropertyList(SavedRoutes::encodeRules(controller->routing().saved().rules())));

    // A volume is a choice too, and the next change that is written drops
    // the notice without waiting.
    *error = EROFS;
    controller->adjustAppVolume(0.5F, "com.example.music");
    EXPECT_EQ(state().unsavedReason, "Read-only file system") << "at once, without a poll";
    EXPECT_EQ(app("com.example.music")->volume, 0.5F);
    *error = 0;
    controller->selectOutput("hdmi-display-0003", "com.example.music");
    EXPECT_EQ(state().unsavedReason, std::nullopt);

    // Closed while it failed, the panel shows it when it opens again.
    *error = ENOSPC;
    item->onButtonClick();
    // This goes to the saved routes directly, past the controller, so no action refreshes the
    // panel; its poll stopped when it closed.
    controller->routing().saved().toggle(std::nullopt, "com.example.music");
    EXPECT_EQ(state().unsavedReason, std::nullopt) << "not refreshed while closed";
    item->onButtonClick();
    EXPECT_EQ(state().unsavedReason, "No space left on device");
}

TEST_F(MenuBar, TheIconFollowsPlaybackUpdatesAndMotion) {
    // Without the permission the monitor cannot measure the sound, so the most it can report is
    // that a stream is open.
    setPermission("denied");
    start();
    ASSERT_FALSE(item->icons.empty());
    // An icon holds the playback state, whether an update is available and whether motion is
    // reduced. The first one is drawn before playback is known, hence idle.
    EXPECT_EQ(item->icons.front(), (StandInStatusItem::Icon{AudioPlaybackState::idle, false, false}));
    EXPECT_EQ(item->icons.back().playback, AudioPlaybackState::streamOpen) << "music plays, unmeasured";
    EXPECT_EQ(controller->playbackState(), AudioPlaybackState::streamOpen);
    auto monitor = controller->playbackMonitorForTesting();
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->streamPollForTesting()->interval(), fromSeconds(0.75));

    item->reduceMotionSetting = true;
    item->onDisplayOptionsChange();
    EXPECT_EQ(item->icons.back(), (StandInStatusItem::Icon{AudioPlaybackState::streamOpen, false, true}));

    controller->showAppPanel();
    const auto shows = item->shows;
    // One update notice has to reach both the icon and the open panel, and must refresh that panel
    // without opening it a second time.
    UpdateManager::shared().setAvailableForTesting("2.1");
    mac.time().runUntilIdle();
    EXPECT_EQ(item->icons.back(), (StandInStatusItem::Icon{AudioPlaybackState::streamOpen, true, true}));
    EXPECT_EQ(state().updateVersion, "2.1") << "the panel refreshed";
    EXPECT_EQ(item->shows, shows);

    // The test calls the routing controller's callback itself, which shows that the controller
    // passes a new permission on to the playback monitor.
    controller->routing().onCapturePermissionChange(CapturePermission::Status::authorized);
    EXPECT_EQ(monitor->permission, CapturePermission::Status::authorized);
    EXPECT_TRUE(monitor->isMeteringForTesting()) << "the monitor measures at once";

    // The weak pointer shows whether stopAll() gives up the last owner. The test's own pointer
    // must go first, or the monitor would live on and expired() would stay false.
    const std::weak_ptr<AudioPlaybackMonitor> released = monitor;
    monitor.reset();
    controller->stopAll();
    EXPECT_FALSE(item->shown);
    EXPECT_TRUE(released.expired());
    EXPECT_EQ(item->iconStops, 1);
    // Measuring had opened a tap on the hardware; none may outlive the stopped controller.
    EXPECT_TRUE(hw().tapIDs().empty());
    const auto icons = item->icons.size();
    // The update state changes once more after the stop, so a subscription left in place would add
    // another icon.
    UpdateManager::shared().setAvailableForTesting(std::nullopt);
    mac.time().runUntilIdle();
    EXPECT_EQ(item->icons.size(), icons) << "a stopped controller leaves the icon alone";
}

TEST_F(MenuBar, QuitAndUpdateActionsReachTheApplication) {
    // An update dialog that counts the errors it shows: a check of the
    // person's own with no feed configured ends in one, a scheduled check
    // in none.
    struct Dialog : UserDriver {
        int errors = 0;
        void showUpdateFound(const UpdateItem&, const UpdateState&, std::function<void(UserUpdateChoice)>) override {}
        void showUpdaterError(const UpdateError&) override { ++errors; }
    };
    const auto dialog = std::make_shared<Dialog>();
    // The manager is replaced before start(), so the controller's start-up check already runs
    // against the counting dialog. The fixture's destructor puts back the manager that was there
    // before the test.
    UpdateManager::setShared(UpdateManager::make({UpdaterConfiguration{}, dialog}));
    start();
    ASSERT_EQ(dialog->errors, 0) << "the check at start is not the person's";
    controller->showAppPanel();
    item->content.quit();
    EXPECT_EQ(terminations, 1);
    // Opening the panel has activated the program already, so the update check is measured against
    // the count at this point.
    const int before = activations;
    item->content.checkForUpdates();
    EXPECT_FALSE(item->shown) << "the popover makes way for the update dialog";
    EXPECT_EQ(activations, before + 1);
    EXPECT_EQ(dialog->errors, 1) << "the person's own check reached the updater";
}

}  // namespace
