// The simulated Mac's own window, driven with real clicks and choices, and
// what the program sees of each change through its audio hardware calls and
// the privacy store. The window follows the simulator on a timer of the
// virtual main run loop.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <algorithm>
#include <chrono>

#include "VantrelAudio/AudioDevice.h"
#include "VantrelAudio/AudioProcess.h"
#include "VantrelAudio/CapturePermission.h"
#include "platform/foundation/Workspace.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "platform/sim/ui/SimulatorWindow.h"
#include "tests/support/SimulatedMac.h"
#include "tests/support/TemporaryHome.h"
#include "tests/application/ui/Eventually.h"

namespace {

using namespace std::chrono_literals;
using sim::ui::SimulatorWindow;

// The tests name controls by the device and application names given here, so renaming one breaks
// the lookups. Each entry differs in a way some test relies on: Loopback may not be the default
// output, Living Room carries a receiver, and process 602 has no entry under applications, which
// is why its control goes by its bundle ID. Only the music plays at the start, with a peak of 0.5.
constexpr const char* kWorld = R"({
  "devices": [
    {"uid": "speakers", "name": "Built-in Speakers", "transport": "built-in", "output": [2]},
    {"uid": "dac", "name": "USB Audio DAC", "transport": "usb", "output": [2]},
    {"uid": "11111111-2222-3333-4444-555555555555-7-Audio", "name": "Living Room", "transport": "airplay",
     "output": [2], "receiver": {"id": "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", "name": "Living Room"}},
    {"uid": "loopback", "name": "Loopback", "transport": "virtual", "output": [2], "canBeDefaultOutput": false}],
  "defaultOutput": "speakers",
  "applications": [{"bundleID": "com.example.music", "name": "Music Player", "pid": 501}],
  "processes": [
    {"pid": 501, "bundleID": "com.example.music", "playing": true,
     "signal": {"kind": "sine", "frequency": 440, "level": 0.5}},
    {"pid": 602, "bundleID": "com.example.browser.helper", "playing": false,
     "signal": {"kind": "sine", "frequency": 880, "level": 0.25}}]})";

// Asks the program's own device API rather than the window, so a match shows that a change got
// past the controls. The list is a copy taken at the call; call again after each change.
std::vector<std::string> deviceUIDs() {
    std::vector<std::string> uids;
    for (const auto& device : AudioDevice::all()) uids.push_back(device.uid());
    return uids;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Keeps the order of the combo box, so comparisons with an expected list check order as well as
// content.
std::vector<std::string> itemsOf(const QComboBox& combo) {
    std::vector<std::string> items;
    for (int i = 0; i < combo.count(); ++i) items.push_back(combo.itemText(i).toStdString());
    return items;
}

// Gives each test a fresh simulated Mac with its window already showing. Tests act through the
// window's controls and then read the program's API, or change the program's side and read the
// controls.
class SimulatorWindowTest : public ::testing::Test {
protected:
    // The window is made in the body because it needs the simulated hardware, which the member mac
    // has put in place by then. A null result is let through here, and the first test asserts on
    // it; find() needs a window.
    SimulatorWindowTest() {
        window = SimulatorWindow::forInstalledHardware();
        if (window) window->show();
    }
    // The window goes first, while the simulated Mac it watches still exists.
    ~SimulatorWindowTest() override { window.reset(); }

    /// The widget a screen reader knows by `name`.
    template <class Widget>
    Widget* find(const std::string& name) {
        // The match is exact and the first hit in the child list wins, so accessible names have to
        // be unique among widgets of one type.
        const auto wanted = QString::fromStdString(name);
        for (auto* widget : window->findChildren<Widget*>()) {
            if (widget->accessibleName() == wanted) return widget;
        }
        // Records a failure without ending the test, as a fatal assertion cannot be used in a
        // function that returns a value. Callers get null and decide how to go on.
        ADD_FAILURE() << "no control named \"" << name << "\"";
        return nullptr;
    }
    // The assertions end only this helper, not the calling test, which carries on after a failure.
    void click(const std::string& name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr);
        // Qt ignores clicks on a disabled button, so without this check the failure would surface
        // later as an unchanged state.
        ASSERT_TRUE(button->isEnabled()) << name;
        QTest::mouseClick(button, Qt::LeftButton);
        // Lets the work the click queued on the virtual main run loop finish before the test reads
        // any result.
        mac.time().runUntilIdle();
    }
    void choose(const std::string& comboName, const std::string& item) {
        auto* combo = find<QComboBox>(comboName);
        ASSERT_NE(combo, nullptr);
        const int index = combo->findText(QString::fromStdString(item));
        ASSERT_GE(index, 0) << comboName << " offers " << item;
        // Setting the index from code emits currentIndexChanged but not activated, and emits
        // nothing if the item is already current. Choosing the present item therefore triggers no
        // change.
        combo->setCurrentIndex(index);
        mac.time().runUntilIdle();
    }
    // A missing control reads as unchecked, but find() has already recorded a failure, so an
    // EXPECT_FALSE on this cannot pass the test by mistake.
    bool checked(const std::string& name) {
        auto* button = find<QAbstractButton>(name);
        return button && button->isChecked();
    }
    int level(const std::string& device) {
        auto* bar = find<QProgressBar>(device + ": level");
        // -1 keeps a missing meter apart from a silent one, which reads 0.
        return bar ? bar->value() : -1;
    }
    /// Devices play for one refresh interval of the window, which then shows it.
    void play() {
        // The sound has to come before the time step: the step fires the window's refresh, which
        // can only show peaks that already exist.
        mac.hardware().runFor(100ms);
        mac.time().advance(toSeconds(SimulatorWindow::kRefreshInterval));
    }

    // Members are built in this order and destroyed in reverse, so the home directory is there
    // before the simulated Mac starts and outlasts it.
    TemporaryHome home;
    SimulatedMac mac{sim::World::parse(kWorld)};
    std::unique_ptr<SimulatorWindow> window;
};

TEST_F(SimulatorWindowTest, ListsTheWorldsDevicesAndApplications) {
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle().toStdString(), "Simulated Mac");
    for (const auto* device : {"Built-in Speakers", "USB Audio DAC", "Living Room", "Loopback"}) {
        EXPECT_TRUE(checked(std::string(device) + ": plugged in")) << device;
        EXPECT_NE(find<QProgressBar>(std::string(device) + ": level"), nullptr) << device;
    }
    EXPECT_NE(find<QAbstractButton>("Living Room: reconnect under a new session"), nullptr);
    // An application by the name the workspace knows; a helper by its bundle.
    EXPECT_TRUE(checked("Music Player: playing"));
    EXPECT_FALSE(checked("com.example.browser.helper: playing"));
    // The outputs that can be the system output, the current one chosen.
    auto* output = find<QComboBox>("System output");
    ASSERT_NE(output, nullptr);
    // Loopback has a plugged-in control and a meter but is absent here, because its entry sets
    // canBeDefaultOutput to false.
    EXPECT_EQ(itemsOf(*output), (std::vector<std::string>{"Built-in Speakers", "USB Audio DAC", "Living Room"}));
    EXPECT_EQ(output->currentText().toStdString(), "Built-in Speakers");
    EXPECT_EQ(find<QComboBox>("System Audio Recording for Vantrel")->currentText().toStdString(), "Not yet asked")
        << "a fresh system";
}

TEST_F(SimulatorWindowTest, UnpluggingAndPluggingChangeTheDeviceList) {
    click("USB Audio DAC: plugged in");
    EXPECT_FALSE(has(deviceUIDs(), "dac"));
    EXPECT_FALSE(checked("USB Audio DAC: plugged in"));
    EXPECT_EQ(itemsOf(*find<QComboBox>("System output")),
              (std::vector<std::string>{"Built-in Speakers", "Living Room"}));

    click("USB Audio DAC: plugged in");
    EXPECT_TRUE(has(deviceUIDs(), "dac")) << "back under its own UID";
    EXPECT_TRUE(checked("USB Audio DAC: plugged in"));

    // The system output leaves with its device, and the window follows.
    click("Built-in Speakers: plugged in");
    const auto replacement = SystemOutput::current();
    // Fatal, because the lines below dereference the result. Which device takes over is left open;
    // it only has to differ from the speakers and agree with the window.
    ASSERT_TRUE(replacement);
    EXPECT_NE(replacement->uid(), "speakers");
    EXPECT_EQ(find<QComboBox>("System output")->currentText().toStdString(), replacement->name());
}

TEST_F(SimulatorWindowTest, StartingAndStoppingAnApplicationsSoundReachTheProcess) {
    // Gives false for a silent process and for one not in the list alike. Each case below also
    // expects true after one of its two clicks, so a missing process still fails.
    const auto playing = [](const std::string& bundle) {
        for (const auto& process : AudioProcess::all()) {
            if (process.bundleID() == bundle) return process.isPlaying();
        }
        return false;
    };
    struct Case {
        const char* control;
        const char* bundle;
        bool playsAfter;
    };
    // The two start in opposite states, so both directions are covered: the music goes from
    // playing to silent and back, the helper from silent to playing and back.
    const Case cases[] = {{"Music Player: playing", "com.example.music", false},
                          {"com.example.browser.helper: playing", "com.example.browser.helper", true}};
    for (const auto& c : cases) {
        click(c.control);
        EXPECT_EQ(playing(c.bundle), c.playsAfter) << c.control;
        EXPECT_EQ(checked(c.control), c.playsAfter) << c.control;
        click(c.control);
        EXPECT_EQ(playing(c.bundle), !c.playsAfter) << c.control;
    }
}

TEST_F(SimulatorWindowTest, TheSystemOutputIsChosenAndFollowed) {
    choose("System output", "USB Audio DAC");
    ASSERT_TRUE(SystemOutput::current());
    EXPECT_EQ(SystemOutput::current()->uid(), "dac");

    // Chosen elsewhere: the window shows it at its next look.
    SystemOutput::set(*AudioDevice::find("11111111-2222-3333-4444-555555555555-7-Audio"));
    // Nothing was clicked, so the window learns of the change only when its refresh timer fires.
    mac.time().advance(toSeconds(SimulatorWindow::kRefreshInterval));
    EXPECT_EQ(find<QComboBox>("System output")->currentText().toStdString(), "Living Room");
}

TEST_F(SimulatorWindowTest, ThePermissionAndTheAnswerToARequestAreSet) {
    struct Case {
        const char* choice;
        CapturePermission::Status status;
    };
    // "Not yet asked" comes last because it is the state at the start; chosen first, it would
    // change nothing and prove nothing.
    const Case cases[] = {{"Granted", CapturePermission::Status::authorized},
                          {"Denied", CapturePermission::Status::denied},
                          {"Not yet asked", CapturePermission::Status::unknown}};
    for (const auto& c : cases) {
        choose("System Audio Recording for Vantrel", c.choice);
        EXPECT_EQ(CapturePermission::status(), c.status) << c.choice;
    }

    struct Answer {
        const char* choice;
        bool granted;
    };
    for (const auto& a : {Answer{"Deny it", false}, Answer{"Grant it", true}}) {
        // The round before leaves a stored decision. Without this reset, the second request would
        // meet the earlier denial instead of the answer chosen next.
        choose("System Audio Recording for Vantrel", "Not yet asked");
        choose("Answer to a request", a.choice);
        // Starts empty, so a callback that never runs fails the comparison below: an empty
        // optional equals neither true nor false.
        std::optional<bool> answer;
        CapturePermission::request([&answer](std::optional<bool> granted) { answer = granted; });
        mac.time().runUntilIdle();
        EXPECT_EQ(answer, a.granted) << a.choice;
        // The store decided; the window shows the decision.
        mac.time().advance(toSeconds(SimulatorWindow::kRefreshInterval));
        EXPECT_EQ(find<QComboBox>("System Audio Recording for Vantrel")->currentText().toStdString(),
                  a.granted ? "Granted" : "Denied")
            << a.choice;
    }
}

// The program's "Open System Settings" asks the workspace for the privacy
// pane: the window comes forward at its permission control, named with the
// notice's words, also after the person closed it.
TEST_F(SimulatorWindowTest, SystemSettingsOpenHereAtTheRecordingPermission) {
    auto* permission = find<QComboBox>("System Audio Recording for Vantrel");
    ASSERT_NE(permission, nullptr);
    const auto* section = qobject_cast<QGroupBox*>(permission->parentWidget());
    ASSERT_NE(section, nullptr);
    EXPECT_TRUE(section->title().startsWith(QStringLiteral("System Settings"))) << section->title().toStdString();

    window->close();
    ASSERT_FALSE(window->isVisible());
    EXPECT_TRUE(CapturePermission::openSystemSettings());
    EXPECT_TRUE(window->isVisible());
    // focusWidget() names the child that holds focus within this window even before the window is
    // active. Activation depends on the window system and may come later, hence the wait below.
    EXPECT_EQ(window->focusWidget(), permission);
    EXPECT_TRUE(eventually([&] { return window->isActiveWindow(); }));

    // Another URL is not the window's to show; nor the settings once it is gone.
    window->close();
    EXPECT_FALSE(Workspace::shared().open("https://example.org/"));
    EXPECT_FALSE(window->isVisible());
    window.reset();
    EXPECT_FALSE(CapturePermission::openSystemSettings());
}

// The window shows System Settings only: whatever opened other URLs before
// it came still opens them, and gets the settings back once it is gone.
TEST_F(SimulatorWindowTest, OtherURLsStillGoWhereTheyWentBefore) {
    // The fixture's window has to go first, so that the recording handler is installed before the
    // new window and becomes the one it falls back to.
    window.reset();
    std::vector<std::string> before;
    const auto previous = Workspace::shared().setURLHandler([&before](const std::string& url) {
        before.push_back(url);
        return true;
    });
    window = SimulatorWindow::forInstalledHardware();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(Workspace::shared().open("https://example.org/"));
    EXPECT_TRUE(CapturePermission::openSystemSettings());
    EXPECT_EQ(before, std::vector<std::string>{"https://example.org/"}) << "the settings are the window's";
    window.reset();
    EXPECT_TRUE(CapturePermission::openSystemSettings());
    EXPECT_EQ(before.size(), 2U) << "the earlier handler is back";
    // The recording handler refers to the local vector, so it must be taken out before the test
    // returns.
    Workspace::shared().setURLHandler(previous);
}

TEST_F(SimulatorWindowTest, AClosedWindowMetersNothing) {
    const auto speakers = *mac.hardware().deviceWithUID("speakers");
    window->close();
    mac.hardware().runFor(100ms);
    // The music is still playing into the speakers, so a metered device would hold a peak well
    // above 0 here.
    EXPECT_EQ(mac.hardware().takePeakLevel(speakers), 0.0F) << "closed: the devices keep no peaks";
    window->show();
    play();
    EXPECT_GT(level("Built-in Speakers"), 80) << "open again: the levels show";
}

TEST_F(SimulatorWindowTest, TheAirPlayReceiverComesBackUnderANewSessionUID) {
    const std::string first = "11111111-2222-3333-4444-555555555555-7-Audio";
    std::string previous = first;
    // Reconnected, and unplugged and plugged in again: a new session each time.
    for (const auto& steps : {std::vector<std::string>{"Living Room: reconnect under a new session"},
                              std::vector<std::string>{"Living Room: plugged in", "Living Room: plugged in"}}) {
        // Reconnecting takes one click, replugging two, the first out and the second in. The
        // controls keep their names throughout, as they go by device name and not by UID.
        for (const auto& step : steps) click(step);
        const auto uids = deviceUIDs();
        EXPECT_FALSE(has(uids, previous)) << steps.front();
        const auto shown = find<QLabel>("Living Room: UID")->text().toStdString();
        EXPECT_NE(shown, previous) << steps.front();
        EXPECT_TRUE(shown.ends_with("-Audio")) << shown;
        EXPECT_TRUE(has(uids, shown)) << steps.front() << ": the program sees " << shown;
        // Each round is compared with the UID just before it, so the second must also differ from
        // the one the first round produced.
        previous = shown;
    }
}

TEST_F(SimulatorWindowTest, EachDevicesLevelRisesWhileItPlaysAndFallsWhenItStops) {
    play();
    // The tone's peak of 0.5 is 6 dB under full scale.
    EXPECT_EQ(level("Built-in Speakers"), SimulatorWindow::meterValue(0.5F));
    EXPECT_GT(level("Built-in Speakers"), 80);
    EXPECT_EQ(level("USB Audio DAC"), 0) << "not the system output";

    choose("System output", "USB Audio DAC");
    play();
    EXPECT_GT(level("USB Audio DAC"), 80) << "the sound moved with the system output";
    // The old output is checked one round after the new one; nothing is claimed about its meter at
    // the first refresh after the switch.
    play();
    EXPECT_EQ(level("Built-in Speakers"), 0);

    click("Music Player: playing");
    play();
    EXPECT_EQ(level("USB Audio DAC"), 0) << "the application stopped";
}

// Uses no fixture, since the second half needs to run with no hardware installed.
TEST(SimulatorWindow, MetersInDecibelsAndOnlyOverTheSimulatedMac) {
    struct Case {
        float peak;
        int value;
    };
    // -60 dB and below is nothing, full scale is 100; -6 dB is nine tenths.
    const Case cases[] = {{0.0F, 0}, {0.0005F, 0}, {0.001F, 0}, {0.5F, 90}, {1.0F, 100}, {2.0F, 100}};
    for (const auto& c : cases) EXPECT_EQ(SimulatorWindow::meterValue(c.peak), c.value) << c.peak;

    const auto previous = AudioHardwareImplementation::install(nullptr);
    EXPECT_EQ(SimulatorWindow::forInstalledHardware(), nullptr) << "no simulated hardware, no window";
    // Puts back whatever was installed before, so that later tests in the same process are not
    // left without hardware.
    AudioHardwareImplementation::install(previous);
}

}  // namespace
