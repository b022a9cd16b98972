// The popover's model for the views, over a real menu-bar controller on the
// simulated Mac: the cards and rows it offers, the expansion it keeps, the
// layout heights, and the actions it hands to the controller.
#include <QLocale>
#include <cerrno>
#include <functional>
#include <optional>

#include "application/ui/PanelItems.h"
#include "application/ui/PanelModel.h"
#include "application/ui/SystemSection.h"
#include "tests/application/menubar/MenuBarFixture.h"

namespace {

// Adds an opened panel to the menu-bar fixture and records the selections that pass from the panel
// to the controller. Tests change the simulated hardware or the saved outputs, refresh the
// controller, and read the resulting cards and rows through the helpers here.
class PanelModelTest : public MenuBar {
protected:
    // Texts such as "100%" and "1" are compared literally, so the locale is pinned. previousLocale
    // is initialised before the body runs and therefore still sees the old default.
    PanelModelTest() : previousLocale(QLocale()) { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    ~PanelModelTest() override {
        // Destroyed by hand because its callback writes to selects, which is declared after it and
        // would otherwise be destroyed first.
        panel.reset();
        QLocale::setDefault(previousLocale);
    }

    /// Opens the popover; the selections the view makes are counted before
    /// they reach the controller.
    void open() {
        // A test may have called start() already, to save outputs before the panel first reads
        // them.
        if (!controller) start();
        controller->showAppPanel();
        auto content = item->content;
        // The original callback is kept and called from the wrapper put in its place. Only this
        // local copy of the content is changed, not the one the item holds.
        auto select = content.select;
        content.select = [this, select](const std::optional<std::string>& uid, const std::string& app) {
            // Recorded only when the model passes a click on, so an unchanged size means that the
            // click was ignored.
            selects.emplace_back(uid, app);
            select(uid, app);
        };
        // Opening again replaces the panel with a new one, but selects keeps what it has recorded
        // so far.
        panel = std::make_unique<PanelModel>(content, true);
    }

    // Reads one property from every object of a list, as text and in list order. A misspelt
    // property gives empty strings rather than an error, and the cast requires the list to be an
    // ObjectListModel.
    static std::vector<std::string> field(QObject* list, const char* property) {
        std::vector<std::string> result;
        for (QObject* object : static_cast<ObjectListModel*>(list)->items()) {
            result.push_back(object->property(property).toString().toStdString());
        }
        return result;
    }
    // Looks among the playing apps first, then the others; nullptr when the app is in neither
    // list.
    PanelApp* card(const std::string& id) const {
        for (QObject* list : {panel->playingApps(), panel->otherApps()}) {
            for (QObject* object : static_cast<ObjectListModel*>(list)->items()) {
                auto* app = static_cast<PanelApp*>(object);
                if (app->appId.toStdString() == id) return app;
            }
        }
        return nullptr;
    }
    // Rows are found by their shown name, and the first match wins. A missing row gives nullptr,
    // which callers have to check before they read from it.
    static PanelOutput* row(ObjectListModel* list, const std::string& name) {
        for (QObject* object : list->items()) {
            auto* output = static_cast<PanelOutput*>(object);
            if (output->name.toStdString() == name) return output;
        }
        return nullptr;
    }
    // Changing the hardware is followed by an explicit refresh, so the panel's lists are up to
    // date when this returns.
    void stopPlaying(AudioObjectID process) {
        hw().setProcessPlaying(process, false);
        controller->refreshPanel();
    }

    QLocale previousLocale;
    std::unique_ptr<PanelModel> panel;
    std::vector<std::pair<std::optional<std::string>, std::string>> selects;
};

TEST_F(PanelModelTest, PlayingCardsComeFirstAndTheFirstPlayingOneIsExpanded) {
    open();
    // Playing Browser and Music Player make up the first list, and Video Call, which is not
    // playing, the second. No card has been tapped, so the expansion checked below is the model's
    // own choice.
    EXPECT_EQ(field(panel->playingApps(), "name"), (std::vector<std::string>{"Browser", "Music Player"}));
    EXPECT_EQ(field(panel->otherApps(), "name"), std::vector<std::string>{"Video Call"});
    EXPECT_EQ(panel->otherCount(), "1");
    EXPECT_EQ(panel->expandedApp(), "com.example.browser");
    EXPECT_FALSE(panel->otherExpanded());
    EXPECT_EQ(panel->systemName(), "Built-in Speakers");
    EXPECT_EQ(panel->systemNameAccessible(), "System output: Built-in Speakers");
    EXPECT_EQ(panel->updateText(), "");
    EXPECT_EQ(card("com.example.music")->iconSource, "qrc:/icons/vantrel/apps/app-music.svg");
    EXPECT_EQ(card("com.example.music")->volumePercent, "100%");
    EXPECT_EQ(card("com.example.music")->volumeName, "App volume for Music Player");
    EXPECT_EQ(card("com.example.music")->volumeHelp, "Changes the volume of Music Player only.");
}

TEST_F(PanelModelTest, ExpansionFollowsTheListAsTheUserLeftIt) {
    open();
    // The expanded app stops: it moves to the other apps, which open.
    stopPlaying(*hw().processWithPID(602));
    EXPECT_EQ(field(panel->playingApps(), "name"), std::vector<std::string>{"Music Player"});
    EXPECT_EQ(panel->expandedApp(), "com.example.browser");
    EXPECT_TRUE(panel->otherExpanded());

    // The user collapses everything: a changed list leaves it so. (A tap
    // comes once the moved cards have been seen.)
    mac.time().advance(PanelModel::kMovedClickGrace);
    panel->toggleApp("com.example.browser");
    EXPECT_EQ(panel->expandedApp(), "");
    // Process 701 is Video Call's. Its leaving changes the list but not the user's choice, so the
    // empty expansion must survive the refresh.
    hw().removeProcess(*hw().processWithPID(701));
    controller->refreshPanel();
    EXPECT_EQ(field(panel->otherApps(), "name"), std::vector<std::string>{"Browser"});
    EXPECT_EQ(panel->expandedApp(), "");

    // One card at a time; the expanded app leaving the list chooses again.
    mac.time().advance(PanelModel::kMovedClickGrace);
    panel->toggleApp("com.example.browser");
    // Opening Music Player closes Browser without a tap on it, since there is a single expanded
    // app.
    panel->toggleApp("com.example.music");
    EXPECT_EQ(panel->expandedApp(), "com.example.music");
    // This differs from the collapse above: there the user chose to have nothing open, here the
    // open app vanished, so a new one is picked.
    hw().removeProcess(music);
    controller->refreshPanel();
    EXPECT_EQ(panel->expandedApp(), "com.example.browser") << "the first app, none playing";
}

// Music Player stops: its card leaves the playing ones, and the "Other
// apps" button below takes its place. The card above stayed where it was
// and takes clicks at once; what moved takes them once it has stood still
// for a moment.
TEST_F(PanelModelTest, OnlyWhatMovedIgnoresAClickForAMoment) {
    open();
    stopPlaying(*hw().processWithPID(501));
    ASSERT_EQ(field(panel->playingApps(), "name"), std::vector<std::string>{"Browser"});
    ASSERT_FALSE(panel->otherExpanded());

    // Recorded in selects at once, with no time advanced since the change.
    panel->select("com.example.browser", "usb-dac-0001");
    EXPECT_EQ(selects.size(), 1U) << "Browser's card did not move";
    panel->toggleOther();
    EXPECT_FALSE(panel->otherExpanded()) << "the button moved up a moment ago";
    panel->followSystem("com.example.browser");
    EXPECT_EQ(selects.size(), 2U) << "Browser's card still did not move";

    // The two steps add up to 0.9 and then 1.1 times the grace period, one just short of the limit
    // and one just past it. The tap ignored in between must not start the wait again, or the last
    // one would fail too.
    mac.time().advance(PanelModel::kMovedClickGrace * 0.9);
    panel->toggleOther();
    EXPECT_FALSE(panel->otherExpanded()) << "still within the moment";
    mac.time().advance(PanelModel::kMovedClickGrace * 0.2);
    panel->toggleOther();
    EXPECT_TRUE(panel->otherExpanded());
    panel->select("com.example.music", "usb-dac-0001");
    EXPECT_EQ(selects.size(), 3U);

    // The user's own tap moves the cards below, but they saw it coming.
    panel->toggleApp("com.example.music");
    panel->select("com.example.meet", "usb-dac-0001");
    EXPECT_EQ(selects.size(), 4U);
}

// What is under the pointer moves without any card changing places too: a
// row appearing among the rows above, or at the end of the card above, or
// the unsaved notice over everything. A click on what moved is ignored for
// a moment; one on what stayed goes through.
TEST_F(PanelModelTest, WhatAChangeAboveMovedIgnoresAClickForAMoment) {
    // The standard world: Browser's card is expanded, over Music Player's;
    // Browser's rows run Bluetooth Headphones, Built-in Speakers, HDMI
    // Display, USB Audio DAC.
    enum class Click { select, toggle };
    // One click to try: on a card's header, or on an output row of that card, in which case uid
    // names the row.
    struct Aim {
        Click click;
        std::string app;
        std::string uid;  // the row, for a select
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<Aim> moved;
        std::optional<Aim> stayed;  // last: it goes through and changes things
    };
    // Shared with the failing-write hook, which reads it at each call. Zero means no failure, so
    // the cases before the last one write normally.
    const auto error = std::make_shared<int>(0);
    const Case cases[] = {
        {"a device row appears among the rows above",
         [this] {
             // Rows are in order of name, so Desk Speakers lands between Built-in Speakers and
             // HDMI Display. The rows from HDMI Display on move down, as does the card below,
             // while Built-in Speakers stays where it was.
             sim::DeviceSpec desk;
             desk.uid = "desk-0007";
             desk.name = "Desk Speakers";
             desk.transport = kAudioDeviceTransportTypeUSB;
             hw().addDevice(desk);
         },
         {{Click::select, "com.example.browser", "usb-dac-0001"},
          {Click::select, "com.example.browser", "hdmi-display-0003"},
          {Click::toggle, "com.example.music", ""}},
         Aim{Click::select, "com.example.browser", "BuiltInSpeakerDevice"}},
        {"an offline row appears at the end of the card above",
         [this] { controller->routing().saved().toggle(Target{"kitchen", "Kitchen", {}}, "com.example.browser"); },
         {{Click::toggle, "com.example.music", ""}},
         Aim{Click::select, "com.example.browser", "usb-dac-0001"}},
        {"the unsaved notice appears over everything",
         [this, error] {
             *error = ENOSPC;
             // The hook has to be in place before the toggle, whose save then fails and brings up
             // the notice.
             defaults->failWritesForTesting([error] { return *error; });
             controller->routing().saved().toggle(Target{"hdmi-display-0003", "HDMI Display", {}},
                                                  "com.example.meet");
         },
         {{Click::select, "com.example.browser", "bt-headphones-0002"}, {Click::toggle, "com.example.browser", ""}},
         std::nullopt},
    };
    // Tells whether a click had an effect, by comparing the number of recorded selections and the
    // expanded app before and after it. An ignored click changes neither.
    const auto click = [this](const Aim& aim) {
        const auto before = std::pair(selects.size(), panel->expandedApp());
        if (aim.click == Click::select) {
            panel->select(QString::fromStdString(aim.app), QString::fromStdString(aim.uid));
        } else {
            panel->toggleApp(QString::fromStdString(aim.app));
        }
        return before != std::pair(selects.size(), panel->expandedApp());
    };
    // The hardware and the saved outputs carry over from case to case, so Desk Speakers is still
    // there in the second. Each case gets a new panel, though, and waits out the grace period so
    // that only its own change counts as a move.
    for (const auto& c : cases) {
        open();
        mac.time().advance(PanelModel::kMovedClickGrace);
        c.change();
        controller->refreshPanel();
        for (const auto& aim : c.moved) EXPECT_FALSE(click(aim)) << c.name << ": " << aim.app << " " << aim.uid;
        // The notice pushes everything down, so the last case has nothing that stayed.
        if (c.stayed) {
            EXPECT_TRUE(click(*c.stayed)) << c.name << ": " << c.stayed->app << " " << c.stayed->uid;
        }
    }
    // Once it stood still for a moment, it takes clicks.
    mac.time().advance(PanelModel::kMovedClickGrace);
    // The panel is still the one from the last case, with the notice showing; the same tap on
    // Browser was ignored a moment earlier.
    EXPECT_TRUE(click({Click::toggle, "com.example.browser", ""}));
    *error = 0;
}

TEST_F(PanelModelTest, SavedAppsThatDoNotPlayOpenTheOtherApps) {
    // With every process gone, the saved output set below is the only reason for an app to be
    // listed.
    for (const auto id : hw().processIDs()) hw().removeProcess(id);
    // Started here, not by open(), because the output must be saved before the panel is built for
    // the first time.
    start();
    controller->routing().saved().toggle(Target{"usb-dac-0001", "USB Audio DAC", {}}, "com.example.music");
    open();
    EXPECT_EQ(panel->playingApps()->property("count").toInt(), 0);
    EXPECT_EQ(panel->expandedApp(), "com.example.music");
    EXPECT_TRUE(panel->otherExpanded());
}

TEST_F(PanelModelTest, RowsCarryTheirMarksTextsAndPlaces) {
    start();
    // Saved for an app that does not run: saved, not in use.
    Workspace::shared().applicationInstalled({"com.example.editor", "/Applications/Text Editor.app", "editor"});
    auto& saved = controller->routing().saved();
    // No device called Kitchen exists in the simulated world, so this saved output is an offline
    // one; Virtual Loopback below does exist.
    saved.toggle(Target{"kitchen", "Kitchen", {}}, "com.example.editor");
    saved.toggle(Target{"virtual-loop-0005", "Virtual Loopback", {}}, "com.example.editor");
    open();
    // Goes straight to the controller after the panel was opened, so the card looked up next must
    // have followed a change the panel did not make.
    controller->selectOutput("usb-dac-0001", "com.example.music");

    const auto* player = card("com.example.music");
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->destination, "USB Audio DAC");
    EXPECT_EQ(player->followValue, "Not selected");
    EXPECT_EQ(player->followMarkSymbol, "circle");
    const auto* dac = row(player->outputs, "USB Audio DAC");
    ASSERT_NE(dac, nullptr);
    EXPECT_EQ(dac->accessibleValue, "Current output, selected");
    EXPECT_EQ(dac->markSymbol, "checkmark.circle.fill");
    EXPECT_TRUE(dac->accent);
    EXPECT_TRUE(dac->inUse);

    // Text Editor has a card only because outputs are saved for it.
    const auto* call = card("com.example.editor");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(field(call->outputs, "name"),
              (std::vector<std::string>{"AirPlay", "Bluetooth Headphones", "Built-in Speakers", "HDMI Display",
                                        "USB Audio DAC", "Virtual Loopback", "Kitchen"}))
        << "a saved virtual output among the main rows, the offline one last";
    // Its one virtual device was saved and has moved to the main rows, which leaves this list
    // empty. Browser, which has nothing saved, still shows it here, as checked further down.
    EXPECT_EQ(call->virtualOutputs->count(), 0);
    struct Case {
        const char* name;
        const char* value;
        const char* markSymbol;
        const char* subtitle;
        const char* help;
        bool accent;
        bool inUse;
    };
    // The four marks in turn: the output in use, one that is neither saved nor used, a saved one
    // that is present, and a saved one that is offline. The last offers its removal as help text
    // where the others give their name.
    const Case cases[] = {
        {"Built-in Speakers", "Current system output", "speaker.wave.2.fill", "Current output", "Built-in Speakers",
         true, true},
        {"USB Audio DAC", "Not selected", "circle", "", "USB Audio DAC", false, false},
        {"Virtual Loopback", "Saved output", "bookmark", "Saved", "Virtual Loopback", false, false},
        {"Kitchen", "Saved output, offline", "bookmark", "", "Remove saved output", false, false},
    };
    for (const auto& c : cases) {
        // Looked up by name, so the order of the cases need not match that of the rows.
        const auto* r = row(call->outputs, c.name);
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(r->accessibleValue.toStdString(), c.value) << c.name;
        EXPECT_EQ(r->markSymbol.toStdString(), c.markSymbol) << c.name;
        EXPECT_EQ(r->subtitle.toStdString(), c.subtitle) << c.name;
        EXPECT_EQ(r->helpText.toStdString(), c.help) << c.name;
        EXPECT_EQ(r->accent, c.accent) << c.name;
        EXPECT_EQ(r->inUse, c.inUse) << c.name;
    }
    EXPECT_TRUE(row(call->outputs, "Kitchen")->offline);
    EXPECT_EQ(row(call->outputs, "Kitchen")->symbol, "speaker");
    EXPECT_EQ(call->followValue, "Not selected");

    // An app that follows the system output.
    const auto* browser = card("com.example.browser");
    EXPECT_EQ(browser->followValue, "Selected");
    EXPECT_EQ(browser->followMarkSymbol, "checkmark.circle.fill");
    EXPECT_EQ(field(browser->virtualOutputs, "name"), std::vector<std::string>{"Virtual Loopback"});
    const auto* speakers = row(browser->outputs, "Built-in Speakers");
    EXPECT_EQ(speakers->accessibleValue, "Current system output");
    EXPECT_EQ(speakers->subtitle, "Current output");
    EXPECT_TRUE(speakers->subtitleAccent);
    EXPECT_EQ(speakers->markSymbol, "speaker.wave.2.fill");
    EXPECT_EQ(browser->destination, "Built-in Speakers");
}

TEST_F(PanelModelTest, ActionsReachTheController) {
    open();
    // Nothing is selected for Music Player yet, so this must not reach the callback, and the
    // counts below start from zero.
    panel->followSystem("com.example.music");
    EXPECT_TRUE(selects.empty()) << "already following the system: nothing";

    panel->select("com.example.music", "usb-dac-0001");
    EXPECT_EQ(controller->routing().saved().rules().at("com.example.music").size(), 1U);
    panel->followSystem("com.example.music");
    // The select above was the first; the return to the system is the second and carries no uid,
    // which is how following is told from choosing a device.
    ASSERT_EQ(selects.size(), 2U);
    EXPECT_EQ(selects.back().first, std::nullopt);
    // The app's rule is removed altogether, not left behind as an empty set.
    EXPECT_FALSE(controller->routing().saved().rules().contains("com.example.music"));

    // Rounded to hundredths on the way.
    panel->setAppVolume("com.example.music", 0.444);
    EXPECT_FLOAT_EQ(controller->routing().saved().volumes().overrides().at("com.example.music"), 0.44F);
    EXPECT_EQ(card("com.example.music")->volumePercent, "44%");
    EXPECT_DOUBLE_EQ(card("com.example.music")->volume, static_cast<double>(0.44F));
}

TEST_F(PanelModelTest, TheScrollAreasShareTheHeightLimit) {
    open();
    struct Case {
        double content, device, notice, appList, systemList;
    };
    // The limit is 460; the system section takes 60…230 of it, and the
    // unsaved notice, when it shows, what it needs.
    const Case cases[] = {
        {150, 130, 0, 150, 130},   {20, 10, 0, 84, 60},      {1000, 130, 0, 330, 130}, {1000, 900, 0, 230, 230},
        {300, 250, 0, 230, 230},   {150, 130, 30, 150, 130}, {1000, 130, 30, 300, 130}, {1000, 900, 30, 200, 230},
        {280, 150, 40, 270, 150},
    };
    // The app list gets its content's height, at least 84 and at most what the system section and
    // the notice leave. With 1000 of content, 130 of devices and a notice of 30, that is 460 - 130
    // - 30 = 300. Devices wanting 900 are held to 230, which leaves 200 beside the same notice.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(panel->appListHeight(c.content, c.device, c.notice), c.appList)
            << c.content << ", " << c.device << ", " << c.notice;
        // Takes only the device height: the notice shortens the app list and never the system
        // section.
        EXPECT_DOUBLE_EQ(panel->systemListHeight(c.device), c.systemList) << c.device;
    }
}

TEST_F(PanelModelTest, TheSystemSectionOffersPlayingTogetherWhenItWouldChangeSomething) {
    open();
    auto* section = static_cast<SystemSection*>(panel->system());
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(field(section->virtualRows(), "name"), std::vector<std::string>{"Virtual Loopback"});
    auto* rows = static_cast<ObjectListModel*>(section->rows());
    // Searches the section's rows by name and gives nullptr if the display is missing, which is
    // checked before the row is used.
    const auto* hdmi = [&]() -> SystemRow* {
        for (QObject* o : rows->items()) {
            if (o->property("name").toString() == "HDMI Display") return static_cast<SystemRow*>(o);
        }
        return nullptr;
    }();
    ASSERT_NE(hdmi, nullptr);
    EXPECT_FALSE(hdmi->hasVolume);

    EXPECT_EQ(section->primaryButton(), "Play Together");
    section->setChecked("BuiltInSpeakerDevice", true);
    // Playing together takes at least two devices, so the button waits for the second one.
    EXPECT_FALSE(section->primaryEnabled()) << "one device";
    section->setChecked("usb-dac-0001", true);
    EXPECT_TRUE(section->primaryEnabled());
    section->apply();
    // Lets the work that apply() scheduled finish before reload() reads the state back; the checks
    // after it describe the settled result.
    mac.time().runUntilIdle();
    section->reload();
    EXPECT_EQ(section->primaryButton(), "Apply Changes");
    // The ticked devices are now exactly those playing, so there is nothing to apply until the
    // HDMI display is ticked as a third.
    EXPECT_FALSE(section->primaryEnabled()) << "nothing would change";
    EXPECT_EQ(section->stopButton(), "Stop Playing Together");
    EXPECT_EQ(section->multiStatus(), "2 active");
    section->setChecked("hdmi-display-0003", true);
    EXPECT_TRUE(section->primaryEnabled());
    // The stop button and the status must both be empty straight afterwards, with no time advanced
    // and no reload.
    section->stopPlayback();
    EXPECT_EQ(section->stopButton(), "");
    EXPECT_EQ(section->multiStatus(), "");
}

}  // namespace
