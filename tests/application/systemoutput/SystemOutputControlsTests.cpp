// The system output section's model on the simulated Mac: rows, ticks and
// volumes, and playing together kept in line with the hardware.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "VantrelAudio/MultiOutput.h"
#include "application/systemoutput/SystemOutputControls.h"
#include "platform/foundation/SystemLog.h"
#include "tests/support/RouteFixture.h"

namespace {

using sim::Fault;
using sim::HALCall;
using UIDs = SystemOutputControls::UIDs;
using Field = SystemOutputControls::Field;

// These UIDs name devices of the simulated world that RouteFixture sets up. Tests address hardware
// by UID throughout, because a device that was unplugged has to be looked up afresh once it is
// back.
constexpr const char* kSpeakers = "BuiltInSpeakerDevice";
constexpr const char* kDAC = "usb-dac-0001";
constexpr const char* kHeadphones = "bt-headphones-0002";
constexpr const char* kHDMI = "hdmi-display-0003";
constexpr const char* kAirPlay = "5B1B6A0E-2C44-4D7A-9E55-31F0C2A8D6B7-1234-Audio";
// The whole log line, category prefix included, because countLines() compares lines for equality.
// Its count tells how many times playing together was suspended.
constexpr const char* kWaiting = "[outputs] Multi-output waiting for devices to reconnect";

// Each test follows one pattern: show() makes the controls, hw() changes the simulated hardware,
// settle() moves the simulated clock past the 0.25 s refresh delay, and the test then reads the
// controls' state. Nothing waits in real time, so a check placed before settle() sees the state
// from before the refresh.
class Controls : public RouteFixture {
protected:
    // Swaps the process-wide defaults for this test's own and keeps what was there. It reads
    // `defaults`, so that member has to stay declared above `previousDefaults`; members are
    // initialised in declaration order, whatever the initialiser list says.
    Controls() : previousDefaults(UserDefaults::setStandard(defaults)) {}
    // The order matters. The controls go first, which ends a running session, then work that is
    // already due runs, and the shared defaults are put back last so that this work still meets
    // the test's own defaults.
    ~Controls() override {
        controls.reset();
        mac.time().runUntilIdle();
        UserDefaults::setStandard(previousDefaults);
    }

    /// The controls as the menu bar makes them when the popover first shows.
    void show(bool visible = true) {
        // The callback supplies the name a row shows. AirPlay gets a fixed name that differs from
        // the device's own, so a test can tell that rows show and sort by the callback's answer.
        controls = SystemOutputControls::make([](const AudioDevice& device) {
            return device.transport() == AudioDevice::Transport::airPlay ? "Living Room" : device.name();
        });
        // Visibility is set before the refresh because a refresh while hidden leaves the rows
        // empty. Calling refresh() directly fills rows and ticks at once, without moving the
        // clock.
        controls->setVisible(visible);
        controls->refresh();
    }
    std::vector<std::string> rowNames() const {
        std::vector<std::string> names;
        for (const auto& row : controls->rows()) names.push_back(row.name());
        return names;
    }
    // Returns null when there is no such row. The pointer leads into the controls' own list, so
    // fetch it again after anything that can rebuild the rows.
    const OutputRow* row(const std::string& uid) const {
        const auto& rows = controls->rows();
        const auto found = std::ranges::find_if(rows, [&](const OutputRow& r) { return r.id() == uid; });
        return found == rows.end() ? nullptr : &*found;
    }
    // Finds the description the world was built from, so that plugIn() brings a device back with
    // the same UID and properties. An unknown UID fails the test but does not end it, and an empty
    // description is returned.
    sim::DeviceSpec spec(const std::string& uid) {
        for (const auto& d : sameRateWorld().devices) {
            if (d.uid == uid) return d;
        }
        ADD_FAILURE() << "no device " << uid;
        return {};
    }
    // For extra devices the world does not have. What is not set here keeps the default of
    // sim::DeviceSpec.
    sim::DeviceSpec namedSpec(const std::string& uid, const std::string& name) {
        sim::DeviceSpec d;
        d.uid = uid;
        d.name = name;
        d.transport = kAudioDeviceTransportTypeUSB;
        return d;
    }
    // The device has to be connected when this is called, since its object ID is looked up from
    // the UID first.
    void unplug(const std::string& uid) { hw().removeDevice(device(uid).id()); }
    void plugIn(const std::string& uid) { hw().addDevice(spec(uid)); }
    /// Lets the notifications arrive and the refresh they ask for run.
    void settle() { mac.time().advance(0.25); }
    // Applies the ticks as a user would and then settles, so that the notification caused by the
    // session's own switch of the system output has been handled before the test goes on. The
    // ASSERT leaves just this helper: after a failed start the calling test still runs its next
    // lines.
    void play(const UIDs& uids) {
        controls->setSelection(uids);
        controls->apply();
        ASSERT_TRUE(controls->session()) << controls->message().value_or("no message");
        settle();
    }
    // Picks out the aggregate devices that carry the multi-output UID prefix. An empty result
    // after a stop shows that no such device was left behind on the hardware.
    std::vector<AudioObjectID> multiDevices() {
        std::vector<AudioObjectID> found;
        for (const auto id : hw().aggregateIDs()) {
            if (AudioDevice(id).uid().starts_with(MultiOutputCleanup::kMultiUIDPrefix)) found.push_back(id);
        }
        return found;
    }
    int countLines(const std::string& line) const {
        const auto lines = log.lines();
        return static_cast<int>(std::ranges::count(lines, line));
    }
    /// Whether every one of `uids` is heard playing what the system plays
    /// (the music player's sine), from now on.
    ::testing::AssertionResult allPlay(const std::vector<std::string>& uids) {
        // Earlier recordings are dropped first, so sound from before a change cannot pass for
        // sound after it. Then two cycles run, and channel 0 of each device needs at least 1024
        // samples that are not silence.
        hw().clearRecordings();
        hw().runCycles(2);
        for (const auto& uid : uids) {
            const auto played = hw().played(device(uid).id(), 0);
            if (played.size() < 1024) return ::testing::AssertionFailure() << uid << " played " << played.size();
            if (silent(device(uid), 0)) return ::testing::AssertionFailure() << uid << " is silent";
        }
        return ::testing::AssertionSuccess();
    }

    // Lives in the test's own home directory, so nothing is read from or written to the user's
    // real preferences.
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(home.config() / "defaults.plist");
    std::shared_ptr<UserDefaults> previousDefaults;
    // Declared before the controls, so it is made earlier and also captures what they log while
    // being made and while ending.
    SystemLog::Capture log;
    std::shared_ptr<SystemOutputControls> controls;
};

}  // namespace

TEST_F(Controls, ListsTheOutputsByNameOnlyWhileVisible) {
    show(false);
    EXPECT_TRUE(controls->rows().empty());
    // While hidden, the volumes are not watched either, so a closed popover costs no volume
    // listeners.
    EXPECT_EQ(controls->volumeWatchForTesting(), nullptr);

    controls->setVisible(true);
    controls->refresh();
    // The order is that of the shown names: the AirPlay device stands between "HDMI Display" and
    // "USB Audio DAC" because it is listed as "Living Room".
    EXPECT_EQ(rowNames(), (std::vector<std::string>{"Bluetooth Headphones", "Built-in Speakers", "HDMI Display",
                                                    "Living Room", "USB Audio DAC", "Virtual Loopback"}));
    struct Case {
        const char* uid;
        const char* symbol;
        std::optional<float> volume;
    };
    // An empty volume stands for a device whose volume cannot be set, which is different from a
    // volume of 0. The HDMI display and the loopback device are the two such cases here.
    const Case cases[] = {
        {kSpeakers, "laptopcomputer", 0.5F},  {kDAC, "speaker.wave.2", 0.8F},
        {kHeadphones, "speaker.wave.2", 0.6F}, {kHDMI, "display", std::nullopt},
        {kAirPlay, "airplayaudio", 0.7F},      {"virtual-loop-0005", "waveform", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto* r = row(c.uid);
        ASSERT_TRUE(r) << c.uid;
        EXPECT_EQ(r->device(), device(c.uid)) << c.uid;
        EXPECT_EQ(r->symbol(), c.symbol) << c.uid;
        EXPECT_EQ(r->volume(), c.volume) << c.uid;
    }
    ASSERT_NE(controls->volumeWatchForTesting(), nullptr);
    // One entry per row, so the two devices without a volume are counted as well.
    EXPECT_EQ(controls->volumeWatchForTesting()->entries().size(), 6U);
}

TEST_F(Controls, ListsNumberedNamesByValueAndLeavesDeadDevicesOut) {
    // "Speaker 10" is added first and would also come first character by character, as '1' sorts
    // before '9'. Passing therefore needs a comparison that reads 9 and 10 as numbers.
    hw().addDevice(namedSpec("speaker-10", "Speaker 10"));
    hw().addDevice(namedSpec("speaker-9", "Speaker 9"));
    // Still in the hardware's device list but reported as not alive, so being listed by the
    // hardware is not enough to get a row.
    auto dead = namedSpec("dead", "A Dead Speaker");
    dead.alive = false;
    hw().addDevice(dead);
    show();
    const auto names = rowNames();
    const auto nine = std::ranges::find(names, "Speaker 9");
    const auto ten = std::ranges::find(names, "Speaker 10");
    // Both have to be found before their positions are compared; otherwise an absent name would
    // count as the end of the list and could satisfy the comparison.
    ASSERT_TRUE(nine != names.end() && ten != names.end());
    EXPECT_LT(nine, ten);
    EXPECT_EQ(std::ranges::find(names, "A Dead Speaker"), names.end());
}

TEST_F(Controls, TheTickFollowsTheSystemOutput) {
    show();
    EXPECT_EQ(controls->selection(), UIDs{kSpeakers});

    hw().setDefaultOutput(headphones().id());
    settle();
    EXPECT_EQ(controls->selection(), UIDs{kHeadphones});

    // The user's ticks stay while the system output stays...
    controls->setSelection({kDAC, kHeadphones});
    // A new device causes a refresh without changing the system output, which shows that a refresh
    // alone does not reset the ticks.
    hw().addDevice(namedSpec("new-speaker", "New Speaker"));
    settle();
    EXPECT_EQ(controls->selection(), (UIDs{kDAC, kHeadphones}));
    // ...and an empty list ticks the system output again.
    controls->setSelection({});
    controls->refresh();
    EXPECT_EQ(controls->selection(), UIDs{kHeadphones});

    // Here the system output does change, and that replaces the ticks by the new output.
    hw().setDefaultOutput(speakers().id());
    settle();
    EXPECT_EQ(controls->selection(), UIDs{kSpeakers});
}

TEST_F(Controls, ATickedDeviceThatLeavesIsUnticked) {
    show();
    controls->setSelection({kDAC, kHeadphones});
    // The system output is still the speakers, but they do not get ticked: one ticked device is
    // left, and the system output is ticked again just when the list would be empty.
    unplug(kDAC);
    settle();
    EXPECT_EQ(controls->selection(), UIDs{kHeadphones});
    EXPECT_FALSE(row(kDAC));
}

TEST_F(Controls, NotificationsWhileClosedScheduleNothing) {
    show(false);
    hw().setDefaultOutput(headphones().id());
    hw().addDevice(namedSpec("new-speaker", "New Speaker"));
    EXPECT_FALSE(controls->isRefreshPendingForTesting());
    // Far longer than the 0.25 s delay, so a refresh scheduled by either notification would have
    // run by now.
    mac.time().advance(5);
    // The tick comes from the one refresh in show(false): the selection is filled while hidden,
    // even though the rows are not.
    EXPECT_EQ(controls->selection(), UIDs{kSpeakers}) << "no refresh ran";

    controls->setVisible(true);
    hw().setDefaultOutput(dac().id());
    // Runs what is due now without moving the clock. The notification is delivered, but the
    // refresh it asks for is still 0.25 s away, so the pending state can be seen.
    mac.time().runUntilIdle();
    EXPECT_TRUE(controls->isRefreshPendingForTesting());
    settle();
    EXPECT_EQ(controls->selection(), UIDs{kDAC});
    EXPECT_FALSE(controls->isRefreshPendingForTesting());
}

TEST_F(Controls, ABurstOfNotificationsRefreshesOnceAfterTheLast) {
    show();
    int rowChanges = 0;
    // Adds 1 for each announced change of the rows, so the final count tells one refresh from two.
    controls->addObserver([&](Field field) { rowChanges += field == Field::rows; });
    hw().addDevice(namedSpec("first", "First"));
    // The second device arrives at 0.2 s and restarts the delay. At 0.4 s the first notification
    // is 0.4 s old but the second just 0.2 s, so nothing has run; at 0.45 s the second reaches
    // 0.25 s and one refresh picks up both devices.
    mac.time().advance(0.2);
    hw().addDevice(namedSpec("second", "Second"));
    mac.time().advance(0.2);
    EXPECT_FALSE(row("first")) << "0.25 s have not passed since the last notification";
    mac.time().advance(0.05);
    EXPECT_TRUE(row("first") && row("second"));
    EXPECT_EQ(rowChanges, 1);
}

TEST_F(Controls, ApplyNeedsTwoConnectedTickedDevices) {
    struct Case {
        const char* what;
        UIDs selection;
        UIDs selectionAfter;
    };
    // In the last case two ticked devices are connected and the request is still refused, because
    // one ticked device that is gone turns down the whole request. The refresh that follows
    // removes that tick, and with nothing ticked it ticks the system output.
    const Case cases[] = {
        {"nothing ticked", {}, {kSpeakers}},
        {"one device", {kDAC}, {kDAC}},
        {"one of two connected", {kDAC, "gone-0009"}, {kDAC}},
        {"two of three connected", {kDAC, kHeadphones, "gone-0009"}, {kDAC, kHeadphones}},
    };
    show();
    // The cases share one set of controls. That works because a refused apply leaves neither a
    // session nor a request for the next case to meet.
    for (const auto& c : cases) {
        controls->setSelection(c.selection);
        controls->apply();
        EXPECT_EQ(controls->message(), "Choose at least two connected output devices.") << c.what;
        EXPECT_EQ(controls->selection(), c.selectionAfter) << c.what << ": the list was refreshed";
        EXPECT_FALSE(controls->session()) << c.what;
        // A refused request must not be remembered, or a device plugged in later could start
        // playing together without the user asking again.
        EXPECT_EQ(controls->intent(), SystemMultiOutputIntent{}) << c.what;
        EXPECT_TRUE(hw().aggregateIDs().empty()) << c.what;
    }
}

TEST_F(Controls, ATickedDeviceUnpluggedBeforeTheListCaughtUpIsNotPlayedOn) {
    show();
    controls->setSelection({kDAC, kHeadphones});
    unplug(kHeadphones);
    // No settle() comes before this, so the list still shows the headphones as connected. The
    // check has to look at the hardware itself rather than at the rows.
    controls->apply();
    EXPECT_EQ(controls->message(), "Choose at least two connected output devices.");
    EXPECT_FALSE(controls->session());
    EXPECT_EQ(controls->selection(), UIDs{kDAC});
}

TEST_F(Controls, SetsTheVolumeOfARow) {
    show();
    controls->setVolume(0.3F, kDAC);
    // Element 0 is the device's main control; the speakers further down have one control per
    // channel instead, at elements 1 and 2.
    EXPECT_EQ(hw().volumeOf(dac().id(), 0), 0.3F);
    EXPECT_EQ(row(kDAC)->volume(), 0.3F);
    EXPECT_FALSE(controls->message());

    // Refused: the message says why and the row shows what the device has.
    hw().inject(Fault{HALCall::setPropertyData, dac().id(), kAudioDevicePropertyVolumeScalar, -5, 1});
    // The fault refuses one write of the DAC's volume with status -5. Its last field says how many
    // times it applies, and -1 there means until the faults are cleared.
    controls->setVolume(0.9F, kDAC);
    EXPECT_EQ(controls->message(), VantrelAudioError::coreAudio("set volume of USB Audio DAC", -5).errorDescription());
    EXPECT_EQ(row(kDAC)->volume(), 0.3F);
    // The message still there is the one from the refused DAC volume. A row without a volume
    // control neither sets nor clears a message.
    controls->setVolume(0.5F, kHDMI);
    EXPECT_TRUE(controls->message()) << "a device without a volume control is not tried";
    // Out of range on purpose: 1.5 is limited to 1.0 and counts as set, so it also clears the
    // earlier message.
    controls->setVolume(1.5F, kDAC);
    EXPECT_FALSE(controls->message()) << "a volume that could be set clears the message";
    EXPECT_EQ(row(kDAC)->volume(), 1.0F);

    // Both channels of a device with a control per channel.
    controls->setVolume(0.25F, kSpeakers);
    EXPECT_EQ(hw().volumeOf(speakers().id(), 1), 0.25F);
    EXPECT_EQ(hw().volumeOf(speakers().id(), 2), 0.25F);
}

TEST_F(Controls, AVolumeForARowWithoutDeviceOrControlSetsNothing) {
    show();
    // Counting the writes catches an attempt that the hardware would have refused or ignored,
    // which looking at the resulting volume would not.
    const int writes = hw().callCount(HALCall::setPropertyData);
    controls->setVolume(0.5F, "no-such-row");
    controls->setVolume(0.5F, kHDMI);  // its volume is fixed
    EXPECT_EQ(hw().callCount(HALCall::setPropertyData), writes);
    EXPECT_EQ(row(kHDMI)->volume(), std::nullopt);

    // A device that left before the list caught up: the list catches up.
    unplug(kHeadphones);
    controls->setVolume(0.5F, kHeadphones);
    EXPECT_EQ(hw().callCount(HALCall::setPropertyData), writes);
    // There was no settle() after the unplugging, so the row is gone because setVolume() itself
    // refreshed the list when it found no device.
    EXPECT_FALSE(row(kHeadphones));
}

TEST_F(Controls, RowVolumesFollowChangesMadeElsewhere) {
    show();
    std::vector<std::optional<float>> seen;
    // Reads the row while it is being told, which records the value that observers can still see
    // at that moment.
    controls->addObserver([&](Field field) {
        if (field == Field::rows) seen.push_back(row(kDAC)->volume());
    });
    hw().setVolume(dac().id(), 0, 0.1F);
    // The clock does not move, so volume changes reach the row directly and do not wait for the
    // 0.25 s refresh delay.
    mac.time().runUntilIdle();
    EXPECT_EQ(row(kDAC)->volume(), 0.1F);
    EXPECT_EQ(seen, std::vector<std::optional<float>>{0.8F}) << "told once, before the change";
}

TEST_F(Controls, ObserversHearOfEachChangeBeforeItHappens) {
    show();
    std::vector<UIDs> before;
    std::vector<Field> fields;
    const auto token = controls->addObserver([&](Field field) {
        fields.push_back(field);
        if (field == Field::selection) before.push_back(controls->selection());
    });
    controls->setSelection({kDAC, kSpeakers});
    // Setting the same ticks again is not a change. `before` therefore holds one entry, the
    // speakers that were ticked before the first call.
    controls->setSelection({kDAC, kSpeakers});
    EXPECT_EQ(before, std::vector<UIDs>{UIDs{kSpeakers}});

    // Starting changes the active members and the remembered request, and each is announced once,
    // so an observer does not redraw for steps in between.
    controls->apply();  // starts playing together
    for (const auto field : {Field::active, Field::intent}) {
        EXPECT_EQ(std::ranges::count(fields, field), 1) << static_cast<int>(field);
    }
    EXPECT_EQ(std::ranges::count(fields, Field::message), 0) << "there was no message to clear";

    controls->removeObserver(token);
    fields.clear();
    // Stopping does change state that was announced earlier, so the silence is due to the removed
    // token.
    controls->stopPlayback();
    EXPECT_TRUE(fields.empty());
}

TEST_F(Controls, AListenerThatCannotBeMadeIsLoggedAndTheOtherStillWorks) {
    // Has to be in place before show(), because the listeners are made there. It refuses the
    // device-list listener once and leaves the one for the system output alone.
    hw().inject(Fault{HALCall::addListener, kAudioObjectSystemObject, kAudioHardwarePropertyDevices, -3, 1});
    show();
    EXPECT_TRUE(log.contains("[outputs] " +
                             VantrelAudioError::coreAudio("listen for a property change", -3).errorDescription()));
    hw().setDefaultOutput(headphones().id());
    settle();
    EXPECT_EQ(controls->selection(), UIDs{kHeadphones});
}

TEST_F(Controls, ReleasingTheControlsEndsTheirListeners) {
    // Taken before the controls exist, so listeners that belong to the fixture do not count.
    const int before = hw().listenerCount();
    show();
    EXPECT_GT(hw().listenerCount(), before);
    controls.reset();
    EXPECT_EQ(hw().listenerCount(), before);
}

// Playing together.

TEST_F(Controls, PlaysTogetherOnTheTickedDevices) {
    show();
    play({kSpeakers, kDAC, kHeadphones});
    const auto session = controls->session();
    ASSERT_TRUE(session);
    EXPECT_EQ(controls->active(), (UIDs{kSpeakers, kDAC, kHeadphones}));
    EXPECT_EQ(controls->intent(), (SystemMultiOutputIntent{{kSpeakers, kDAC, kHeadphones}, std::nullopt}));
    EXPECT_FALSE(controls->message());
    // The session plays through a device of its own that becomes the system output, so the music
    // player needs no change to be heard on every member.
    EXPECT_EQ(SystemOutput::current(), session->device());
    EXPECT_TRUE(allPlay({kSpeakers, kDAC, kHeadphones}));
    // play() has already let the notification of that switch arrive. The controls have to
    // recognise their own device there; taking it for a choice of the user would end the session.
    EXPECT_EQ(controls->session(), session) << "its own switch of the system output changes nothing";
    EXPECT_EQ(controls->selection(), (UIDs{kSpeakers, kDAC, kHeadphones}));
}

TEST_F(Controls, AMemberUnpluggedAndPluggedBackLeavesAndRejoins) {
    show();
    play({kSpeakers, kDAC, kHeadphones});
    const auto session = controls->session();

    // Two of three members remain, which is enough to go on, so the running session is changed
    // rather than suspended.
    unplug(kDAC);
    settle();
    EXPECT_EQ(controls->session(), session) << "the same session goes on";
    EXPECT_EQ(controls->active(), (UIDs{kSpeakers, kHeadphones}));
    // The request and the active members are kept apart for this reason: the request remembers the
    // DAC while it is away, so it can rejoin without being ticked again.
    EXPECT_EQ(controls->intent().requested, (UIDs{kSpeakers, kDAC, kHeadphones})) << "the request stays";
    EXPECT_EQ(controls->selection(), (UIDs{kSpeakers, kHeadphones}));
    EXPECT_TRUE(allPlay({kSpeakers, kHeadphones}));

    plugIn(kDAC);
    settle();
    EXPECT_EQ(controls->session(), session);
    EXPECT_EQ(controls->active(), (UIDs{kSpeakers, kDAC, kHeadphones}));
    EXPECT_EQ(controls->selection(), (UIDs{kSpeakers, kDAC, kHeadphones})) << "the tick follows the request";
    EXPECT_TRUE(allPlay({kSpeakers, kDAC, kHeadphones}));
    // Leaving and rejoining a running session is ordinary work and writes no line in this
    // category; a suspension or a restore would.
    for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("[outputs] ")) << line;
}

TEST_F(Controls, SuspendsWhenTooFewMembersAreLeftAndResumesWhenTheyReturn) {
    show();
    play({kDAC, kHeadphones});
    // One member is left and playing together needs two, so the session ends while the request
    // stays.
    unplug(kHeadphones);
    settle();
    EXPECT_FALSE(controls->session());
    EXPECT_TRUE(controls->active().empty());
    // The suspension records the system output at that time, the speakers, and the members that
    // are away. The first is what a later pass compares with to notice that the user picked
    // something else.
    EXPECT_EQ(controls->intent(),
              (SystemMultiOutputIntent{{kDAC, kHeadphones}, SystemMultiOutputIntent::Suspension{kSpeakers, {kHeadphones}}}));
    EXPECT_EQ(countLines(kWaiting), 1);
    EXPECT_EQ(SystemOutput::current(), speakers()) << "the previous output is back";
    EXPECT_TRUE(multiDevices().empty());
    EXPECT_EQ(controls->selection(), UIDs{kDAC});

    mac.time().advance(10);
    EXPECT_FALSE(controls->session()) << "waits while one is missing";

    plugIn(kHeadphones);
    settle();
    ASSERT_TRUE(controls->session());
    EXPECT_EQ(controls->active(), (UIDs{kDAC, kHeadphones}));
    EXPECT_EQ(controls->intent(), (SystemMultiOutputIntent{{kDAC, kHeadphones}, std::nullopt}));
    // The names follow the order of the request and not that of the list, where the headphones
    // would come first.
    EXPECT_EQ(countLines("[outputs] Restored multi-output: USB Audio DAC + Bluetooth Headphones"), 1);
    EXPECT_FALSE(controls->message());
    EXPECT_EQ(SystemOutput::current(), controls->session()->device());
    EXPECT_TRUE(allPlay({kDAC, kHeadphones}));
}

TEST_F(Controls, AReturningMemberThatTakesTheSystemOutputIsPlayedOnAgain) {
    show();
    play({kSpeakers, kDAC, kHeadphones});
    unplug(kHeadphones);
    settle();
    ASSERT_EQ(controls->active(), (UIDs{kSpeakers, kDAC}));

    // Headphones that connect become the system output by themselves.
    plugIn(kHeadphones);
    hw().setDefaultOutput(headphones().id());
    settle();
    // It takes more than one pass. The first finds the system output moved away from the session's
    // device and suspends; a following pass sees that the new output is a requested member and
    // resumes. The single waiting line and the single restored line below match these two steps.
    mac.time().advance(0.25);
    ASSERT_TRUE(controls->session());
    EXPECT_EQ(controls->active(), (UIDs{kSpeakers, kDAC, kHeadphones}));
    EXPECT_EQ(SystemOutput::current(), controls->session()->device());
    EXPECT_EQ(countLines(kWaiting), 1);
    EXPECT_EQ(countLines("[outputs] Restored multi-output: Built-in Speakers + USB Audio DAC + Bluetooth Headphones"), 1);
    // Read from the test's own defaults. It was the speakers when playing began, and resuming
    // while the headphones were the system output moved it to them.
    EXPECT_EQ(*defaults->string("MultiOutput.previousOutputUID"), kHeadphones)
        << "stopping plays on where the user was last";
}

TEST_F(Controls, ASuspensionLooksAgainAtOnce) {
    // Without the device-list listener only the controls' own follow-up
    // pass can see that the system output is already acceptable.
    hw().inject(Fault{HALCall::addListener, kAudioObjectSystemObject, kAudioHardwarePropertyDevices, -3, 1});
    show();
    play({kSpeakers, kDAC, kHeadphones});
    unplug(kHeadphones);
    // With no device-list listener the unplugging goes unnoticed, so the refresh is called
    // directly to make the session drop the headphones.
    controls->refresh();  // as the open popover refreshes
    ASSERT_EQ(controls->active(), (UIDs{kSpeakers, kDAC}));
    plugIn(kHeadphones);
    hw().setDefaultOutput(headphones().id());
    // Just the change of the system output is announced here. That pass suspends, as the count of
    // one waiting line shows.
    settle();
    EXPECT_EQ(countLines(kWaiting), 1);
    // The clock does not move, so the follow-up pass has to be due at once. Were it left to
    // another notification or a longer delay, the session would still be absent here.
    mac.time().runUntilIdle();
    ASSERT_TRUE(controls->session());
    EXPECT_EQ(controls->active(), (UIDs{kSpeakers, kDAC, kHeadphones}));
}

TEST_F(Controls, PickingAnUnrelatedOutputWhileSuspendedGivesUp) {
    show();
    play({kDAC, kHeadphones});
    unplug(kHeadphones);
    settle();
    ASSERT_TRUE(controls->intent().suspension);

    // HDMI is not among the requested members. That is what separates this from headphones that
    // take over the output on their return, after which playing together resumes.
    hw().setDefaultOutput(device(kHDMI).id());
    settle();
    EXPECT_EQ(controls->intent(), SystemMultiOutputIntent{});
    EXPECT_EQ(controls->selection(), UIDs{kHDMI});
    // Brings back the exact set that was requested, so a resume here would mean that the request
    // had not been forgotten.
    plugIn(kHeadphones);
    settle();
    EXPECT_FALSE(controls->session()) << "nothing is waited for any more";
}

TEST_F(Controls, PickingAnUnrelatedOutputWhilePlayingStops) {
    show();
    play({kDAC, kHeadphones});
    hw().setDefaultOutput(device(kHDMI).id());
    settle();
    EXPECT_FALSE(controls->session());
    EXPECT_EQ(controls->intent(), SystemMultiOutputIntent{});
    EXPECT_EQ(controls->selection(), UIDs{kHDMI});
    // An ordinary stop puts the previous output back. Here that would undo what the user just
    // picked, so the output is left as it is.
    EXPECT_EQ(SystemOutput::current(), device(kHDMI)) << "the user's choice stays";
    EXPECT_TRUE(multiDevices().empty());
}

TEST_F(Controls, AFailedAutomaticResumeIsRetriedOnceAfterASecond) {
    show();
    play({kDAC, kHeadphones});
    unplug(kHeadphones);
    settle();
    hw().inject(Fault{HALCall::createAggregateDevice, {}, {}, -4, -1});
    // Taken after the first session was made, so the numbers below count the attempts to resume
    // and nothing else.
    const int creations = hw().callCount(HALCall::createAggregateDevice);

    plugIn(kHeadphones);
    settle();
    const auto refused = VantrelAudioError::coreAudio("create multi-output device", -4).errorDescription();
    EXPECT_EQ(controls->message(), refused);
    EXPECT_EQ(hw().callCount(HALCall::createAggregateDevice), creations + 1);
    EXPECT_EQ(controls->failedAttemptCountForTesting(), 1);

    // The refresh ran at the very end of settle(), so the retry is due exactly 1 s from here:
    // nothing at 0.99 s, and the second attempt at 1.00 s.
    mac.time().advance(0.99);
    EXPECT_EQ(hw().callCount(HALCall::createAggregateDevice), creations + 1);
    mac.time().advance(0.01);
    EXPECT_EQ(hw().callCount(HALCall::createAggregateDevice), creations + 2) << "the retry a second later";
    EXPECT_FALSE(controls->isRefreshPendingForTesting()) << "no second retry is scheduled";

    // Later passes do not try the same thing a third time.
    hw().addDevice(namedSpec("new-speaker", "New Speaker"));
    // This pass meets the same members and the same system output as the failed attempts, so it
    // counts as the same attempt, whose two tries are used up.
    settle();
    mac.time().advance(5);
    EXPECT_EQ(hw().callCount(HALCall::createAggregateDevice), creations + 2);
    EXPECT_EQ(controls->message(), refused);
    ASSERT_TRUE(controls->intent().suspension) << "still waiting";

    // Other members are another attempt: here the headphones leave, which
    // leaves nothing to try, and come back.
    unplug(kHeadphones);
    // This pass matters: it sees a single member left, which resets the count. Without it the
    // controls would find the same members as before and would not try.
    settle();
    plugIn(kHeadphones);
    settle();
    EXPECT_EQ(hw().callCount(HALCall::createAggregateDevice), creations + 3);
    // 1 and not 3, so the count started over and a retry a second later is allowed again.
    EXPECT_EQ(controls->failedAttemptCountForTesting(), 1);
    mac.time().advance(1);
    EXPECT_EQ(hw().callCount(HALCall::createAggregateDevice), creations + 4);

    // Another system output is another attempt.
    hw().clearFaults();
    // The members are unchanged; just the output differs from the one the failed attempts saw. The
    // headphones are a requested member, so picking them does not give up the request.
    hw().setDefaultOutput(headphones().id());
    settle();
    ASSERT_TRUE(controls->session());
    EXPECT_EQ(hw().callCount(HALCall::createAggregateDevice), creations + 5);
    EXPECT_FALSE(controls->message());
    EXPECT_EQ(controls->active(), (UIDs{kDAC, kHeadphones}));
}

TEST_F(Controls, AFailedAutomaticUpdateWithAMemberMissingSuspends) {
    show();
    play({kSpeakers, kDAC, kHeadphones});
    // Taken while the session runs, as the fault below has to name the device whose members are
    // about to change.
    const auto stacked = controls->session()->device();
    // Neither in place nor on a new device.
    hw().inject(Fault{HALCall::setPropertyData, stacked.id(), kAudioAggregateDevicePropertyComposition, -6, 1});
    // The two refusals follow each other: first the change in place fails with -6, then making a
    // replacement device fails with -4. The message carries the later one.
    hw().inject(Fault{HALCall::createAggregateDevice, {}, {}, -4, 1});
    unplug(kDAC);
    settle();
    EXPECT_FALSE(controls->session());
    // Two members are still connected, so this suspension comes from the failed update and not
    // from too few members. The DAC is recorded as the one to wait for.
    EXPECT_EQ(controls->intent().suspension, (SystemMultiOutputIntent::Suspension{kSpeakers, {kDAC}}));
    EXPECT_EQ(controls->message(), VantrelAudioError::coreAudio("create multi-output device", -4).errorDescription());
    EXPECT_EQ(countLines(kWaiting), 1);
    EXPECT_TRUE(multiDevices().empty());

    // Both faults applied once and are used up, so the start on the return of the DAC can succeed.
    plugIn(kDAC);
    settle();
    ASSERT_TRUE(controls->session());
    EXPECT_EQ(controls->active(), (UIDs{kSpeakers, kDAC, kHeadphones}));
    EXPECT_FALSE(controls->message());
}

TEST_F(Controls, AnAutomaticStartThatKeepsFailingWhileAMemberIsMissingIsTriedTwice) {
    show();
    play({kSpeakers, kDAC, kHeadphones});
    // The device that would replace the session's can never be made.
    hw().inject(Fault{HALCall::setPropertyData, controls->session()->device().id(),
                      kAudioAggregateDevicePropertyComposition, -6, 1});
    hw().inject(Fault{HALCall::createAggregateDevice, {}, {}, -4, -1});
    // Taken after play(), so the device of the first session is not counted.
    const auto created = hw().callCount(HALCall::createAggregateDevice);
    unplug(kDAC);
    settle();
    // Long enough for the retry a second after a failure and for further ones, should any be
    // scheduled.
    mac.time().advance(5.0);
    settle();
    EXPECT_FALSE(controls->session());
    // The update that failed, then the same start twice (the output moved
    // back to the speakers in between, which makes it another attempt).
    EXPECT_EQ(hw().callCount(HALCall::createAggregateDevice) - created, 3) << "no endless retries";
    // One line for each of the three failures, since each ends in waiting again.
    EXPECT_EQ(countLines(kWaiting), 3);
    EXPECT_EQ(controls->message(), VantrelAudioError::coreAudio("create multi-output device", -4).errorDescription());

    // When the missing member returns, the members differ: it is tried again.
    hw().clearFaults();
    plugIn(kDAC);
    settle();
    ASSERT_TRUE(controls->session());
    EXPECT_EQ(controls->active(), (UIDs{kSpeakers, kDAC, kHeadphones}));
}

TEST_F(Controls, WithThePopoverClosedASessionStillFollowsItsDevices) {
    show();
    play({kDAC, kHeadphones});
    // A closed popover schedules no refresh when nothing plays. A session, and later a suspension,
    // has to keep the listeners working all the same.
    controls->setVisible(false);
    unplug(kHeadphones);
    settle();
    EXPECT_FALSE(controls->session());
    EXPECT_TRUE(controls->intent().suspension);
    plugIn(kHeadphones);
    settle();
    EXPECT_TRUE(controls->session()) << "a suspension listens while closed too";
}

TEST_F(Controls, ApplyChangesTheRunningSession) {
    show();
    play({kSpeakers, kDAC});
    const auto session = controls->session();
    controls->setSelection({kSpeakers, kDAC, kHeadphones});
    controls->apply();
    // Applying while playing adds the headphones to the session that runs, so the speakers and the
    // DAC are not stopped for it.
    EXPECT_EQ(controls->session(), session);
    EXPECT_EQ(controls->active(), (UIDs{kSpeakers, kDAC, kHeadphones}));
    EXPECT_EQ(controls->intent().requested, (UIDs{kSpeakers, kDAC, kHeadphones}));
    settle();
    EXPECT_TRUE(allPlay({kSpeakers, kDAC, kHeadphones}));
}

TEST_F(Controls, AFailedApplyOnlySaysWhy) {
    show();
    hw().inject(Fault{HALCall::createAggregateDevice, {}, {}, -4, 1});
    controls->setSelection({kSpeakers, kDAC});
    controls->apply();
    EXPECT_EQ(controls->message(), VantrelAudioError::coreAudio("create multi-output device", -4).errorDescription());
    EXPECT_FALSE(controls->session());
    EXPECT_TRUE(controls->active().empty());
    EXPECT_EQ(controls->intent(), SystemMultiOutputIntent{});
    // Both devices are connected, so the ticks stay and the user can apply the same choice again.
    EXPECT_EQ(controls->selection(), (UIDs{kSpeakers, kDAC}));

    // AirPlay plays together only from the system output.
    controls->setSelection({kAirPlay, kDAC});
    controls->apply();
    // The speakers are the system output in this test, so the receiver is turned down before
    // anything is started.
    EXPECT_EQ(controls->message(), VantrelAudioError::selectAirPlayOutput().errorDescription());
    EXPECT_FALSE(controls->session());
}

TEST_F(Controls, StoppingForgetsTheRequestAndTicksTheSystemOutput) {
    show();
    play({kDAC, kHeadphones});
    controls->stopPlayback();
    EXPECT_FALSE(controls->session());
    EXPECT_TRUE(controls->active().empty());
    EXPECT_EQ(controls->intent(), SystemMultiOutputIntent{});
    // The ticks go from the two members back to the speakers, which were the system output before
    // playing began and are again now.
    EXPECT_EQ(controls->selection(), UIDs{kSpeakers});
    EXPECT_EQ(SystemOutput::current(), speakers());
    EXPECT_TRUE(multiDevices().empty());
}

TEST_F(Controls, AnIncompleteStopKeepsTheSessionAndSaysWhy) {
    show();
    play({kDAC, kHeadphones});
    const auto session = controls->session();
    // Refuses the removal of the session's device once. The switch back to the speakers is a
    // separate step and works, which is why the session is no longer the system output below.
    hw().inject(Fault{HALCall::destroyAggregateDevice, session->device().id(), {}, -9, 1});
    controls->stopPlayback();
    const std::string problem = "Vantrel: remove multi-output device failed: -9";
    EXPECT_EQ(controls->session(), session) << "kept to finish ending it";
    EXPECT_TRUE(controls->active().empty()) << "its members play nothing";
    EXPECT_FALSE(session->isSystemOutput());
    EXPECT_EQ(controls->message(), problem);
    EXPECT_EQ(countLines("[outputs] " + problem), 1);
    EXPECT_EQ(controls->intent(), SystemMultiOutputIntent{});
    // The ticks move to the system output once the session is gone, so they stay on the members
    // while it is still ending.
    EXPECT_EQ(controls->selection(), (UIDs{kDAC, kHeadphones}));

    // The fault is used up, so a second stop finishes what the first left and clears the message.
    controls->stopPlayback();
    EXPECT_FALSE(controls->session());
    EXPECT_FALSE(controls->message());
    EXPECT_EQ(controls->selection(), UIDs{kSpeakers});
    EXPECT_TRUE(multiDevices().empty());
}

// A session whose end did not finish plays nothing and takes no changes: a
// new selection applied then first finishes ending it, and plays only once it
// is gone; until then it says why, and claims no device.
TEST_F(Controls, ApplyingAfterAnIncompleteStopEndsTheOldSessionFirst) {
    struct Case {
        const char* name;
        int refusals;  // of the old device's removal, the first at the stop
        bool plays;
    };
    // The stop uses up the first refusal. With one, the removal that apply() tries first succeeds
    // and the new session starts; with two, that attempt is refused as well and the old session
    // stays.
    const Case cases[] = {
        {"the old device goes now", 1, true},
        {"the old device is still refused", 2, false},
    };
    const std::string problem = "Vantrel: remove multi-output device failed: -9";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        show();
        play({kDAC, kHeadphones});
        // Holds the old session alive after the controls let go of it, so its final state can
        // still be read.
        const auto old = controls->session();
        const auto oldDevice = old->device().id();
        hw().inject(Fault{HALCall::destroyAggregateDevice, oldDevice, {}, -9, c.refusals});
        controls->stopPlayback();
        ASSERT_EQ(old->state(), MultiOutput::State::stopping);
        ASSERT_EQ(controls->message(), problem);

        controls->setSelection({kSpeakers, kHeadphones});
        controls->apply();
        if (c.plays) {
            ASSERT_TRUE(controls->session());
            EXPECT_NE(controls->session().get(), old.get()) << "a new session";
            EXPECT_EQ(old->state(), MultiOutput::State::stopped);
            EXPECT_EQ(controls->active(), (UIDs{kSpeakers, kHeadphones}));
            EXPECT_EQ(controls->intent().requested, (UIDs{kSpeakers, kHeadphones}));
            EXPECT_FALSE(controls->message());
            // Exactly one device, the new one: the old one was removed and not left beside it.
            EXPECT_EQ(multiDevices(), std::vector<AudioObjectID>{controls->session()->device().id()});
            EXPECT_EQ(SystemOutput::current(), controls->session()->device());
            settle();
            EXPECT_TRUE(allPlay({kSpeakers, kHeadphones}));
        } else {
            EXPECT_EQ(controls->session().get(), old.get());
            EXPECT_EQ(controls->message(), problem);
            EXPECT_TRUE(controls->active().empty()) << "claimed devices that play nothing";
            EXPECT_EQ(controls->intent(), SystemMultiOutputIntent{});
            EXPECT_EQ(multiDevices(), std::vector<AudioObjectID>{oldDevice});
            EXPECT_EQ(SystemOutput::current(), speakers());
        }
        // Ends what the case left and returns the hardware to its starting point, with the
        // speakers as the system output, since the next case checks for them after its own stop.
        controls.reset();
        mac.time().runUntilIdle();
        hw().clearFaults();
        SystemOutput::set(speakers());
    }
}

// In AirPlay mode a stop whose replaced device the hardware keeps refusing
// stops the mirror all the same: only the receiver plays, and no member of
// the session is claimed, until the retry finishes ending it.
TEST_F(Controls, AnIncompleteStopInAirPlayModeClaimsNothing) {
    show();
    play({kSpeakers, kDAC});
    const auto session = controls->session();
    const auto replaced = session->device().id();
    // The change is rebuilt on a new device, and the old one stays.
    hw().inject(Fault{HALCall::setPropertyData, replaced, kAudioAggregateDevicePropertyComposition, -1, 1});
    hw().inject(Fault{HALCall::destroyAggregateDevice, replaced, {}, -9, 3});
    // Adding the headphones cannot be done in place, so the session moves to a new device. The old
    // one is refused its removal and is kept as retired, to be removed later.
    play({kSpeakers, kDAC, kHeadphones});
    ASSERT_EQ(session->retiredForTesting().size(), 1U);
    // The user picks the receiver and plays together with it at once.
    SystemOutput::set(device(kAirPlay));
    // Applied without settling first, so no refresh has yet reacted to the receiver having become
    // the system output.
    controls->setSelection({kSpeakers, kAirPlay});
    controls->apply();
    ASSERT_FALSE(session->isStacked());
    ASSERT_EQ(controls->active(), (UIDs{kSpeakers, kAirPlay}));

    controls->stopPlayback();
    const std::string problem = "Vantrel: remove multi-output device failed: -9";
    EXPECT_EQ(session->state(), MultiOutput::State::stopping);
    // The mirror takes its sound from a tap, so no tap left on the hardware means it has stopped.
    EXPECT_TRUE(hw().tapIDs().empty()) << "the mirror stopped";
    EXPECT_TRUE(controls->active().empty());
    EXPECT_FALSE(session->isSystemOutput()) << "the receiver plays, not the session";
    EXPECT_EQ(controls->message(), problem);
    EXPECT_EQ(controls->intent(), SystemMultiOutputIntent{});

    // The retry finishes ending it.
    mac.time().advance(3);
    // The three refusals are used up by now, so the timed retry can remove the retired device and
    // the session ends without a further action of the user.
    EXPECT_FALSE(controls->session());
    EXPECT_EQ(session->state(), MultiOutput::State::stopped);
    EXPECT_TRUE(multiDevices().empty());
    EXPECT_FALSE(controls->message());
    EXPECT_EQ(controls->selection(), UIDs{kAirPlay}) << "the tick goes to the system output, as after any stop";
}

// An end that did not finish is tried again on its own, every 3 s for a
// minute, and then at the next refresh or the user's next action.
TEST_F(Controls, AnUnfinishedEndIsTriedAgainEveryThreeSecondsForAMinute) {
    show();
    play({kDAC, kHeadphones});
    const auto session = controls->session();
    hw().inject(Fault{HALCall::destroyAggregateDevice, session->device().id(), {}, -9, -1});
    // Taken before the stop, so the first of the counted tries is the stop's own.
    const int first = hw().callCount(HALCall::destroyAggregateDevice);
    controls->stopPlayback();
    const auto tries = [&] { return hw().callCount(HALCall::destroyAggregateDevice) - first; };
    ASSERT_EQ(tries(), 1);
    const std::string problem = "[outputs] Vantrel: remove multi-output device failed: -9";

    // The stop's own switch back is announced, and that refresh tries too.
    settle();
    EXPECT_EQ(tries(), 2);
    // The 3 s run from the latest try, the refresh at 0.25 s, and not from the stop: at 3.15 s
    // nothing has happened, and at 3.25 s the third try comes.
    mac.time().advance(2.9);
    EXPECT_EQ(tries(), 2);
    mac.time().advance(0.1);
    EXPECT_EQ(tries(), 3) << "3 s later";
    mac.time().advance(60);
    // The stop and the refresh make 2 tries, and timed ones follow at 3.25 s, 6.25 s and so on up
    // to 57.25 s, which are 19 more: 21 in all.
    EXPECT_EQ(tries(), 21) << "20 after the stop's own";
    mac.time().advance(30);
    EXPECT_EQ(tries(), 21) << "not for ever";
    EXPECT_FALSE(controls->isRefreshPendingForTesting());
    // The same problem came up 21 times, but the log gets a line when the problem changes and not
    // at each try.
    EXPECT_EQ(countLines(problem), 1) << "said once while it stays the same";
    EXPECT_EQ(controls->message(), problem.substr(std::string("[outputs] ").size()));
    EXPECT_EQ(controls->session(), session);
    EXPECT_TRUE(controls->active().empty());

    // The next notification tries again, and finishes it.
    hw().clearFaults();
    hw().addDevice(namedSpec("new-speaker", "New Speaker"));
    settle();
    EXPECT_FALSE(controls->session());
    EXPECT_TRUE(multiDevices().empty());
    EXPECT_FALSE(controls->message());
    EXPECT_EQ(controls->selection(), UIDs{kSpeakers});
}

// A suspension whose session does not end at once (the output cannot be
// switched back) claims none of its devices, and nothing new starts while
// the old device remains: a returning member finds the old session ended
// first and plays on a new one, or, while the old one still cannot end, the
// message says why and nothing is claimed.
TEST_F(Controls, ASuspensionWhoseEndDidNotFinishResumesOnlyOnceTheOldSessionIsGone) {
    struct Case {
        const char* name;
        int refusals;  // of the switch back, the first at the suspension
    };
    const Case cases[] = {
        {"the switch back works at the next try", 1},
        {"the switch back keeps failing for now", -1},
    };
    const std::string problem = "Vantrel: set default output failed: -77";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        show();
        play({kDAC, kHeadphones, kSpeakers});
        const auto old = controls->session();
        const auto oldDevice = old->device().id();
        // Set after play(), because starting has to switch the system output itself and would be
        // refused by this fault.
        hw().inject(Fault{HALCall::setPropertyData, kAudioObjectSystemObject,
                          kAudioHardwarePropertyDefaultOutputDevice, -77, c.refusals});
        // Two of three members leave, so just the speakers remain and the session has to suspend.
        // Its switch back to them is what the fault refuses.
        unplug(kDAC);
        unplug(kHeadphones);
        settle();
        ASSERT_EQ(old->state(), MultiOutput::State::stopping);
        EXPECT_EQ(SystemOutput::current(), old->device()) << "still the output";
        EXPECT_TRUE(controls->active().empty());
        // The hardware still has the session's device as its output, yet the session no longer
        // counts itself as playing there. Callers cannot take the one for the other while a
        // session is ending.
        EXPECT_FALSE(old->isSystemOutput());
        EXPECT_EQ(controls->message(), problem);
        EXPECT_TRUE(controls->intent().suspension) << "waiting, and the user can cancel it";
        EXPECT_EQ(controls->intent().requested, (UIDs{kDAC, kHeadphones, kSpeakers}));

        // One returning device makes two members with the speakers, enough to resume. The
        // headphones stay away, so the new session covers part of the request.
        plugIn(kDAC);
        settle();
        // With a single refusal the pass just run could end the old session and start a new one.
        // With -1 every switch back was refused, so the old session is still in the way.
        if (c.refusals == -1) {
            EXPECT_EQ(controls->session(), old);
            EXPECT_EQ(old->state(), MultiOutput::State::stopping);
            EXPECT_EQ(controls->message(), problem);
            EXPECT_TRUE(controls->active().empty()) << "claimed devices that play nothing";
            EXPECT_EQ(multiDevices(), std::vector<AudioObjectID>{oldDevice});
            // The retry finishes it once the hardware lets it.
            hw().clearFaults();
            // No device changes here. The 3 s retry ends the old session and then also goes on to
            // start the new one.
            mac.time().advance(3);
        }
        ASSERT_TRUE(controls->session());
        EXPECT_NE(controls->session(), old) << "a new session";
        EXPECT_EQ(old->state(), MultiOutput::State::stopped);
        EXPECT_EQ(controls->active(), (UIDs{kDAC, kSpeakers}));
        EXPECT_FALSE(controls->message());
        EXPECT_FALSE(controls->intent().suspension);
        EXPECT_EQ(multiDevices(), std::vector<AudioObjectID>{controls->session()->device().id()});
        EXPECT_EQ(SystemOutput::current(), controls->session()->device());
        settle();
        EXPECT_TRUE(allPlay({kDAC, kSpeakers}));
        controls.reset();
        mac.time().runUntilIdle();
        hw().clearFaults();
        // The headphones were still unplugged at the end of the case, and the next one starts by
        // playing on them.
        plugIn(kHeadphones);
        SystemOutput::set(speakers());
    }
}

// The members that return are exactly those that played: nothing changes
// but the old session can end now, and playing together goes on once it has.
TEST_F(Controls, ASuspensionWhoseEndDidNotFinishIsTriedAgainWhenItsMembersReturn) {
    show();
    play({kDAC, kHeadphones});
    const auto old = controls->session();
    hw().inject(Fault{HALCall::setPropertyData, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                      -77, 1});
    unplug(kHeadphones);
    settle();
    ASSERT_EQ(old->state(), MultiOutput::State::stopping);
    plugIn(kHeadphones);
    // The one refusal was used at the suspension, so this pass can finish ending the old session
    // and start the new one in the same step.
    settle();
    EXPECT_EQ(old->state(), MultiOutput::State::stopped);
    ASSERT_TRUE(controls->session());
    // The members are the same as before, yet the old session is not revived: one that has begun
    // to end is finished and replaced.
    EXPECT_NE(controls->session(), old);
    EXPECT_EQ(controls->active(), (UIDs{kDAC, kHeadphones}));
    EXPECT_FALSE(controls->message());
    EXPECT_EQ(multiDevices(), std::vector<AudioObjectID>{controls->session()->device().id()});
}

TEST_F(Controls, ASessionThatFailsByItselfStopsAndSaysWhy) {
    // Comes before show() and play(), because a receiver can take part just while it is the system
    // output.
    hw().setDefaultOutput(device(kAirPlay).id());
    show();
    play({kAirPlay, kDAC});
    ASSERT_FALSE(controls->session()->isStacked());

    // The receiver is no longer the system output, so the session cannot go on. No member is away,
    // so there is nothing to wait for: the request is dropped rather than suspended, and the
    // message gives the reason.
    hw().setDefaultOutput(speakers().id());
    settle();
    EXPECT_FALSE(controls->session());
    EXPECT_EQ(controls->message(), VantrelAudioError::selectAirPlayOutput().errorDescription());
    EXPECT_EQ(controls->intent(), SystemMultiOutputIntent{});
    EXPECT_EQ(controls->selection(), UIDs{kSpeakers});
}

TEST_F(Controls, TheListFollowsTheReceiverLeavingWhileItPlaysTogether) {
    hw().setDefaultOutput(device(kAirPlay).id());
    show();
    play({kAirPlay, kDAC});
    ASSERT_FALSE(controls->session()->isStacked());
    // Kept now because the UID can no longer be looked up once the device is gone, and the
    // listener check below needs the ID.
    const auto receiver = device(kAirPlay).id();

    // The session ends because its receiver went, in the same burst of
    // notifications that announces the device list without it.
    hw().removeDevice(receiver);
    settle();
    EXPECT_FALSE(controls->session());
    // A session that ends by itself within a refresh must not cut that refresh short: the rows and
    // the volume watch still have to catch up with the device list.
    EXPECT_EQ(row(kAirPlay), nullptr) << "the receiver's row stays after it left";
    EXPECT_EQ(hw().listenerCount(receiver), 0) << "its volume is still watched";
}

TEST_F(Controls, ReleasingTheControlsEndsTheSession) {
    show();
    play({kDAC, kHeadphones});
    // No settle() follows, so the device has to be removed and the speakers put back while the
    // controls are being released. Work put off until later would find no controls to run it.
    controls.reset();
    EXPECT_TRUE(multiDevices().empty());
    EXPECT_EQ(SystemOutput::current(), speakers());
}
