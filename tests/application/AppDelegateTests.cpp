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
    hw().inject(sim::Fault{sim::HALCall::destroyAggregateDevice, stuck.id(), {}, -9, 1});
    {
        SystemLog::Capture log;
        AppDelegate::recoverAfterCrash(defaults);
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "[launch] cleanup incomplete: Vantrel: remove multi-output device failed: -9"});
    }
}
