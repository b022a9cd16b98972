// Playing together on the simulated Mac: stacked and AirPlay sessions, their
// updates and their ends.

#include <gtest/gtest.h>

#include <algorithm>

#include "VantrelAudio/HAL.h"
#include "VantrelAudio/MultiOutput.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/support/ExpectError.h"
#include "tests/support/RouteFixture.h"

namespace {

using sim::Fault;
using sim::HALCall;

constexpr const char* kAirPlayUID = "5B1B6A0E-2C44-4D7A-9E55-31F0C2A8D6B7-1234-Audio";

// Adds to the route fixture what the session tests look at: the saved output, the multi-output
// devices left in the hardware and the messages of an unfinished stop. Sessions get the same
// `defaults` that saved() reads.
class MultiOutputSession : public RouteFixture {
protected:
    std::optional<std::string> saved() const {
        return defaults.string(std::string(MultiOutputCleanup::kPreviousOutputKey));
    }
    /// The program's multi-output devices the hardware still has.
    std::vector<AudioObjectID> multiDevices() {
        std::vector<AudioObjectID> found;
        for (const auto id : hw().aggregateIDs()) {
            // Chosen by UID prefix, so aggregates made for other purposes, such as an output
            // meter's, are not counted.
            if (AudioDevice(id).uid().starts_with(MultiOutputCleanup::kMultiUIDPrefix)) found.push_back(id);
        }
        return found;
    }
    // Gives each sub-device as its UID and drift setting, in the device's order:
    // "bt-headphones-0002/1" is kept in step with the clock by drift correction, and a "/0" is
    // not.
    std::vector<std::string> subdevices(const AudioDevice& device) {
        std::vector<std::string> uids;
        const auto description = *hw().aggregateDescription(device.id());
        for (const auto& entry : *description.at("subdevices").array()) {
            uids.push_back(*entry.find("uid")->string() + "/" + std::to_string(static_cast<int>(*entry.find("drift")->number())));
        }
        return uids;
    }
    AudioDevice airPlay() { return device(kAirPlayUID); }

    // Lives in the base fixture's home, which is built before this member.
    UserDefaults defaults{home.config() / "settings.plist"};
    std::vector<std::string> messages;
    std::function<void(const std::string&)> collect = [this](const std::string& m) { messages.push_back(m); };
};

}  // namespace

TEST_F(MultiOutputSession, StackedStartPutsTheWiredDeviceFirstAndSavesThePreviousOutput) {
    // The headphones are passed first on purpose: the session has to reorder its members.
    auto session = MultiOutput::start({headphones(), speakers()}, defaults);
    EXPECT_TRUE(session->isStacked());
    EXPECT_EQ(session->members(), (std::vector<AudioDevice>{speakers(), headphones()}));
    // The first sub-device gives the clock and needs no drift correction; the one after it follows
    // that clock.
    EXPECT_EQ(subdevices(session->device()),
              (std::vector<std::string>{"BuiltInSpeakerDevice/0", "bt-headphones-0002/1"}));
    EXPECT_EQ(session->device().name(), "Vantrel");
    EXPECT_TRUE(session->device().uid().starts_with("app.qoval.vantrel.multi."));
    EXPECT_TRUE(session->isSystemOutput());
    // The UID is saved when the session takes over the output, so even a program that dies later
    // finds its way back.
    EXPECT_EQ(saved(), "BuiltInSpeakerDevice");

    // What the system plays is heard on both members.
    hw().runCycles(2);
    EXPECT_TRUE(playedSine(speakers(), 0, 1024));
    EXPECT_TRUE(playedSine(headphones(), 0, 1024));

    EXPECT_TRUE(session->stop(collect));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(SystemOutput::current(), speakers());
    EXPECT_TRUE(multiDevices().empty());
    // Forgotten only now that the output is back on a real device and the session's own device is
    // gone.
    EXPECT_FALSE(saved());
    EXPECT_EQ(session->state(), MultiOutput::State::stopped);
    EXPECT_TRUE(session->stop(collect)) << "a second stop does nothing";
}

TEST_F(MultiOutputSession, ALeftoverSystemOutputIsNeverSavedAsThePreviousOne) {
    auto first = MultiOutput::start({dac(), speakers()}, defaults);
    // A value other than the speakers, so that any rewriting by the second start would show.
    defaults.set(std::string(MultiOutputCleanup::kPreviousOutputKey), "usb-dac-0001");
    // The first session is left behind as a crash would leave it.
    auto second = MultiOutput::start({headphones(), speakers()}, defaults);
    EXPECT_EQ(saved(), "usb-dac-0001") << "the saved value stays";
    // The second session ends while the first one's device still exists and must leave it alone.
    second->stop(collect);
    first->stop(collect);
}

TEST_F(MultiOutputSession, StartRefusalsCreateNothing) {
    struct Case {
        const char* name;
        std::vector<AudioDevice> members;
        VantrelAudioError error;
    };
    // The speakers named twice count as one member, which is too few. The AirPlay case fails
    // because the system output is the speakers at that moment.
    const Case cases[] = {
        {"one device", {speakers(), speakers()}, VantrelAudioError::needsTwoOutputs()},
        {"an AirPlay device that is not the system output", {airPlay(), speakers()},
         VantrelAudioError::selectAirPlayOutput()},
    };
    for (const auto& c : cases) {
        // Refused before anything is made, so there is no aggregate, tap, switch or saved UID to
        // undo.
        expectError([&] { MultiOutput::start(c.members, defaults); }, c.error, c.name);
        EXPECT_TRUE(hw().aggregateIDs().empty()) << c.name;
        EXPECT_TRUE(hw().tapIDs().empty()) << c.name;
        EXPECT_EQ(SystemOutput::current(), speakers()) << c.name;
        EXPECT_FALSE(saved()) << c.name;
    }
}

TEST_F(MultiOutputSession, AFailedSwitchToTheNewDeviceRemovesItAndRestoresTheOutput) {
    // The new device exists by the time the switch is refused, so the start has to take it away
    // again.
    hw().inject(Fault{HALCall::setPropertyData, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                      -77, 1});
    expectError([&] { MultiOutput::start({dac(), speakers()}, defaults); },
                VantrelAudioError::coreAudio("set default output", -77), "switch refused");
    EXPECT_TRUE(multiDevices().empty());
    EXPECT_EQ(SystemOutput::current(), speakers());
    EXPECT_FALSE(saved()) << "the output never left the speakers";
}

// A start whose switch to the new device fails leaves no public "Vantrel"
// behind whatever stops the cleanup from removing it: the device was never
// the output, so it goes at once, or joins the program's refused removals
// when the hardware keeps refusing. Both ways a stacked device is started:
// a new session, and a session leaving AirPlay mode.
TEST_F(MultiOutputSession, AFailedSwitchLeavesNoDeviceWhateverStopsTheCleanup) {
    // Called from the cases' functions after the refused switch; earlier there would be no new
    // device to find.
    const auto newDevice = [this] {
        const auto found = multiDevices();
        return found.empty() ? kAudioObjectUnknown : found.back();
    };
    struct Case {
        const char* name;
        // Arranged after the switch was refused, before the cleanup runs.
        std::function<void()> hinder;
        bool refusedLonger;  // the device waits among the refused removals
    };
    // The first refusal meets the cleanup's attempt, and a second attempt follows at once. One
    // refusal is therefore used up and the device still goes; two leave it to the list of refused
    // removals. When the output or the UID cannot be read, the cleanup gives up before removing,
    // and the direct attempt succeeds.
    const Case cases[] = {
        {"the removal is refused once",
         [&] { hw().inject(Fault{HALCall::destroyAggregateDevice, newDevice(), {}, -9, 1}); }, false},
        {"the removal is refused again right after",
         [&] { hw().inject(Fault{HALCall::destroyAggregateDevice, newDevice(), {}, -9, 2}); }, true},
        {"the output cannot be read",
         [&] {
             hw().inject(Fault{HALCall::getPropertyData, kAudioObjectSystemObject,
                               kAudioHardwarePropertyDefaultOutputDevice, -5, 1});
         },
         false},
        {"the new device's UID cannot be read",
         [&] { hw().inject(Fault{HALCall::getPropertyData, newDevice(), kAudioDevicePropertyDeviceUID, -5, 1}); },
         false},
    };
    // Eight runs on one fixture: the four hindrances for a new session, then the same four for one
    // leaving AirPlay mode.
    for (const bool fromAirPlay : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fromAirPlay ? ", leaving AirPlay mode" : ", starting"));
            std::shared_ptr<MultiOutput> session;
            if (fromAirPlay) {
                SystemOutput::set(airPlay());
                session = MultiOutput::start({speakers(), airPlay()}, defaults);
            }
            // Injected after the AirPlay session has started, so that the fault meets the switch
            // under test and not the preparation.
            hw().inject(Fault{HALCall::setPropertyData, kAudioObjectSystemObject,
                              kAudioHardwarePropertyDefaultOutputDevice, -77, 1});
            // Arranges the hindrance right after the refused switch: the new device then has an ID
            // to aim at, and the faults meet the cleanup instead of the start.
            hw().afterCall(HALCall::setPropertyData, kAudioHardwarePropertyDefaultOutputDevice, c.hinder);
            expectError(
                [&] {
                    if (session) {
                        session->update({speakers(), dac()});
                    } else {
                        MultiOutput::start({dac(), speakers()}, defaults);
                    }
                },
                VantrelAudioError::coreAudio("set default output", -77), c.name);
            EXPECT_EQ(multiDevices().empty(), !c.refusedLonger) << "removed at once";
            // A device that could not be removed must be on this list, otherwise nobody would try
            // again.
            EXPECT_EQ(HAL::refusedRemovalsForTesting().aggregates.size(), c.refusedLonger ? 1U : 0U);
            hw().clearFaults();
            // With the faults cleared, the retry that falls due within these 3.5 seconds empties
            // the list.
            mac.time().advance(3.5);
            EXPECT_TRUE(multiDevices().empty());
            EXPECT_TRUE(HAL::refusedRemovalsForTesting().empty());
            // The failed switch never took effect, so the output is still the one from before the
            // start or the update.
            EXPECT_EQ(SystemOutput::current(), fromAirPlay ? airPlay() : speakers());
            if (session) {
                EXPECT_FALSE(session->isStacked()) << "the session plays on as it did";
                EXPECT_TRUE(session->stop(collect));
            }
            // The next run expects to begin on the speakers.
            SystemOutput::set(speakers());
        }
    }
}

TEST_F(MultiOutputSession, UpdateChangesTheMembersOnlyWhenTheyDiffer) {
    auto session = MultiOutput::start({speakers(), headphones()}, defaults);
    const auto device = session->device();
    // Duplicates are dropped and the members put in clock order before they are compared, so this
    // list equals the current one and nothing is written to the hardware.
    session->update({headphones(), speakers(), headphones()});
    EXPECT_EQ(hw().callCount(HALCall::setPropertyData, kAudioAggregateDevicePropertyComposition), 0)
        << "the same members in another order: in clock order they are the same";

    session->update({speakers(), dac(), headphones()});
    EXPECT_EQ(session->device(), device) << "changed in place";
    EXPECT_EQ(session->members(), (std::vector<AudioDevice>{speakers(), dac(), headphones()}));
    EXPECT_EQ(SystemOutput::current(), device);
    EXPECT_EQ(multiDevices().size(), 1U);
    // The speakers stay first as the clock, and each of the other two gets drift correction.
    EXPECT_EQ(subdevices(session->device()),
              (std::vector<std::string>{"BuiltInSpeakerDevice/0", "usb-dac-0001/1", "bt-headphones-0002/1"}));
    // An update is held to the same minimum as a start.
    expectError([&] { session->update({speakers()}); }, VantrelAudioError::needsTwoOutputs(), "one member");

    session->stop(collect);
    const auto calls = hw().callCount(HALCall::createAggregateDevice);
    session->update({speakers(), headphones()});
    EXPECT_EQ(hw().callCount(HALCall::createAggregateDevice), calls) << "a stopped session does not change";
    // Still the three of the last successful update; the call after the stop was ignored, not
    // stored.
    EXPECT_EQ(session->members().size(), 3U);
}

TEST_F(MultiOutputSession, ACompositionTheHardwareRefusesIsRebuiltOnANewDevice) {
    auto session = MultiOutput::start({speakers(), dac()}, defaults);
    const auto old = session->device();
    // Refuses the change in place once, which makes the update build a second device with the new
    // members.
    hw().inject(Fault{HALCall::setPropertyData, old.id(), kAudioAggregateDevicePropertyComposition, -1, 1});
    session->update({speakers(), dac(), headphones()});
    EXPECT_NE(session->device(), old);
    EXPECT_EQ(SystemOutput::current(), session->device()) << "the new device took over the output";
    EXPECT_EQ(multiDevices(), std::vector<AudioObjectID>{session->device().id()}) << "the old one is gone";
    // The output before the new device was the session's own old one, which must not replace the
    // real device saved at the start.
    EXPECT_EQ(saved(), "BuiltInSpeakerDevice");
    session->stop(collect);
}

// A rebuild whose old device the hardware refuses to remove keeps it, tries
// again at every change, and does not end the session before it is gone:
// the user must not be left with a second "Vantrel" output that plays nothing.
TEST_F(MultiOutputSession, AReplacedDeviceTheHardwareKeepsIsRemovedLaterAndBeforeTheSessionEnds) {
    // The removals of the old device are refused three times in all: at the rebuild, at the next
    // update and at the first stop. The second stop meets no fault.
    auto session = MultiOutput::start({speakers(), dac()}, defaults);
    const auto old = session->device();
    hw().inject(Fault{HALCall::setPropertyData, old.id(), kAudioAggregateDevicePropertyComposition, -1, 1});
    // One refusal for the rebuild and one for the update after it.
    hw().inject(Fault{HALCall::destroyAggregateDevice, old.id(), {}, -9, 2});
    session->update({speakers(), dac(), headphones()});
    const auto replacement = session->device();
    EXPECT_EQ(multiDevices(), (std::vector<AudioObjectID>{old.id(), replacement.id()}));
    // The refused removal does not undo the rebuild: the session has moved on to its new device.
    EXPECT_EQ(SystemOutput::current(), replacement);

    // The next change tries again, and is refused once more.
    session->update({speakers(), dac()});
    // The update itself succeeds on the new device, although the old one is refused again.
    EXPECT_EQ(multiDevices(), (std::vector<AudioObjectID>{old.id(), replacement.id()}));

    // The end of the session removes it, or is reported and retried.
    hw().inject(Fault{HALCall::destroyAggregateDevice, old.id(), {}, -9, 1});
    // The old device counts against the stop even though the session no longer plays on it.
    EXPECT_FALSE(session->stop(collect));
    EXPECT_EQ(messages, std::vector<std::string>{"Vantrel: remove multi-output device failed: -9"});
    EXPECT_EQ(session->state(), MultiOutput::State::stopping);
    EXPECT_TRUE(session->stop(collect));
    EXPECT_TRUE(multiDevices().empty());
    EXPECT_EQ(SystemOutput::current(), speakers());
}

TEST_F(MultiOutputSession, AnIncompleteStopIsReportedAndRetried) {
    auto session = MultiOutput::start({speakers(), dac()}, defaults);
    // The switch back to the speakers is allowed; only the removal after it fails.
    hw().inject(Fault{HALCall::destroyAggregateDevice, session->device().id(), {}, -9, 1});
    EXPECT_FALSE(session->stop(collect));
    EXPECT_EQ(messages, std::vector<std::string>{"Vantrel: remove multi-output device failed: -9"});
    EXPECT_EQ(session->state(), MultiOutput::State::stopping);
    // Kept until the removal has succeeded, so that the next stop still knows where to return to.
    EXPECT_EQ(saved(), "BuiltInSpeakerDevice");
    EXPECT_TRUE(session->stop(collect));
    EXPECT_TRUE(multiDevices().empty());
    EXPECT_FALSE(saved());
}

// Whatever an unfinished end leaves as the output, the session plays on its
// members no more and does not own it.
TEST_F(MultiOutputSession, ASessionWhoseEndDidNotFinishDoesNotOwnTheOutput) {
    auto session = MultiOutput::start({speakers(), dac()}, defaults);
    // Injected after the start, so it is the switch back to the speakers that is refused.
    hw().inject(Fault{HALCall::setPropertyData, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                      -77, 1});
    EXPECT_FALSE(session->stop(collect));
    EXPECT_EQ(messages, std::vector<std::string>{"Vantrel: set default output failed: -77"});
    ASSERT_EQ(SystemOutput::current(), session->device()) << "the switch back failed";
    // The session's device is still the system output here, so comparing the two would say yes;
    // the unfinished stop is what makes the answer no.
    EXPECT_FALSE(session->isSystemOutput());
    EXPECT_TRUE(session->stop(collect));
    EXPECT_EQ(SystemOutput::current(), speakers());
}

TEST_F(MultiOutputSession, ReleasingASessionEndsIt) {
    // Nobody else holds the session, so reset() destroys it, and the destructor has to do what
    // stop() does.
    MultiOutput::start({speakers(), dac()}, defaults).reset();
    EXPECT_TRUE(multiDevices().empty());
    EXPECT_EQ(SystemOutput::current(), speakers());
}

TEST_F(MultiOutputSession, AirPlayModeMirrorsAndMovesToAndFromStacked) {
    // An AirPlay session needs its receiver to be the system output already; it does not make that
    // switch itself.
    SystemOutput::set(airPlay());
    auto session = MultiOutput::start({speakers(), airPlay()}, defaults);
    EXPECT_FALSE(session->isStacked());
    // The session has no device of its own in this mode: it plays on the receiver and copies the
    // sound to the other members.
    EXPECT_EQ(session->device(), airPlay());
    EXPECT_TRUE(session->isSystemOutput());
    EXPECT_TRUE(multiDevices().empty()) << "an AirPlay device is never a sub-device";
    // One mirror, for the speakers; the receiver plays the original.
    EXPECT_EQ(session->mirrorPeaks()->size(), 1U);

    // Without the AirPlay device: stacked.
    session->update({speakers(), dac()});
    EXPECT_TRUE(session->isStacked());
    EXPECT_EQ(SystemOutput::current(), session->device());
    // The receiver was the output when the stacked device took over, so it is now the device to
    // return to.
    EXPECT_EQ(saved(), kAirPlayUID);
    EXPECT_FALSE(session->mirrorPeaks());

    // Back to AirPlay, once the AirPlay device is the output again: the
    // stacked device goes.
    expectError([&] { session->update({speakers(), airPlay()}); }, VantrelAudioError::selectAirPlayOutput(),
                "the stacked device plays");
    SystemOutput::set(airPlay());
    // The output has already left the stacked device, so that device can go without another
    // switch, and the saved UID goes with it.
    session->update({speakers(), airPlay()});
    EXPECT_FALSE(session->isStacked());
    EXPECT_TRUE(multiDevices().empty());
    EXPECT_EQ(SystemOutput::current(), airPlay());
    EXPECT_FALSE(saved());
    EXPECT_TRUE(session->stop(collect));
}

TEST_F(MultiOutputSession, LeavingStackedModeWhileItsDeviceCannotBeRemovedKeepsTheSession) {
    auto session = MultiOutput::start({speakers(), dac()}, defaults);
    const auto stacked = session->device();
    // Meets the removal of the stacked device, which the move to AirPlay mode attempts.
    hw().inject(Fault{HALCall::destroyAggregateDevice, stacked.id(), {}, -9, 1});
    // The user made the AirPlay device the output; the stacked device stays.
    SystemOutput::set(airPlay());
    // Caught by hand to check both the code and the text of a MultiOutputError.
    try {
        session->update({speakers(), airPlay()});
        ADD_FAILURE() << "updated";
    } catch (const MultiOutputError& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_STREQ(e.what(), "Vantrel: remove multi-output device failed: -9");
    }
    // The move is all or nothing: while the old device remains, the session keeps its mode and its
    // device.
    EXPECT_TRUE(session->isStacked());
    EXPECT_EQ(session->device(), stacked);
    EXPECT_TRUE(hw().tapIDs().empty()) << "the new mirror was discarded";
    EXPECT_EQ(session->members().size(), 2U);
}

TEST_F(MultiOutputSession, AnAirPlaySessionStopsWhenTheOutputMovesAway) {
    SystemOutput::set(airPlay());
    auto session = MultiOutput::start({airPlay(), dac()}, defaults);
    std::vector<VantrelAudioError> failures;
    session->onFailure = [&](const VantrelAudioError& e) { failures.push_back(e); };
    // Moving the output away from the receiver leaves nothing for the mirror to follow; the
    // session hears of it through the main run loop, which the next line runs.
    SystemOutput::set(speakers());
    mac.time().runUntilIdle();
    EXPECT_EQ(failures, std::vector<VantrelAudioError>{VantrelAudioError::selectAirPlayOutput()});
    // The session ends itself; nobody calls stop().
    EXPECT_EQ(session->state(), MultiOutput::State::stopped);
}

TEST_F(MultiOutputSession, RecoveryAfterACrashRemovesLeftoversAndRestoresTheOutput) {
    // A session whose program died: its device stays and plays.
    auto crashed = MultiOutput::start({speakers(), dac()}, defaults);
    const auto leftover = crashed->device();
    // Makes the release fail at the removal, which leaves both the device and the saved UID
    // behind, as after a crash.
    hw().inject(Fault{HALCall::destroyAggregateDevice, leftover.id(), {}, -9, 1});
    crashed.reset();  // the release could not remove it either
    ASSERT_EQ(multiDevices(), std::vector<AudioObjectID>{leftover.id()});
    ASSERT_EQ(SystemOutput::current(), speakers()) << "the release restored the output";
    // Puts the output back on the leftover, so that the recovery has to switch as well as remove.
    SystemOutput::set(leftover);

    // Returns the names of the removed devices; the target of the switch is the UID still saved
    // from the session's start.
    EXPECT_EQ(MultiOutput::recoverAfterCrash(defaults, collect), std::vector<std::string>{"Vantrel"});
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(multiDevices().empty());
    EXPECT_EQ(SystemOutput::current(), speakers());
    EXPECT_FALSE(saved());
    EXPECT_TRUE(MultiOutput::recoverAfterCrash(defaults, collect).empty()) << "nothing left the second time";
}

TEST_F(MultiOutputSession, ACompositionNotConfirmedWithinHalfASecondIsRebuilt) {
    struct Case {
        const char* name;
        std::optional<Nanos> delay;
        bool inPlace;
    };
    // The limit is 500 ms: a change seen after 400 ms is accepted and the device kept, while 600
    // ms or never leads to a new device.
    const Case cases[] = {
        {"shown after 400 ms", std::chrono::milliseconds(400), true},
        {"shown after 600 ms", std::chrono::milliseconds(600), false},
        {"never shown", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = MultiOutput::start({speakers(), dac()}, defaults);
        const auto old = session->device();
        // The write succeeds, but reading the composition back shows the old one until the delay
        // is over; without a delay value it never shows the new one.
        hw().reportLate({kAudioAggregateDevicePropertyComposition, old.id(), c.delay, 1});
        // The waiting runs in the main loop's own time, so the difference is what the update
        // waited, not what the test took.
        const auto before = RunLoop::main().now();
        session->update({speakers(), dac(), headphones()});
        EXPECT_LE(RunLoop::main().now() - before, std::chrono::milliseconds(500)) << "waited at most 500 ms";
        EXPECT_EQ(session->device() == old, c.inPlace);
        EXPECT_EQ(SystemOutput::current(), session->device());
        // The late device is replaced, not joined by a second one.
        EXPECT_EQ(multiDevices(), std::vector<AudioObjectID>{session->device().id()});
        EXPECT_TRUE(session->stop(collect));
        // Lets a change that is still due, such as the one at 600 ms, arrive before the next case
        // starts.
        mac.time().runUntilIdle();
        hw().clearFaults();
    }
}

TEST_F(MultiOutputSession, AStoppingSessionDoesNotChange) {
    auto session = MultiOutput::start({speakers(), dac()}, defaults);
    // The refused removal holds the session in the stopping state, between running and stopped.
    hw().inject(Fault{HALCall::destroyAggregateDevice, session->device().id(), {}, -9, 1});
    ASSERT_FALSE(session->stop(collect));
    ASSERT_EQ(session->state(), MultiOutput::State::stopping);
    const auto writes = hw().callCount(HALCall::setPropertyData, kAudioAggregateDevicePropertyComposition);
    session->update({speakers(), dac(), headphones()});
    EXPECT_EQ(hw().callCount(HALCall::setPropertyData, kAudioAggregateDevicePropertyComposition), writes);
    // The two members from the start; the update would have made them three.
    EXPECT_EQ(session->members().size(), 2U);
}

TEST_F(MultiOutputSession, ARebuiltDeviceTakesTheOutputOnlyFromItsPredecessor) {
    struct Case {
        const char* name;
        bool predecessorPlays;
        bool switchFails;
    };
    // Each case forces a rebuild by refusing the composition. What differs is who holds the output
    // at that moment and whether the new device gets it.
    for (const auto c : {Case{"the old device plays", true, false}, Case{"the user moved the output", false, false},
                         Case{"the switch to the new device fails", true, true}}) {
        SCOPED_TRACE(c.name);
        auto session = MultiOutput::start({speakers(), dac()}, defaults);
        const auto old = session->device();
        // Stands for the user choosing another output while the session runs.
        if (!c.predecessorPlays) SystemOutput::set(headphones());
        hw().inject(Fault{HALCall::setPropertyData, old.id(), kAudioAggregateDevicePropertyComposition, -1, 1});
        if (c.switchFails) {
            hw().inject(Fault{HALCall::setPropertyData, kAudioObjectSystemObject,
                              kAudioHardwarePropertyDefaultOutputDevice, -5, 1});
            expectError([&] { session->update({speakers(), dac(), headphones()}); },
                        VantrelAudioError::coreAudio("set default output", -5), c.name);
            // The session stays on the old device, which still exists and plays, so a failed
            // rebuild costs nothing but the change.
            EXPECT_EQ(session->device(), old);
            EXPECT_EQ(multiDevices(), std::vector<AudioObjectID>{old.id()}) << "the new device is gone";
        } else {
            session->update({speakers(), dac(), headphones()});
            EXPECT_NE(session->device(), old);
            // The new device takes the output only if the old one had it; a choice made by the
            // user stands.
            EXPECT_EQ(SystemOutput::current(), c.predecessorPlays ? session->device() : headphones());
            EXPECT_EQ(multiDevices(), std::vector<AudioObjectID>{session->device().id()});
        }
        EXPECT_TRUE(session->stop(collect));
        // In the second case the stop leaves the output on the headphones, so the next case needs
        // it put back, along with any saved UID.
        SystemOutput::set(speakers());
        defaults.removeObject(std::string(MultiOutputCleanup::kPreviousOutputKey));
    }
}

TEST_F(MultiOutputSession, AnAirPlaySessionEndsItsMirrorWhenStoppedOrReleased) {
    SystemOutput::set(airPlay());
    auto session = MultiOutput::start({airPlay(), dac(), speakers()}, defaults);
    // One tap for each member that mirrors: three members less the receiver.
    EXPECT_EQ(hw().tapIDs().size(), 2U);
    EXPECT_TRUE(session->stop(collect));
    EXPECT_TRUE(hw().tapIDs().empty());
    EXPECT_EQ(hw().ioProcCount(), 0);

    // Released without a stop; the destructor must end the mirror's taps and callbacks as well.
    MultiOutput::start({airPlay(), dac()}, defaults).reset();
    EXPECT_TRUE(hw().tapIDs().empty()) << "released";
    EXPECT_EQ(hw().ioProcCount(), 0);
    // An AirPlay session never moved the output, so there is nothing to restore.
    EXPECT_EQ(SystemOutput::current(), airPlay());
}

TEST_F(MultiOutputSession, TheOutputSwitchAtTheEndIsWaitedForHalfASecond) {
    struct Case {
        const char* name;
        std::optional<Nanos> delay;
        std::vector<std::string> failures;
    };
    // The same 500 ms limit as for a composition: a switch seen after 300 ms is confirmed, and one
    // seen after 600 ms comes too late for this stop.
    const Case cases[] = {
        {"shown after 300 ms", std::chrono::milliseconds(300), {}},
        {"shown after 600 ms", std::chrono::milliseconds(600),
         {"Default output change not confirmed; keeping Vantrel for retry"}},
        {"never shown", std::nullopt, {"Default output change not confirmed; keeping Vantrel for retry"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        auto session = MultiOutput::start({speakers(), dac()}, defaults);
        // Set after the start, so it delays the stop's switch back to the speakers. The switch is
        // accepted, but the output still reads as the session's device.
        hw().reportLate({kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectSystemObject, c.delay, 1});
        const auto before = RunLoop::main().now();
        EXPECT_EQ(session->stop(collect), c.failures.empty());
        EXPECT_LE(RunLoop::main().now() - before, std::chrono::milliseconds(500)) << "waited at most 500 ms";
        EXPECT_EQ(messages, c.failures);
        // An unconfirmed switch keeps the device: removing it while it may still be the output
        // would take the sound away.
        EXPECT_EQ(multiDevices().empty(), c.failures.empty());
        mac.time().runUntilIdle();
        hw().clearFaults();
        if (!c.failures.empty()) {
            // With the delay gone the switch is seen, and the same session can finish its stop.
            EXPECT_TRUE(session->stop(collect)) << "retried";
            EXPECT_TRUE(multiDevices().empty());
        }
        EXPECT_EQ(SystemOutput::current(), speakers());
    }
}

// A device replaced by a rebuild whose removal the hardware refused must not
// outlive the session in any mode: a second "Vantrel" output that plays
// nothing would be left to the user.
class RetiredDevice : public MultiOutputSession {
protected:
    /// Starts `session` stacked on the speakers and the DAC and rebuilds it
    /// onto a new device; the hardware refuses to remove the old one `refusals` times
    /// (the first at the rebuild itself). Returns the old device.
    AudioObjectID rebuildKeepingTheOldDevice(int refusals) {
        // Kept in the fixture's member, so that the tests can go on with the session after this
        // returns.
        session = MultiOutput::start({speakers(), dac()}, defaults);
        const auto old = session->device().id();
        // Refuses the change in place, which forces the rebuild; the removal faults below then
        // meet the old device.
        hw().inject(Fault{HALCall::setPropertyData, old, kAudioAggregateDevicePropertyComposition, -1, 1});
        // The rebuild uses up one refusal at once, so `refusals` of 3 leaves two for later
        // attempts; -1 refuses until the faults are cleared.
        hw().inject(Fault{HALCall::destroyAggregateDevice, old, {}, -9, refusals});
        session->update({speakers(), dac(), headphones()});
        EXPECT_NE(session->device().id(), old);
        // The session itself remembers the device it could not remove; its later attempts work
        // from this list.
        EXPECT_EQ(session->retiredForTesting().size(), 1U);
        return old;
    }
    /// Moves the session to AirPlay mode, the way the user does: the
    /// receiver becomes the system output first.
    void moveToAirPlay() {
        // The order matters: with the stacked device still the output, the update would throw
        // selectAirPlayOutput().
        SystemOutput::set(airPlay());
        session->update({speakers(), airPlay()});
        EXPECT_FALSE(session->isStacked());
    }
    bool has(AudioObjectID device) { return std::ranges::count(multiDevices(), device) > 0; }

    // Declared in the derived fixture, so it is destroyed before the settings and the messages of
    // its base.
    std::shared_ptr<MultiOutput> session;
    const std::string refused = "Vantrel: remove multi-output device failed: -9";
};

TEST_F(RetiredDevice, IsRemovedWhenTheSessionMovesToAirPlayModeOrStopsThere) {
    struct Case {
        const char* name;
        int refusals;
        std::vector<std::string> firstStop;  // what the first stop reports
    };
    // The attempts come at the rebuild, on the move and at the stop. One refusal covers the
    // rebuild only, two reach the move and three the first stop, so the second stop succeeds.
    const Case cases[] = {
        {"removed on the move", 1, {}},
        {"removed at the stop", 2, {}},
        {"still refused at the first stop", 3, {refused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        const auto old = rebuildKeepingTheOldDevice(c.refusals);
        moveToAirPlay();
        // With one refusal the move already finds the hardware willing; with two or three the old
        // device is still there.
        EXPECT_EQ(has(old), c.refusals > 1) << "tried again on the move";

        // True only when nothing is left over, the same rule as for a stacked session.
        EXPECT_EQ(session->stop(collect), c.firstStop.empty());
        EXPECT_EQ(messages, c.firstStop);
        if (!c.firstStop.empty()) {
            EXPECT_EQ(session->state(), MultiOutput::State::stopping) << "not stopped while it remains";
            EXPECT_TRUE(has(old));
            EXPECT_TRUE(hw().tapIDs().empty()) << "the mirror stopped all the same";
            EXPECT_FALSE(session->isSystemOutput()) << "the receiver plays alone";
            EXPECT_TRUE(session->stop(collect)) << "the next stop tries again";
        }
        EXPECT_EQ(session->state(), MultiOutput::State::stopped);
        EXPECT_TRUE(multiDevices().empty());
        // The old device was not the output, so removing it must leave the receiver playing.
        EXPECT_EQ(SystemOutput::current(), airPlay());
        session.reset();
        SystemOutput::set(speakers());
        hw().clearFaults();
    }
}

// Still refused on the move to AirPlay mode, it is tried again at the next
// change, whichever mode the session is in and goes to.
TEST_F(RetiredDevice, IsRemovedAtTheNextChangeFromAirPlayMode) {
    struct Case {
        const char* name;
        std::vector<AudioDevice> members;
        bool stacked;  // after the change
    };
    // One change stays in AirPlay mode and the other leaves it, because both kinds of update have
    // to try the removal.
    const Case cases[] = {
        {"the mirror's members change", {speakers(), dac(), airPlay()}, false},
        {"back to stacked", {speakers(), dac()}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two refusals: the rebuild takes the first and the move the second, so the change below
        // is the first attempt that can succeed.
        const auto old = rebuildKeepingTheOldDevice(2);
        moveToAirPlay();
        ASSERT_TRUE(has(old)) << "refused on the move";
        session->update(c.members);
        EXPECT_EQ(session->isStacked(), c.stacked);
        EXPECT_EQ(session->members().size(), c.members.size());
        // Removed by the update itself, before any stop.
        EXPECT_FALSE(has(old)) << "tried again at the change";
        EXPECT_TRUE(session->retiredForTesting().empty());
        EXPECT_TRUE(session->stop(collect));
        EXPECT_TRUE(multiDevices().empty());
        session.reset();
        SystemOutput::set(speakers());
        hw().clearFaults();
    }
}

TEST_F(RetiredDevice, IsRemovedWhenTheSessionIsReleased) {
    struct Case {
        const char* name;
        bool airPlayMode;
        int refusals;
    };
    // With one refusal the AirPlay case loses the old device on the move; with two it is still
    // there at the release, and the destructor must remove it.
    const Case cases[] = {
        {"stacked", false, 1},
        {"in AirPlay mode", true, 1},
        {"in AirPlay mode, refused on the move", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rebuildKeepingTheOldDevice(c.refusals);
        if (c.airPlayMode) moveToAirPlay();
        // No stop() before this: the destructor is the last chance the session has to remove the
        // device.
        session.reset();
        EXPECT_TRUE(multiDevices().empty());
        SystemOutput::set(speakers());
        hw().clearFaults();
    }
}

// Released while the hardware still refuses: the device joins the program's
// other refused removals, which are tried again a few seconds later.
TEST_F(RetiredDevice, StillRefusedAtTheReleaseIsTriedAgainLater) {
    // Refuses without end, so the attempts at the rebuild, on the move and at the release all
    // fail.
    const auto old = rebuildKeepingTheOldDevice(-1);
    moveToAirPlay();
    session.reset();
    EXPECT_TRUE(has(old));
    // The session is gone, so the device passes to this list, which belongs to the program and not
    // to a session.
    EXPECT_EQ(HAL::refusedRemovalsForTesting().aggregates, std::vector<AudioObjectID>{old});
    hw().clearFaults();
    // Nobody calls for the removal here; the passing time alone brings the retry.
    mac.time().advance(3.5);
    EXPECT_TRUE(multiDevices().empty());
    EXPECT_TRUE(HAL::refusedRemovalsForTesting().empty());
}

// An AirPlay session that fails by itself ends too: it tries the removal
// again, and is not stopped while the device remains.
TEST_F(RetiredDevice, IsRemovedWhenAnAirPlaySessionFailsByItself) {
    struct Case {
        const char* name;
        int refusals;
        MultiOutput::State after;
    };
    // The rebuild and the move use two refusals, so with two the attempt at the failure succeeds,
    // and with three it is refused as well.
    const Case cases[] = {
        {"removed at the failure", 2, MultiOutput::State::stopped},
        {"still refused at the failure", 3, MultiOutput::State::stopping},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        const auto old = rebuildKeepingTheOldDevice(c.refusals);
        moveToAirPlay();
        std::vector<VantrelAudioError> failures;
        session->onFailure = [&](const VantrelAudioError& e) { failures.push_back(e); };
        // Taking the output away from the receiver is what makes the session fail; the loop below
        // delivers the news.
        SystemOutput::set(speakers());
        mac.time().runUntilIdle();
        // The caller hears of the failure once and with the same error, whether or not the old
        // device could be removed.
        EXPECT_EQ(failures, std::vector<VantrelAudioError>{VantrelAudioError::selectAirPlayOutput()});
        EXPECT_EQ(session->state(), c.after);
        EXPECT_EQ(has(old), c.after != MultiOutput::State::stopped);
        // In the first case the session has already stopped and this does nothing; in the second
        // it is the fourth attempt, which meets no fault.
        EXPECT_TRUE(session->stop(collect));
        // The refusal during the failure does not come through `collect`, which is passed to
        // stop() alone.
        EXPECT_TRUE(messages.empty());
        EXPECT_TRUE(multiDevices().empty());
        session.reset();
        hw().clearFaults();
    }
}
