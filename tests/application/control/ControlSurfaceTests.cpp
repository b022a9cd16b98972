// The control surface over the menu-bar controller on the simulated Mac:
// its operations do what the panel's clicks do, refuse bad input without
// changing anything, and tell of changes the panel would show without
// anyone polling.
#include <gtest/gtest.h>

#include <fstream>

#include "application/control/ControlSurface.h"
#include "application/launch/Autostart.h"
#include "tests/application/menubar/MenuBarFixture.h"

namespace {

using Property = ControlSurface::Property;

// Reads the raw bytes. A file that cannot be opened gives an empty string, so a comparison of
// before and after also works while the file does not exist yet.
std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Puts a control surface on the controller of the menu-bar fixture, so a test can act through one
// and look through the other. startControl() may run again in the same test once the surface and
// the controller have been released.
class Control : public MenuBar {
protected:
    void startControl() {
        start();
        surface = ControlSurface::make(controller);
        surface->onChange = [this](const std::vector<Property>& changed) {
            // One entry for each call, not one merged list, so a test can check how often it was
            // told as well as what.
            told.push_back(changed);
        };
        // Starting up causes changes of its own. They are run to the end and forgotten here, so
        // told holds just what the test brings about.
        mac.time().runUntilIdle();
        told.clear();
    }
    // told is declared after surface and would be destroyed before it. Dropping the surface in the
    // destructor's body means its callback cannot reach a vector that is gone.
    ~Control() override { surface.reset(); }

    // Takes the full identifier, not a part of a name as the operations do, and gives null when
    // the app is not listed. The pointer leads into the surface's current state, so look the app
    // up again after an operation instead of keeping it.
    const ControlState::App* app(const std::string& id) const {
        for (const auto& a : surface->state().apps) {
            if (a.id == id) return &a;
        }
        return nullptr;
    }
    const ControlState::Device* shown(const std::string& uid) const {
        for (const auto& d : surface->state().devices) {
            if (d.uid == uid) return &d;
        }
        return nullptr;
    }
    // Reads the routing's saved rules and not the surface's state, so a test sees what was really
    // saved. An app without a rule gives an empty list.
    std::vector<std::string> savedUIDs(const std::string& app) {
        std::vector<std::string> uids;
        const auto& rules = controller->routing().saved().rules();
        if (const auto rule = rules.find(app); rule != rules.end()) {
            for (const auto& target : rule->second) uids.push_back(target.uid);
        }
        return uids;
    }
    // True if at least one notice since the last clear names the property. Where the number of
    // notices matters, tests compare told itself.
    bool wasTold(Property property) const {
        for (const auto& changed : told) {
            if (std::find(changed.begin(), changed.end(), property) != changed.end()) return true;
        }
        return false;
    }

    std::shared_ptr<ControlSurface> surface;
    std::vector<std::vector<Property>> told;
};

TEST_F(Control, ShowsWhatThePanelShows) {
    startControl();
    const auto* player = app("com.example.music");
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->name, "Music Player");
    EXPECT_TRUE(player->playing);
    EXPECT_TRUE(player->outputs.empty());
    // Without saved outputs the app follows the system: outputs stays empty, while destination and
    // playsOn name the device the sound goes to.
    EXPECT_EQ(player->destination, "Built-in Speakers");
    EXPECT_EQ(player->playsOn, std::vector<std::string>{"BuiltInSpeakerDevice"});
    EXPECT_EQ(player->volume, 100);

    const auto* dac = shown("usb-dac-0001");
    ASSERT_NE(dac, nullptr);
    EXPECT_EQ(dac->name, "USB Audio DAC");
    EXPECT_EQ(dac->transport, "usb");
    EXPECT_EQ(dac->volume, 80);
    EXPECT_FALSE(dac->systemOutput);
    ASSERT_NE(shown("hdmi-display-0003"), nullptr);
    EXPECT_EQ(shown("hdmi-display-0003")->volume, std::nullopt) << "its volume cannot be set";
    ASSERT_NE(shown("virtual-loop-0005"), nullptr);
    EXPECT_TRUE(shown("virtual-loop-0005")->isVirtual);
    EXPECT_TRUE(shown("BuiltInSpeakerDevice")->systemOutput);
    // The AirPlay device by its receiver's name, as the panel lists it.
    EXPECT_EQ(shown("5B1B6A0E-2C44-4D7A-9E55-31F0C2A8D6B7-1234-Audio")->name,
              controller->panel().state().outputs.front().name);

    EXPECT_EQ(surface->state().systemOutput.name, "Built-in Speakers");
    EXPECT_EQ(surface->state().systemOutput.uid, "BuiltInSpeakerDevice");
    EXPECT_EQ(surface->state().playingTogether.state, "off");
    EXPECT_EQ(surface->state().permission, "authorized");
}

TEST_F(Control, RoutesAsClicksOnTheRowsDoAndLogsWhatTheyLog) {
    startControl();
    // The app and the devices are given by the beginning of a name. The outcome returns the full
    // identifier that was found, so a caller can tell which app it changed.
    const auto outcome = surface->setAppOutputs("music", {"usb", "Bluetooth Headphones"});
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.id, "com.example.music");
    EXPECT_EQ(savedUIDs("com.example.music"),
              (std::vector<std::string>{"usb-dac-0001", "bt-headphones-0002"}));
    EXPECT_TRUE(
        log.contains("[routing] com.example.music \u2192 USB Audio DAC + Bluetooth Headphones") ||
        log.contains("[routing] com.example.music \u2192 Bluetooth Headphones + USB Audio DAC"))
        << "the route the clicks start";
    // The clock has not moved since the call, so the notice was given within it.
    EXPECT_TRUE(wasTold(Property::apps)) << "told at once, not after a poll";
    ASSERT_NE(app("com.example.music"), nullptr);
    EXPECT_EQ(app("com.example.music")->destination, "2 outputs");

    // Exactly these: the DAC goes, the speakers come.
    EXPECT_EQ(surface->setAppOutputs("com.example.music", {"bluetooth", "built-in"}).error,
              std::nullopt);
    // The headphones were saved already and stay, now in first place since the DAC before them is
    // gone. The speakers are added at the end.
    EXPECT_EQ(savedUIDs("com.example.music"),
              (std::vector<std::string>{"bt-headphones-0002", "BuiltInSpeakerDevice"}));
    EXPECT_EQ(surface->removeAppOutput("music", "built").error, std::nullopt);
    EXPECT_EQ(savedUIDs("com.example.music"), std::vector<std::string>{"bt-headphones-0002"});
    EXPECT_EQ(surface->addAppOutput("music", "bluetooth").error, std::nullopt);
    EXPECT_EQ(savedUIDs("com.example.music"), std::vector<std::string>{"bt-headphones-0002"})
        << "adding a saved output again does not remove it, as a second click would";
    EXPECT_EQ(surface->followSystem("MUSIC PLAYER").error, std::nullopt);
    EXPECT_TRUE(savedUIDs("com.example.music").empty());
    EXPECT_TRUE(app("com.example.music")->outputs.empty());
}

// One output for another: the new one is added before the old one goes,
// so the app never falls back to the system output in between, and the
// routes logged are those the two clicks in this order make.
TEST_F(Control, ReplacesOutputsNewFirstAsTheClicksWouldInThatOrder) {
    startControl();
    ASSERT_EQ(surface->setAppOutputs("music", {"usb"}).error, std::nullopt);
    mac.time().runUntilIdle();
    // Marks the first line the replacement will write. The route to the DAC is logged by now and
    // must stay out of the comparison.
    const auto before = log.lines().size();
    EXPECT_EQ(surface->setAppOutputs("music", {"headphones"}).error, std::nullopt);
    mac.time().runUntilIdle();
    std::vector<std::string> routes;
    for (auto i = before; i < log.lines().size(); ++i) {
        if (log.lines()[i].starts_with("[routing] com.example.music")) routes.push_back(log.lines()[i]);
    }
    EXPECT_EQ(routes, (std::vector<std::string>{
                          "[routing] com.example.music \u2192 USB Audio DAC + Bluetooth Headphones",
                          "[routing] com.example.music \u2192 Bluetooth Headphones"}));
    EXPECT_EQ(savedUIDs("com.example.music"), std::vector<std::string>{"bt-headphones-0002"});
}

// Without the permission the clicks would save one output once it is
// granted and keep the old ones; the command changes nothing instead, asks
// as the panel's "Grant" does, and says to run it again.
TEST_F(Control, RoutesNothingWhileThePermissionIsUndeterminedOrDenied) {
    struct Case {
        const char* decision;
        const char* error;
        const char* message;
        // How many times the user is expected to be asked. Once the permission is denied it is not
        // asked for again, and the message points to System Settings instead.
        int requests;
    };
    const Case cases[] = {
        {"undetermined", ControlSurface::kPermissionPending,
         "Vantrel asks for the System Audio Recording permission; nothing was changed: run the "
         "command again once it is granted",
         1},
        {"denied", ControlSurface::kPermissionDenied,
         "Vantrel may not record system audio (System Audio Recording is denied); nothing was "
         "changed: allow it in System Settings, then try again",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decision);
        startControl();
        // Saves an output while the permission is still granted, so that there is an old choice
        // the refused command could wrongly drop.
        ASSERT_EQ(surface->setAppOutputs("music", {"usb"}).error, std::nullopt);
        mac.time().runUntilIdle();
        // Brings the program down and up again, so the new controller starts with the changed
        // permission and the rule saved before. The surface goes before the controller it works
        // on, and the clock runs empty before the permission changes, so nothing of the old run
        // sees the new value.
        surface.reset();
        controller->stopAll();
        controller.reset();
        mac.time().runUntilIdle();
        setPermission(c.decision);
        startControl();
        // An undetermined permission is shown as "unknown". The std::string makes this a
        // comparison of text, since two char pointers would be compared by address.
        ASSERT_EQ(surface->state().permission, c.decision == std::string("denied") ? "denied" : "unknown");
        // Both devices are connected and their names are clear, so the permission is the one
        // reason left to refuse.
        const auto outcome = surface->setAppOutputs("music", {"headphones", "hdmi"});
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->name, c.error);
        EXPECT_EQ(outcome.error->message, c.message);
        mac.time().runUntilIdle();
        EXPECT_EQ(permissionRequests(), c.requests);
        EXPECT_EQ(savedUIDs("com.example.music"), std::vector<std::string>{"usb-dac-0001"})
            << "the old output stays, and no new one comes once it is granted";
        // Going back to the system output needs no permission.
        EXPECT_EQ(surface->setAppOutputs("music", {}).error, std::nullopt);
        EXPECT_TRUE(savedUIDs("com.example.music").empty());
        surface.reset();
        controller->stopAll();
        controller.reset();
        mac.time().runUntilIdle();
        // The next case starts by saving an output, which needs the permission again.
        setPermission("granted");
    }
}

TEST_F(Control, RefusesBadInputWithOneClearLineAndChangesNothing) {
    startControl();
    // Gives Browser one saved output. The case that removes "built" then fails because the
    // speakers are not among the saved ones, not because Browser is unknown.
    ASSERT_EQ(surface->setAppOutputs("browser", {"usb"}).error, std::nullopt);
    mac.time().runUntilIdle();
    // The settings file, the state and the number of log lines are noted here and compared after
    // each refusal, so a change in any of them shows which case caused it.
    const auto settingsBefore = contentsOf(home.config() / "defaults.plist");
    const auto stateBefore = surface->state();
    const auto linesBefore = log.lines().size();
    told.clear();

    struct Case {
        const char* name;
        std::function<ControlSurface::Outcome()> call;
        ControlSurface::Error error;
    };
    // The calls run later, in this order and on the same surface, so a case must leave nothing
    // behind for the next. Ambiguous names are answered with the candidates and their identifiers,
    // which the user can then type to choose one.
    const Case cases[] = {
        {"unknown app",
         [&] { return surface->setAppOutputs("editor", {"usb"}); },
         {ControlSurface::kUnknownApp,
          "No app \"editor\" is listed: it must own audio now, or have a saved output or volume"}},
        {"unknown device",
         [&] {
             // The first device is fine and the second is not. Nothing may be saved for the first
             // either, so the names have to be settled before anything is changed.
             return surface->setAppOutputs("music", {"usb", "kitchen"});
         },
         {ControlSurface::kUnknownDevice, "No output device \"kitchen\" is connected"}},
        {"ambiguous device",
         [&] { return surface->setAppOutputs("music", {"b"}); },
         {ControlSurface::kAmbiguous,
          "\"b\" could mean Bluetooth Headphones (bt-headphones-0002), Built-in Speakers "
          "(BuiltInSpeakerDevice)"}},
        {"not saved for the app",
         [&] { return surface->removeAppOutput("browser", "built"); },
         {ControlSurface::kUnknownDevice, "\"built\" is not among the outputs saved for Browser"}},
        {"ambiguous app",
         [&] { return surface->setAppVolume("COM.EXAMPLE", 50); },
         {ControlSurface::kAmbiguous,
          "\"COM.EXAMPLE\" could mean Browser (com.example.browser), Music Player "
          "(com.example.music), Video Call (com.example.meet)"}},
        {"one device together",
         [&] { return surface->playTogether({"usb"}); },
         {ControlSurface::kNeedsTwoDevices, "Choose at least two connected output devices."}},
        {"volume above 100",
         [&] { return surface->setAppVolume("music", 150); },
         {ControlSurface::kOutOfRange, "A volume is a percentage from 0 to 100, not 150"}},
        {"volume below 0",
         [&] { return surface->setDeviceVolume("usb", -1); },
         {ControlSurface::kOutOfRange, "A volume is a percentage from 0 to 100, not -1"}},
        {"no volume control",
         [&] { return surface->setDeviceVolume("hdmi", 50); },
         {ControlSurface::kNoVolumeControl,
          "HDMI Display has no volume Vantrel can set (Controlled by device)"}},
        {"one device named twice together",
         [&] {
             // Both names lead to the same device. It counts once, which leaves one device where
             // two are needed.
             return surface->playTogether({"usb", "USB Audio DAC"});
         },
         {ControlSurface::kNeedsTwoDevices, "Choose at least two connected output devices."}},
        {"no panel to open",
         [&] {
             // The item cannot show a panel from here on, so a case that needs one belongs before
             // this one.
             item->canShow = false;
             return surface->openPanel();
         },
         {ControlSurface::kNoPanel,
          "Vantrel has no panel to open here: it runs headless, or the desktop offers no place for "
          "it"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = c.call();
        EXPECT_EQ(outcome.error, c.error) << (outcome.error ? outcome.error->message : "");
        // Lets delayed work finish before comparing, so a change that comes late is caught as
        // well.
        mac.time().runUntilIdle();
        EXPECT_EQ(surface->state(), stateBefore);
        EXPECT_EQ(contentsOf(home.config() / "defaults.plist"), settingsBefore);
        EXPECT_TRUE(told.empty());
        EXPECT_EQ(log.lines().size(), linesBefore);
    }
    EXPECT_EQ(shown("usb-dac-0001")->volume, 80);
}

TEST_F(Control, SetsVolumesAsTheSlidersDo) {
    startControl();
    EXPECT_EQ(surface->setAppVolume("music", 44.4).error, std::nullopt);
    EXPECT_FLOAT_EQ(controller->routing().saved().volumes().overrides().at("com.example.music"),
                    0.44F)
        << "rounded to hundredths, as the slider hands values on";
    EXPECT_EQ(app("com.example.music")->volume, 44);
    EXPECT_EQ(surface->setAppVolume("music", 100).error, std::nullopt);
    // Full volume is kept as the absence of an entry: setting 100 removes the 0.44 saved before
    // instead of storing 1.0.
    EXPECT_FALSE(controller->routing().saved().volumes().overrides().contains("com.example.music"));

    EXPECT_EQ(surface->setDeviceVolume("USB Audio DAC", 25).error, std::nullopt);
    // Percent becomes the device's own scale, 25 to 0.25, and is read back from the hardware. The
    // surface shows the new value without the clock having moved.
    EXPECT_FLOAT_EQ(*dac().volume(), 0.25F);
    EXPECT_EQ(shown("usb-dac-0001")->volume, 25);

    // The ends of the range are in it.
    EXPECT_EQ(surface->setAppVolume("music", 0).error, std::nullopt);
    // Silence is stored as 0.0 and must not be mistaken for a missing entry, which means full
    // volume.
    EXPECT_EQ(controller->routing().saved().volumes().overrides().at("com.example.music"), 0.0F);
    EXPECT_EQ(app("com.example.music")->volume, 0);
    EXPECT_EQ(surface->setAppVolume("music", 100).error, std::nullopt);
    EXPECT_EQ(app("com.example.music")->volume, 100);
    EXPECT_EQ(surface->setDeviceVolume("dac", 0).error, std::nullopt);
    EXPECT_EQ(*dac().volume(), 0.0F);
    EXPECT_EQ(shown("usb-dac-0001")->volume, 0);
    EXPECT_EQ(surface->setDeviceVolume("dac", 100).error, std::nullopt);
    EXPECT_EQ(*dac().volume(), 1.0F);
    EXPECT_EQ(shown("usb-dac-0001")->volume, 100);
}

// "Start at Login" from here and from the panel's menu item: one entry
// point, the entry written for this executable, told each time.
TEST_F(Control, TurnsStartAtLoginAsThePanelsItemDoesAndTellsOfEitherWay) {
    startControl();
    ASSERT_FALSE(surface->state().startsAtLogin);
    EXPECT_EQ(surface->setStartAtLogin(true).error, std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(Autostart::entryPath()));
    EXPECT_EQ(contentsOf(Autostart::entryPath()), Autostart::entryText(vantrelExecutable()));
    EXPECT_TRUE(surface->state().startsAtLogin);
    // The whole list is compared: one notice, naming this property and no other.
    EXPECT_EQ(told, std::vector<std::vector<Property>>{{Property::startsAtLogin}});

    told.clear();
    // Showing the panel fills the item's content, including the callback behind its menu entry.
    // The change below goes through that callback and not through the surface.
    controller->showAppPanel();
    ASSERT_TRUE(item->content.setStartsAtLogin);
    EXPECT_EQ(item->content.setStartsAtLogin(false), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(Autostart::entryPath()));
    EXPECT_FALSE(surface->state().startsAtLogin);
    EXPECT_TRUE(wasTold(Property::startsAtLogin)) << "the panel's item tells as well";

    // A folder that cannot be written: one clear error, the state as it is.
    told.clear();
    // Puts a plain file where the entry's folder belongs, so the folder can be neither opened nor
    // created. Unlike taking away write permission, this also fails for a test run as root.
    std::filesystem::create_directories(Autostart::entryPath().parent_path().parent_path());
    std::filesystem::remove_all(Autostart::entryPath().parent_path());
    std::ofstream(Autostart::entryPath().parent_path()) << "a file where the folder goes";
    const auto failed = surface->setStartAtLogin(true);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->name, ControlSurface::kStartAtLoginFailed);
    EXPECT_TRUE(failed.error->message.starts_with("Start at Login could not be turned on"))
        << failed.error->message;
    // The state goes by what is in effect and not by what was asked for, so after the failure it
    // still says off and there is nothing to tell.
    EXPECT_FALSE(surface->state().startsAtLogin);
    EXPECT_TRUE(told.empty());
}

TEST_F(Control, PlaysTogetherAndStopsAsTheSectionsButtonsDo) {
    startControl();
    EXPECT_EQ(surface->playTogether({"usb", "built"}).error, std::nullopt);
    const auto& together = surface->state().playingTogether;
    EXPECT_EQ(together.state, "playing");
    // The devices were given as usb, then built, but are listed the other way round, so the list
    // does not follow the order of the request.
    EXPECT_EQ(together.active, (std::vector<std::string>{"BuiltInSpeakerDevice", "usb-dac-0001"}));
    EXPECT_EQ(surface->state().systemOutput.name, "2 system outputs");
    EXPECT_TRUE(wasTold(Property::playingTogether));
    EXPECT_TRUE(wasTold(Property::systemOutput));
    told.clear();
    EXPECT_EQ(surface->stopPlayingTogether().error, std::nullopt);
    EXPECT_EQ(surface->state().playingTogether.state, "off");
    // The speakers were the system output before the devices played together, and stopping gives
    // the output back to them.
    EXPECT_EQ(surface->state().systemOutput.uid, "BuiltInSpeakerDevice") << "the output as it was";
    EXPECT_TRUE(wasTold(Property::playingTogether));
}

TEST_F(Control, TellsOfHardwareChangesWithoutThePopoverOrPolling) {
    startControl();
    ASSERT_FALSE(item->isPopoverShown());
    ASSERT_EQ(controller->panelPollForTesting(), nullptr) << "no poll runs";
    // Sets the volume on the hardware itself, as another program would, so the surface can learn
    // of it from the hardware's notification alone.
    hw().setVolume(*hw().deviceWithUID("usb-dac-0001"), kAudioObjectPropertyElementMain, 0.3F);
    // Hardware changes are told after a settling time, so advancing by exactly that much has to be
    // enough.
    mac.time().advance(ControlSurface::kSettleSeconds);
    EXPECT_EQ(told, std::vector<std::vector<Property>>{{Property::devices}})
        << "only what changed is told, once";
    EXPECT_EQ(shown("usb-dac-0001")->volume, 30);

    told.clear();
    sim::DeviceSpec phones;
    phones.uid = "usb-phones-0009";
    phones.name = "Desk Phones";
    phones.transport = kAudioDeviceTransportTypeUSB;
    hw().addDevice(phones);
    mac.time().advance(ControlSurface::kSettleSeconds);
    EXPECT_TRUE(wasTold(Property::devices));
    EXPECT_NE(shown("usb-phones-0009"), nullptr);

    told.clear();
    // A minute of clock time would bring out a timer that tells again although nothing changed.
    mac.time().advance(60);
    EXPECT_TRUE(told.empty()) << "nothing changed, nothing told";
}

TEST_F(Control, TellsOfAProcessStartingAndStoppingToPlay) {
    startControl();
    // The process behind com.example.meet, as the lookup in the loop shows.
    const auto call = *hw().processWithPID(701);
    for (const bool playing : {true, false}) {
        SCOPED_TRACE(playing ? "starts" : "stops");
        told.clear();
        hw().setProcessPlaying(call, playing);
        mac.time().advance(ControlSurface::kSettleSeconds);
        EXPECT_TRUE(wasTold(Property::apps));
        const auto* meet = app("com.example.meet");
        if (playing) {
            ASSERT_NE(meet, nullptr);
            EXPECT_TRUE(meet->playing);
        } else {
            // An app that stopped playing may stay listed or disappear, and both are right here.
            // It just must not be shown as playing.
            EXPECT_TRUE(meet == nullptr || !meet->playing);
        }
    }
}

TEST_F(Control, AChangeThatCannotBeSavedIsInEffectAndSaysSo) {
    startControl();
    // Makes writes of the settings fail with ENOSPC, whose system text, "No space left on device",
    // appears in the message below.
    defaults->failWritesForTesting([] { return ENOSPC; });
    const auto outcome = surface->setAppOutputs("music", {"usb"});
    ASSERT_TRUE(outcome.error);
    // Unlike the refusals tested above, this error comes with the change made: the route is in
    // effect and just the saving failed. A caller must not read it as "nothing happened".
    EXPECT_EQ(outcome.error->name, ControlSurface::kNotSaved);
    EXPECT_EQ(outcome.error->message,
              "Your choices could not be saved: No space left on device. The change is in effect; "
              "Vantrel keeps "
              "trying to save it");
    EXPECT_EQ(savedUIDs("com.example.music"), std::vector<std::string>{"usb-dac-0001"})
        << "in effect";
    // An empty function lets writes through again, and the next operation then reports no error.
    defaults->failWritesForTesting({});
    EXPECT_EQ(surface->setAppVolume("music", 50).error, std::nullopt)
        << "saved again once writes succeed";
}

TEST_F(Control, QuitsAfterTheCallerHasItsAnswer) {
    startControl();
    EXPECT_EQ(surface->quit().error, std::nullopt);
    // The call queues the end instead of carrying it out. Ending at once would cut off the reply,
    // and the command-line client would report that Vantrel stopped before it answered.
    EXPECT_EQ(terminations, 0);
    mac.time().runUntilIdle();
    EXPECT_EQ(terminations, 1);
}

}  // namespace
