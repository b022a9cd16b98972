// The popover's real views over a real menu-bar controller on the simulated
// Mac, read as a screen reader reads them (accessible names, descriptions
// and states) and driven with real mouse and key events.
#include <QTemporaryDir>
#include <fstream>
#include <cmath>

#include "application/launch/Autostart.h"
#include "application/updates/UpdateManager.h"
#include "application/ui/SymbolIcons.h"
#include "platform/foundation/Bundle.h"
#include "tests/application/ui/PopoverFixture.h"
#include "tests/application/ui/Eventually.h"

namespace {

using Role = QAccessible::Role;

// The simulated processes are removed before the popover opens, so it is built with no app at all.
// Neither app heading may appear then, while the parts that do not depend on apps (title, system
// output, device volumes, options) must still be there.
TEST_F(PopoverView, WithoutAppsTheListSaysNothingPlays) {
    for (const auto id : hw().processIDs()) hw().removeProcess(id);
    open();
    EXPECT_TRUE(shown("No apps are playing"));
    EXPECT_FALSE(shown("Other apps"));
    EXPECT_FALSE(shown("Playing apps"));
    EXPECT_TRUE(shown("Vantrel"));
    EXPECT_TRUE(shown("System output: Built-in Speakers"));
    EXPECT_TRUE(shown("Device volume"));
    EXPECT_TRUE(shown("Vantrel options"));
}

TEST_F(PopoverView, SavedAppsThatDoNotPlayAreOpenAmongTheOtherApps) {
    for (const auto id : hw().processIDs()) hw().removeProcess(id);
    // The controller has to exist before the popover does, because the saved output is toggled
    // through its routing; open() then draws a list that already knows the rule.
    start();
    controller->routing().saved().toggle(Target{"usb-dac-0001", "USB Audio DAC", {}}, "com.example.music");
    open();
    EXPECT_TRUE(shown("No apps are playing"));
    EXPECT_EQ(description(one("Other apps", Role::Button)), "Expanded");
    EXPECT_EQ(description(one("Music Player", Role::Button)), "Expanded");
    EXPECT_TRUE(shown("App volume for Music Player"));
}

TEST_F(PopoverView, AnExpandedAppThatStopsMovesToTheOpenOtherApps) {
    open();
    EXPECT_EQ(description(one("Browser", Role::Button)), "Expanded");
    EXPECT_EQ(description(one("Other apps", Role::Button)), "Collapsed");
    EXPECT_FALSE(shown("Video Call"));
    hw().setProcessPlaying(*hw().processWithPID(602), false);
    refresh();
    EXPECT_EQ(description(one("Other apps", Role::Button)), "Expanded");
    EXPECT_EQ(description(one("Browser", Role::Button)), "Expanded");
    EXPECT_TRUE(shown("Video Call"));

    // A tap (once the moved cards have been seen) collapses the card,
    // another expands another.
    mac.time().advance(PanelModel::kMovedClickGrace);
    click(one("Browser", Role::Button));
    EXPECT_EQ(description(one("Browser", Role::Button)), "Collapsed");
    EXPECT_FALSE(shown("App volume for Browser"));
    click(one("Music Player", Role::Button));
    EXPECT_EQ(description(one("Music Player", Role::Button)), "Expanded");
    EXPECT_TRUE(shown("App volume for Music Player"));
}

// Reduced motion, and changes that come from the state rather than a tap,
// show the new height at once; a tap otherwise grows it over 0.15 s. The
// height the group asks for is read the moment the expansion changes (the
// views' bindings, connected first, have followed it by then).
TEST_F(PopoverView, OnlyTapsAnimateAndNotWithReducedMotion) {
    for (const bool animates : {false, true}) {
        SCOPED_TRACE(animates ? "with motion" : "with reduced motion");
        open(animates);
        QQuickItem* others = byObjectName(QStringLiteral("otherAppCards"));
        ASSERT_NE(others, nullptr);
        ASSERT_EQ(preferredHeight(others), 0.0);
        // What the group asks for and what it would take, at each change.
        std::vector<std::pair<double, double>> atChange;
        QObject::connect(window->panelModel(), &PanelModel::expansionChanged, others, [&] {
            atChange.emplace_back(preferredHeight(others), others->property("openHeight").toDouble());
        });

        click(one("Other apps", Role::Button));
        const double opened = others->property("openHeight").toDouble();
        ASSERT_GT(opened, 0.0);
        ASSERT_EQ(atChange.size(), 1U);
        if (animates) {
            EXPECT_EQ(atChange.back().first, 0.0) << "the group jumped open";
        } else {
            EXPECT_EQ(atChange.back().first, opened);
        }
        EXPECT_TRUE(eventually([&] { return std::abs(preferredHeight(others) - opened) < 1e-6; }))
            << preferredHeight(others) << " against " << opened;
        click(one("Other apps", Role::Button));
        EXPECT_TRUE(eventually([&] { return std::abs(preferredHeight(others)) < 1e-6; })) << preferredHeight(others);

        // The expanded app stops: the group opens for it at once.
        hw().setProcessPlaying(*hw().processWithPID(602), false);
        refresh();
        ASSERT_EQ(atChange.size(), 3U);
        EXPECT_GT(atChange.back().first, 0.0);
        EXPECT_EQ(atChange.back().first, atChange.back().second);
        hw().setProcessPlaying(*hw().processWithPID(602), true);
        refresh();
        window.reset();
    }
}

TEST_F(PopoverView, RowsSayWhatEachOutputIsToTheApp) {
    start();
    auto& saved = controller->routing().saved();
    Workspace::shared().applicationInstalled({"com.example.editor", "/Applications/Text Editor.app", "editor"});
    // No simulated device answers to the UID "kitchen", which makes this saved output the offline
    // one, while "virtual-loop-0005" is connected. The app thus has one saved output of each kind.
    saved.toggle(Target{"kitchen", "Kitchen", {}}, "com.example.editor");
    saved.toggle(Target{"virtual-loop-0005", "Virtual Loopback", {}}, "com.example.editor");
    open();
    click(one("Other apps", Role::Button));
    click(one("Text Editor", Role::Button));
    ASSERT_EQ(description(one("Text Editor", Role::Button)), "Expanded");

    // The name finds the row's button, the value is its accessible description and the help its
    // help text. The help repeats the row's name except for the offline output, where it tells
    // what a click would do.
    struct Case {
        const char* name;
        const char* value;
        const char* help;
    };
    const Case cases[] = {
        {"Follow System", "Not selected", "Follow System"},
        {"Built-in Speakers", "Current system output", "Built-in Speakers"},
        {"USB Audio DAC", "Not selected", "USB Audio DAC"},
        {"Virtual Loopback", "Saved output", "Virtual Loopback"},  // saved: among the main rows
        {"Kitchen", "Saved output, offline", "Remove saved output"},
    };
    for (const auto& c : cases) {
        QQuickItem* row = one(c.name, Role::Button);
        EXPECT_EQ(description(row), c.value) << c.name;
        EXPECT_EQ(help(row), c.help) << c.name;
    }
    EXPECT_TRUE(shown("Not applied · System Audio Recording required") == false);
    EXPECT_EQ(named("Virtual outputs", Role::Button).size(), 1U) << "only the system section's: none left for the app's";

    // Clicking the offline output removes it.
    click(one("Kitchen", Role::Button));
    // The whole rule is compared, so the test also fails if removing Kitchen takes the other saved
    // output with it or changes it.
    EXPECT_EQ(saved.rules().at("com.example.editor"), (std::vector<Target>{{"virtual-loop-0005", "Virtual Loopback", {}}}));
    EXPECT_FALSE(shown("Kitchen"));
}

// A long device name is cut at its end in an app's output rows, and in the
// middle as a card's destination (within 174 points) and in the volume list.
TEST_F(PopoverView, LongNamesAreCutWhereTheyShouldBe) {
    // The name has to be too long for each place that draws it, or nothing would be cut and the
    // modes below would prove little.
    sim::DeviceSpec long_;
    long_.uid = "long-0001";
    long_.name = "Conference Room Ceiling Speaker Array, North Wall, Second Floor";
    long_.transport = kAudioDeviceTransportTypeUSB;
    long_.volumes[0] = {};
    hw().addDevice(long_);
    open();
    // Choosing the device makes its name the card's destination as well, so the same text now
    // stands in three places: the output row, the destination and the volume list.
    click(one(long_.name, Role::Button));
    mac.time().runUntilIdle();
    refresh();
    ASSERT_EQ(state().destination(*app("com.example.browser")), long_.name);

    std::vector<std::pair<QQuickItem*, Qt::TextElideMode>> found;
    walkTexts(QString::fromStdString(long_.name), [&](QQuickItem* text) {
        found.emplace_back(text, static_cast<Qt::TextElideMode>(text->property("elide").toInt()));
    });
    std::vector<Qt::TextElideMode> modes;
    for (const auto& [text, mode] : found) {
        // The elide mode only says where a text would be cut; `truncated` is true when characters
        // were in fact left out. Both are needed to know that the cut is seen.
        EXPECT_TRUE(text->property("truncated").toBool()) << "a text in mode " << mode << " shows it whole";
        modes.push_back(mode);
    }
    // The destination, the only text of them with a cap.
    const auto capped = std::count_if(found.begin(), found.end(), [](const auto& text) {
        return text.second == Qt::ElideMiddle && text.first->width() <= 174.0;
    });
    EXPECT_EQ(capped, 1);
    // Texts are found in the order of the item tree, which is not what is tested. Sorting by the
    // enum's value puts ElideRight (1) before ElideMiddle (2), as in the expected list.
    std::sort(modes.begin(), modes.end());
    // The card's destination and the volume row: middle; the output row: end.
    EXPECT_EQ(modes, (std::vector<Qt::TextElideMode>{Qt::ElideRight, Qt::ElideMiddle, Qt::ElideMiddle}));
}

TEST_F(PopoverView, ClicksAndSliderMovesReachTheController) {
    open();
    // Browser is expanded and follows the system: "Follow System" does nothing.
    click(one("Follow System", Role::Button));
    // The app has no saved output yet, so this choice must not even reach the controller. The same
    // click further down, made while the DAC is saved, does count.
    EXPECT_EQ(selects, 0);
    EXPECT_EQ(description(one("Follow System", Role::Button)), "Selected");
    // One group belongs to the system section and one to the app. The app's is there because the
    // virtual output is neither saved for Browser nor the one it plays on.
    EXPECT_EQ(named("Virtual outputs", Role::Button).size(), 2U) << "the app's, for an output it does not use";

    click(one("USB Audio DAC", Role::Button));
    EXPECT_EQ(selects, 1);
    EXPECT_TRUE(controller->routing().saved().rules().contains("com.example.browser"));
    EXPECT_EQ(description(one("USB Audio DAC", Role::Button)), "Current output, selected");
    EXPECT_EQ(description(one("Follow System", Role::Button)), "Not selected");
    click(one("Follow System", Role::Button));
    EXPECT_EQ(selects, 2);
    // Going back to the system removes the app's entry altogether; an empty list left under its
    // identifier would fail here.
    EXPECT_FALSE(controller->routing().saved().rules().contains("com.example.browser"));

    // The slider's left quarter: a quarter of the volume, in hundredths.
    click(one("App volume for Browser", Role::Slider), 0.25);
    const auto& overrides = controller->routing().saved().volumes().overrides();
    ASSERT_TRUE(overrides.contains("com.example.browser"));
    const float volume = overrides.at("com.example.browser");
    // The click lands at a quarter of the item's width, which need not be exactly a quarter of the
    // slider's range, hence the tolerance of 0.05.
    EXPECT_NEAR(volume, 0.25F, 0.05F);
    // Rounding a value already in hundredths leaves it as it is. A raw 0.2473 would pass the check
    // above but fail here, as rounding turns it into 0.25.
    EXPECT_FLOAT_EQ(volume, AppOutputPopoverModel::roundedVolume(volume)) << "handed on in hundredths";

    // Ctrl+Q quits.
    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
    settle();
    EXPECT_EQ(terminations, 1);
}

TEST_F(PopoverView, TheUpdateButtonAndTheOptionsMenuCheckForUpdates) {
    // The new version is known before the popover opens, so the button belongs to its first
    // drawing; the change while it is open is tested at the end.
    UpdateManager::shared().setAvailableForTesting("2.1");
    mac.time().runUntilIdle();
    open();
    click(one("Update to 2.1…", Role::Button));
    EXPECT_EQ(updateChecks, 1);

    click(one("Vantrel options", Role::Button));
    EXPECT_TRUE(shown("Quit Vantrel"));
    EXPECT_TRUE(shown("Ctrl+Q")) << "the menu shows the shortcut";
    click(one("Check for Updates…"));
    EXPECT_EQ(updateChecks, 2);
    // Quit stands in the same menu, so this makes sure that checking for updates did not reach the
    // wrong action.
    EXPECT_EQ(terminations, 0);

    // Clearing the version must take the button away from the open popover. The manager is one
    // shared object, so this also leaves no version behind for whatever runs next.
    UpdateManager::shared().setAvailableForTesting(std::nullopt);
    mac.time().runUntilIdle();
    settle();
    EXPECT_FALSE(shown("Update to 2.1…"));
}

TEST_F(PopoverView, PlayingTogetherIsOfferedWhenItWouldChangeSomething) {
    open();
    EXPECT_TRUE(shown("Controlled by device"));
    EXPECT_FALSE(shown("Play Together")) << "the group starts closed";
    click(one("System playback on multiple devices", Role::Button));
    QQuickItem* play = one("Play Together", Role::Button);
    ASSERT_NE(play, nullptr);
    EXPECT_FALSE(play->isEnabled());
    // The system output starts ticked: one device.
    QQuickItem* speakers = one("Built-in Speakers", Role::CheckBox);
    ASSERT_NE(speakers, nullptr);
    EXPECT_TRUE(speakers->property("checked").toBool());
    EXPECT_FALSE(play->isEnabled()) << "one device";
    // The second argument is how far across the item the click lands, here 5 % from the left edge,
    // just as 0.25 hits a slider at its quarter.
    click(one("USB Audio DAC", Role::CheckBox), 0.05);
    // The speakers were ticked from the start, so the DAC is the second device, and two are enough
    // to play together.
    EXPECT_TRUE(play->isEnabled());
    click(play);
    mac.time().runUntilIdle();
    settle();
    // While a session runs the offer is called "Apply Changes", so it is looked up anew. It stays
    // disabled as long as the ticked devices are the ones playing.
    QQuickItem* applyChanges = one("Apply Changes", Role::Button);
    ASSERT_NE(applyChanges, nullptr);
    EXPECT_FALSE(applyChanges->isEnabled()) << "nothing would change";
    EXPECT_TRUE(shown("Stop Playing Together"));
    EXPECT_TRUE(shown("2 active"));
    EXPECT_EQ(description(one("USB Audio DAC", Role::CheckBox)), "Playing together");
    click(one("HDMI Display", Role::CheckBox), 0.05);
    // What counts is the difference between ticked and playing devices, not that something was
    // clicked: three against two enables the button, and unticking HDMI makes it two against two
    // again.
    EXPECT_TRUE(applyChanges->isEnabled()) << "a third device";
    click(one("HDMI Display", Role::CheckBox), 0.05);
    EXPECT_FALSE(applyChanges->isEnabled()) << "back to the devices playing";
    click(one("Stop Playing Together", Role::Button));
    mac.time().runUntilIdle();
    settle();
    EXPECT_TRUE(shown("Play Together"));
    EXPECT_FALSE(shown("Stop Playing Together"));
}

// Each list scrolled so that a button shows only its top few pixels above
// the list's lower edge: a click on what shows of it presses it, as it would
// anywhere else in the list. The lists never scroll sideways, so nothing
// along that edge may take the click instead.
TEST_F(PopoverView, AButtonHalfUnderAListsLowerEdgeTakesAClickOnWhatShowsOfIt) {
    struct Case {
        std::string list;
        std::function<void()> prepare;
        std::string button;
        std::function<bool()> pressed;
    };
    const std::vector<Case> cases = {
        {"the app list", [this] { click(one("Other apps", Role::Button)); }, "Video Call",
         [this] { return description(one("Video Call", Role::Button)) == "Expanded"; }},
        {"the system section",
         [this] {
             click(one("System playback on multiple devices", Role::Button));
             click(one("USB Audio DAC", Role::CheckBox), 0.05);
         },
         "Play Together", [this] { return shown("Stop Playing Together") && shown("2 active"); }},
    };
    constexpr double shownHeight = 6;
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        c.prepare();
        QQuickItem* button = one(c.button, Role::Button);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled());
        QQuickItem* list = button->parentItem();
        while (list && !list->inherits("QQuickFlickable")) list = list->parentItem();
        ASSERT_NE(list, nullptr);

        auto* content = list->property("contentItem").value<QQuickItem*>();
        const double contentY = button->mapToItem(content, QPointF(0, 0)).y() + shownHeight - list->height();
        ASSERT_GT(contentY, 0.0) << "the list scrolls far enough";
        list->setProperty("contentY", contentY);
        settle();
        const QPointF listBottom = list->mapToScene(QPointF(0, list->height()));
        const QPointF at = button->mapToScene(QPointF(button->width() / 2, shownHeight / 2));
        ASSERT_NEAR(listBottom.y() - at.y(), shownHeight / 2, 0.5) << "the point clicked shows";

        QTest::mouseClick(window.get(), Qt::LeftButton, {}, at.toPoint());
        mac.time().runUntilIdle();
        settle();
        EXPECT_TRUE(c.pressed()) << "the click pressed \"" << c.button << '"';
    }
}

// Unticking one of three devices playing together would still leave two.
TEST_F(PopoverView, UntickingADevicePlayingTogetherOffersTheChange) {
    open();
    auto& controls = *controller->systemControls();
    // The session is set up through the controls instead of by clicks. The popover is already
    // open, so it also has to follow a change it did not make itself.
    controls.setSelection({"BuiltInSpeakerDevice", "usb-dac-0001", "hdmi-display-0003"});
    controls.apply();
    ASSERT_TRUE(controls.session()) << controls.message().value_or("no message");
    mac.time().runUntilIdle();
    settle();
    click(one("System playback on multiple devices", Role::Button));
    QQuickItem* applyChanges = one("Apply Changes", Role::Button);
    ASSERT_NE(applyChanges, nullptr);
    // Three devices are ticked and the same three play, so there is nothing to apply until one is
    // unticked.
    EXPECT_FALSE(applyChanges->isEnabled());
    click(one("HDMI Display", Role::CheckBox), 0.05);
    EXPECT_TRUE(applyChanges->isEnabled());
    click(applyChanges);
    mac.time().runUntilIdle();
    settle();
    // Applying narrows the running session to the two devices left, and the view's count must
    // agree with the controls.
    EXPECT_EQ(controls.active(), (UIDs{"BuiltInSpeakerDevice", "usb-dac-0001"}));
    EXPECT_TRUE(shown("2 active"));
}

TEST_F(PopoverView, ASuspendedSessionWaitsAndCanBeCancelled) {
    open();
    suspendPlayingTogether();
    const auto& controls = *controller->systemControls();
    // The helper has to leave a suspended intent behind; without one there would be nothing to
    // wait for or cancel, so the test stops here with the controls' own message.
    ASSERT_TRUE(controls.intent().suspension) << controls.message().value_or("no message");
    // This is checked before the section is opened, so the user learns of the wait even while the
    // group is closed.
    EXPECT_TRUE(shown("Waiting to reconnect"));
    click(one("System playback on multiple devices", Role::Button));
    click(one("Cancel Auto-Restore", Role::Button));
    mac.time().runUntilIdle();
    settle();
    EXPECT_FALSE(controls.intent().suspension);
    EXPECT_FALSE(shown("Waiting to reconnect"));
    EXPECT_FALSE(shown("Cancel Auto-Restore"));
}

TEST_F(PopoverView, ChoicesThatCouldNotBeSavedAreSaidUnderTheHeaderUntilTheyAre) {
    const std::string notice = "Your choices could not be saved: No space left on device";
    open();
    EXPECT_FALSE(shown(notice));
    // Shared with the failure, which the fixture's teardown may still ask.
    const auto error = std::make_shared<int>(ENOSPC);
    defaults->failWritesForTesting([error] { return *error; });
    click(one("USB Audio DAC", Role::Button));
    EXPECT_EQ(description(one("USB Audio DAC", Role::Button)), "Current output, selected") << "the choice stands";
    QQuickItem* said = one(notice, Role::StaticText);
    ASSERT_NE(said, nullptr);
    QQuickItem* options = one("Vantrel options", Role::Button);
    ASSERT_NE(options, nullptr);
    EXPECT_GT(said->mapToScene(QPointF(0, 0)).y(), options->mapToScene(QPointF(0, options->height())).y())
        << "below the header";
    for (QQuickItem* parent = said->parentItem(); parent; parent = parent->parentItem()) {
        EXPECT_FALSE(parent->inherits("QQuickFlickable")) << "in view however the lists are scrolled";
    }

    *error = 0;  // the retry 30 s after the failure writes it
    mac.time().advance(31);
    settle();
    EXPECT_FALSE(shown(notice));
}

TEST_F(PopoverView, TheUnsavedNoticeTakesItsRoomFromTheHeightLimit) {
    for (const auto id : hw().processIDs()) hw().removeProcess(id);
    start();
    // More apps with a saved output than fit: the lists fill the limit.
    for (int i = 1; i <= 14; ++i) {
        const std::string id = "com.example.app" + std::to_string(i);
        Workspace::shared().applicationInstalled({id, "/Applications/App " + std::to_string(i) + ".app", "app"});
        controller->routing().saved().toggle(Target{"usb-dac-0001", "USB Audio DAC", {}}, id);
    }
    const auto error = std::make_shared<int>(ENOSPC);
    defaults->failWritesForTesting([error] { return *error; });
    controller->routing().saved().toggle(Target{"hdmi-display-0003", "HDMI Display", {}}, "com.example.app1");
    open();
    ASSERT_NE(one("Your choices could not be saved: No space left on device", Role::StaticText), nullptr);
    auto* column = window->rootObject()->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(column, nullptr);
    const double header = column->childItems().front()->height();
    EXPECT_DOUBLE_EQ(window->rootObject()->height(), header + 460 + 1)
        << "the notice and the two lists share the height limit";
}

TEST_F(PopoverView, AVolumeNotInEffectSaysWhyAndItsButtonAsks) {
    // The permission has not been decided, and a request for it will be turned down. That lets the
    // slider's move below cause both the question and the refusal.
    setPermission("undetermined", false);
    open();
    click(one("App volume for Browser", Role::Slider), 0.5);
    mac.time().runUntilIdle();
    refresh();
    // The request made by the slider was not granted: the settings are next.
    EXPECT_TRUE(shown("Not applied · System Audio Recording required"));
    QQuickItem* settings = one("Open System Settings", Role::Button);
    ASSERT_NE(settings, nullptr);
    // The shared workspace may already hold opened URLs, so the test counts the one added by the
    // click instead of expecting a fixed number.
    const auto opened = Workspace::shared().openedURLs().size();
    click(settings);
    EXPECT_EQ(Workspace::shared().openedURLs().size(), opened + 1);
}

// An output the app's sound reaches is among its main rows even when it is
// virtual and not saved; the app's "Virtual outputs" group then lacks it.
TEST_F(PopoverView, AVirtualOutputTheAppPlaysOnIsAmongItsMainRows) {
    struct Case {
        const char* name;
        // The step that brings the app's sound to the virtual output. It runs while the popover is
        // open, so the row has to move out of the closed group live.
        std::function<void()> reach;
    };
    const Case cases[] = {
        {"as the system output",
         [this] { hw().setDefaultOutput(*hw().deviceWithUID("virtual-loop-0005")); }},
        {"playing together",
         [this] {
             auto& controls = *controller->systemControls();
             controls.setSelection({"usb-dac-0001", "virtual-loop-0005"});
             controls.apply();
             ASSERT_TRUE(controls.session()) << controls.message().value_or("no message");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_EQ(description(one("Browser", Role::Button)), "Expanded");
        ASSERT_FALSE(shown("Virtual Loopback")) << "behind the app's closed group";
        c.reach();
        mac.time().runUntilIdle();
        refresh();
        // Without this the row could stand among the main ones merely because the output was
        // saved, which is a different rule.
        ASSERT_FALSE(controller->routing().saved().rules().contains("com.example.browser"));
        // Browser follows the system in both rounds, so the output is described as the system's,
        // whether it is the default device or one of those playing together.
        EXPECT_EQ(description(one("Virtual Loopback", Role::Button)), "Current system output");
        EXPECT_EQ(named("Virtual outputs", Role::Button).size(), 1U) << "only the system section's";
        // Both rounds use the same simulated Mac. Playing together ends first, the window goes
        // before the controller it draws, queued work runs out, and only then is the default
        // output put back, so the second round again starts with the loopback behind the closed
        // group.
        controller->systemControls()->stopPlayback();
        window.reset();
        controller->stopAll();
        controller.reset();
        mac.time().runUntilIdle();
        hw().setDefaultOutput(*hw().deviceWithUID("BuiltInSpeakerDevice"));
    }
}

TEST_F(PopoverView, AnOfflineSavedOutputIsMarkedSavedAndOffline) {
    start();
    controller->routing().saved().toggle(Target{"kitchen", "Kitchen", {}}, "com.example.browser");
    // The rule was written straight into the saved outputs, so the routing is refreshed to take it
    // up before the popover is drawn.
    controller->routing().refresh();
    open();
    ASSERT_EQ(description(one("Browser", Role::Button)), "Expanded");
    QQuickItem* kitchen = one("Kitchen", Role::Button);
    ASSERT_NE(kitchen, nullptr);
    int offline = 0;
    walkTexts(QStringLiteral("Offline"), [&](QQuickItem* text) {
        ++offline;
        // The search starts at the button's parent because the word may stand beside the button in
        // the row and not inside it.
        EXPECT_TRUE(kitchen->parentItem()->isAncestorOf(text)) << "the word stands in the Kitchen row";
    });
    EXPECT_EQ(offline, 1);
    int bookmarks = 0;
    walk(kitchen, [&](QQuickItem* shownItem) {
        // The comparison adds 1 for each item that shows this icon. Its name comes from
        // SymbolIcons, so the test holds no copy of the mapping.
        bookmarks += shownItem->property("name").toString() == SymbolIcons::iconName(QStringLiteral("bookmark"));
    });
    EXPECT_EQ(bookmarks, 1) << "the row's mark";
}

// Lowered below full volume, the app's volume says why it is not in effect
// until it is: the permission is missing, then asked for, or the route is
// not running.
TEST_F(PopoverView, AVolumeNotInEffectSaysWhyAtEachStep) {
    setPermission("undetermined", false);
    start();
    // The volume is set on the routing and not with the slider, because moving the slider asks for
    // the permission by itself. The count of requests checked below must still be 0 before the
    // button is clicked.
    controller->routing().setAppVolume(0.5F, "com.example.browser");
    open();
    EXPECT_TRUE(shown("Not applied · System Audio Recording required"));
    ASSERT_EQ(permissionRequests(), 0);
    click(one("Allow Access", Role::Button));
    EXPECT_EQ(permissionRequests(), 1) << "the button asks";
    // Simulated time is not run on after the click, so the answer is still out and the waiting
    // text can be seen. Neither the button nor the earlier reason may stand beside it.
    EXPECT_TRUE(shown("Waiting for System Audio Recording permission…"));
    EXPECT_FALSE(shown("Allow Access"));
    EXPECT_FALSE(shown("Not applied · System Audio Recording required"));
    // Window and controller are let go before the permission changes, so the next controller meets
    // the new answer from its start, as after a relaunch.
    window.reset();
    controller->stopAll();
    controller.reset();
    mac.time().runUntilIdle();

    // Allowed (the volume stays saved), but the route cannot start: its
    // status says why as well.
    setPermission("granted");
    // Creating the process tap now fails. The fault is in place before open(), so the first
    // attempt to start the route already runs into it.
    hw().inject(sim::Fault{sim::HALCall::createProcessTap, {}, {}, kAudioHardwareUnspecifiedError, -1});
    open();
    mac.time().advance(0.25);
    refresh();
    EXPECT_TRUE(shown("Not applied · Waiting for audio routing"));
    // The permission is granted, so only the route is to blame and no button that deals with the
    // permission may be offered.
    EXPECT_FALSE(shown("Allow Access"));
    EXPECT_FALSE(shown("Open System Settings"));
    const auto status = app("com.example.browser")->status;
    ASSERT_TRUE(status.has_value());
    // The status must be drawn as one text exactly: missing, the user would not learn the cause;
    // twice, the card would repeat itself.
    EXPECT_EQ(named(*status, Role::StaticText).size(), 1U) << *status;
}

TEST_F(PopoverView, WithoutOutputDevicesNothingCanPlayTogether) {
    for (const auto id : hw().deviceIDs()) hw().removeDevice(id);
    open();
    EXPECT_TRUE(shown("Device volume"));
    // The volume section keeps its heading and puts this text where the device rows would be.
    EXPECT_TRUE(shown("No connected output devices"));
    click(one("System playback on multiple devices", Role::Button));
    QQuickItem* play = one("Play Together", Role::Button);
    ASSERT_NE(play, nullptr);
    // With no devices there is nothing to tick, so the two that playing together needs can never
    // be reached.
    EXPECT_FALSE(play->isEnabled());
}

TEST_F(PopoverView, TheSystemSectionSaysWhatWentWrong) {
    open();
    EXPECT_FALSE(shown(SystemOutputControls::kChooseTwoMessage));
    auto& controls = *controller->systemControls();
    // One device is fewer than playing together needs, so apply() is refused and leaves a message,
    // which the open popover must pick up.
    controls.setSelection({"usb-dac-0001"});
    controls.apply();
    mac.time().runUntilIdle();
    settle();
    QQuickItem* message = one(SystemOutputControls::kChooseTwoMessage, Role::StaticText);
    ASSERT_NE(message, nullptr);
    int marks = 0;
    // The search starts from the message's parent, since the symbol is an item beside the text and
    // not a part of it.
    walk(message->parentItem(), [&](QQuickItem* shownItem) {
        marks += shownItem->property("name").toString() == SymbolIcons::iconName(QStringLiteral("exclamationmark.circle"));
    });
    EXPECT_EQ(marks, 1) << "the message's symbol";
}

TEST_F(PopoverView, ADeviceVolumeSliderSetsTheDevicesVolume) {
    open();
    const AudioObjectID dac = *hw().deviceWithUID("usb-dac-0001");
    // The volume starts at 0.8, far from the 0.25 aimed at, so the last check cannot pass unless
    // the slider really reached the device.
    ASSERT_NEAR(*hw().volumeOf(dac, 0), 0.8F, 0.001F);
    click(one("Device volume for USB Audio DAC", Role::Slider), 0.25);
    mac.time().runUntilIdle();
    EXPECT_NEAR(*hw().volumeOf(dac, 0), 0.25F, 0.05F);
}

TEST_F(PopoverView, TheOptionsMenuQuits) {
    open();
    click(one("Vantrel options", Role::Button));
    click(one("Quit Vantrel", Role::MenuItem));
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(updateChecks, 0);
}

// "Start at Login" in the options menu is ticked while the autostart entry
// is there: ticking it writes the entry, unticking removes it, and a change
// that cannot be made leaves the tick as it is and says why under the
// header.
TEST_F(PopoverView, StartAtLoginFollowsTheAutostartEntry) {
    const auto entry = Autostart::entryPath();
    ASSERT_TRUE(entry.string().starts_with(home.root().string())) << "the test's own configuration";
    open();
    const auto menuItem = [this] {
        click(one("Vantrel options", Role::Button));
        return one("Start at Login", Role::MenuItem);
    };
    const auto ticked = [](QQuickItem* shown) { return shown && shown->property("checked").toBool(); };
    QQuickItem* startAtLogin = menuItem();
    EXPECT_FALSE(ticked(startAtLogin));
    click(startAtLogin);
    EXPECT_TRUE(std::filesystem::is_regular_file(entry));
    {
        // The entry starts the program that runs, wherever it was put (the
        // build folder's, here).
        std::ifstream in(entry);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto running = Bundle::main().executablePath();
        ASSERT_TRUE(running && running->is_absolute());
        EXPECT_NE(text.find("\nExec=" + Autostart::execValue(*running) + "\n"), std::string::npos) << text;
    }
    EXPECT_TRUE(ticked(menuItem()));
    click(one("Start at Login", Role::MenuItem));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(ticked(menuItem()));
    QTest::keyClick(window.get(), Qt::Key_Escape);
    settle();

    // A folder in the entry's place: it reads as there, and cannot be removed.
    std::filesystem::create_directories(entry / "inside");
    window->close();
    settle();
    open();
    startAtLogin = menuItem();
    EXPECT_TRUE(ticked(startAtLogin));
    click(startAtLogin);
    const std::string note = "Start at Login could not be turned off: cannot remove " + entry.string() + ": Is a directory";
    EXPECT_TRUE(shown(note));
    EXPECT_TRUE(ticked(menuItem())) << "still on, as it is";
    EXPECT_EQ(terminations, 0);
    EXPECT_EQ(updateChecks, 0);
}

TEST_F(PopoverView, AClosedPopoverLetsGoOfTheModelsItDrew) {
    open();
    // The panel model belongs to the window, and closing a window does not destroy it. The pointer
    // therefore stays usable until window.reset() at the end.
    auto* model = window->panelModel();
    ASSERT_NE(model, nullptr);
    window->close();
    // What the menu-bar controller does on quitting: its model goes first.
    controller->stopAll();
    controller.reset();
    // With the controller gone these calls have nobody to hand their request to, so they must do
    // nothing: both counts stay 0 and nothing that was destroyed is touched.
    model->select(QStringLiteral("com.example.music"), QStringLiteral("usb-dac-0001"));
    model->quit();
    EXPECT_EQ(selects, 0);
    EXPECT_EQ(terminations, 0);
    window.reset();  // stops observing nothing that is gone
}

}  // namespace

// An app whose icon the program has none of its own for (one a desktop entry
// names) is drawn through the desktop's icons.
TEST_F(PopoverView, AnAppsDesktopIconIsDrawn) {
    RunningApplication player;
    // The same process identifier and bundle identifier are given to the simulated audio process
    // below, which lets the playing sound be matched with this app and its icon.
    player.processIdentifier = 7100;
    player.bundleIdentifier = "org.example.Player";
    player.localizedName = "Player";
    player.bundleURL = "/usr/share/applications/org.example.Player.desktop";
    // The folder is deleted with this object at the end of the test, so the icon file is there for
    // as long as the popover draws it.
    const QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("player.svg"));
    // One of the program's own icons is copied out to a plain file, which gives a valid SVG at a
    // path that the program does not know.
    ASSERT_TRUE(QFile::copy(QStringLiteral(":/icons/vantrel/apps/app-video.svg"), file));
    player.icon = file.toStdString();
    Workspace::shared().applicationLaunched(player);
    hw().addProcess({7100, "org.example.Player", true, {}});
    open();
    const auto card = one("Player", QAccessible::Button);
    ASSERT_NE(card, nullptr);
    std::vector<QQuickItem*> images;
    walk(window->contentItem(), [&](QQuickItem* candidate) {
        // An "image" URL is one that QML hands to an image provider. Only the desktop's icon is
        // expected to take that way, so exactly one item may match.
        if (candidate->inherits("QQuickImage") &&
            candidate->property("source").toUrl().scheme() == QStringLiteral("image")) {
            images.push_back(candidate);
        }
    });
    ASSERT_EQ(images.size(), 1U);
    EXPECT_EQ(images.front()->property("source").toUrl(), QUrl(SymbolIcons::appIconSource(file)));
    EXPECT_EQ(images.front()->property("status").toInt(), 1) << "Image.Ready";
    // An Image takes its implicit size from the picture it loaded, so a width above 0 shows that
    // the provider returned real pixels.
    EXPECT_GT(images.front()->property("implicitWidth").toDouble(), 0);
}

namespace {

// The user aims at a row; before the click lands, the app stops and its
// card moves from "Playing apps" down among the other apps. The click then
// falls on whatever now lies where the row was — the card's "Follow System",
// which drops the app's saved outputs. A click on a card that moved a
// moment ago does nothing; once the list has stood still it acts again.
TEST_F(PopoverView, AClickOnACardThatJustMovedDoesNothing) {
    start();
    auto& saved = controller->routing().saved();
    const Target dac{"usb-dac-0001", "USB Audio DAC", {}};
    saved.toggle(dac, "com.example.music");
    open();
    click(one("Music Player", Role::Button));
    ASSERT_EQ(description(one("Music Player", Role::Button)), "Expanded");
    // The first device row, just under "Follow System".
    const State::Output first = state().outputs.front();
    QQuickItem* aimed = one(first.name, Role::Button);
    ASSERT_NE(aimed, nullptr);
    scrollTo(aimed);
    settle();
    const QPoint where = aimed->mapToScene(QPointF(aimed->width() / 2, aimed->height() / 2)).toPoint();

    hw().setProcessPlaying(*hw().processWithPID(501), false);
    refresh();
    ASSERT_EQ(description(one("Other apps", Role::Button)), "Expanded") << "the card moved among the other apps";
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, where);
    settle();
    const auto savedUIDs = [&saved] {
        std::vector<std::string> uids;
        if (saved.rules().contains("com.example.music")) {
            for (const auto& target : saved.rules().at("com.example.music")) uids.push_back(target.uid);
        }
        return uids;
    };
    EXPECT_EQ(savedUIDs(), std::vector<std::string>{dac.uid}) << "the saved output stays";
    EXPECT_EQ(selects, 0) << "the click meant for the row before the move did nothing";

    // The list stood still: clicks act again, on what is shown where they land.
    mac.time().advance(1.0);
    click(one(first.name, Role::Button));
    EXPECT_EQ(selects, 1);
    EXPECT_EQ(savedUIDs(), (std::vector<std::string>{dac.uid, first.id}));
}

}  // namespace
