/*
 * Checks how a launch clears away multi-output devices left over from an earlier run, and what it
 * logs about them. The fixture produces real leftovers by ending a session while the simulated HAL
 * refuses to destroy its device. The tests then call recoverAfterCrash and compare the captured
 * log lines, and in one case the system output. A capture is opened just before the call, so lines
 * from the setup stay out.
 */
#include <gtest/gtest.h>

#include "VantrelAudio/MultiOutput.h"
#include "application/AppDelegate.h"
#include "platform/foundation/SystemLog.h"
#include "tests/support/RouteFixture.h"

namespace {

class CrashRecovery : public RouteFixture {
protected:
    /// A multi-output session whose program died: its device stays.
    AudioDevice leftover(const std::vector<AudioDevice>& members) {
        auto session = MultiOutput::start(members, defaults);
        const auto device = session->device();
        // The destroy call for this device answers -9, so ending the session cannot take the
        // device away. Clearing the faults afterwards leaves the recovery under test free to
        // remove it.
        hw().inject(sim::Fault{sim::HALCall::destroyAggregateDevice, device.id(), {}, -9, 1});
        session.reset();
        hw().clearFaults();
        return device;
    }

    UserDefaults defaults{home.config() / "settings.plist"};
};

}  // namespace

TEST_F(CrashRecovery, LogsTheRemovedDevicesInOneLineAndEachProblemInItsOwn) {
    {
        SystemLog::Capture log;
        AppDelegate::recoverAfterCrash(defaults);
        EXPECT_TRUE(log.lines().empty()) << "nothing left over, nothing said";
    }
    leftover({speakers(), dac()});
    const auto playing = leftover({speakers(), headphones()});
    SystemOutput::set(playing);
    {
        SystemLog::Capture log;
        AppDelegate::recoverAfterCrash(defaults);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[launch] removed leftover multi-output device(s): Vantrel, Vantrel"});
    }
    EXPECT_EQ(SystemOutput::current(), speakers());

    const auto stuck = leftover({speakers(), dac()});
    SystemOutput::set(stuck);
    // This time the fault is in force during the recovery, so the removal fails and one line
    // carries the device's name and the status -9.
    hw().inject(sim::Fault{sim::HALCall::destroyAggregateDevice, stuck.id(), {}, -9, 1});
    {
        SystemLog::Capture log;
        AppDelegate::recoverAfterCrash(defaults);
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "[launch] cleanup incomplete: Vantrel: remove multi-output device failed: -9"});
    }
}

TEST_F(CrashRecovery, NamesTheRemovedDevicesInTheirOrder) {
    // Leftovers of other builds of the program may have other names.
    for (const auto& [uid, name] : {std::pair{"app.qoval.vantrel.multi.B", "Second"},
                                    std::pair{"app.qoval.vantrel.multi.A", "First"}}) {
        PropertyList::Array subdevices{PropertyList::Dictionary{{"uid", "BuiltInSpeakerDevice"}}};
        const CFDictionaryRef description = CFCreate(PropertyList(PropertyList::Dictionary{
            {"uid", uid}, {"name", name}, {"subdevices", subdevices}, {"stacked", 1}, {"private", 0}}));
        AudioObjectID id = 0;
        ASSERT_EQ(AudioHardwareCreateAggregateDevice(description, &id), 0);
        CFRelease(description);
    }
    SystemLog::Capture log;
    AppDelegate::recoverAfterCrash(defaults);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[launch] removed leftover multi-output device(s): Second, First"});
}
