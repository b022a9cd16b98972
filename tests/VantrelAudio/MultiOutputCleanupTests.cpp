// The cleanup of multi-output devices against a small model of the hardware:
// a device list, a default output and what switching and removing do.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "VantrelAudio/MultiOutputCleanup.h"
#include "VantrelAudio/VantrelAudioError.h"
#include "tests/support/TemporaryHome.h"

namespace {

using Device = MultiOutputCleanup::Device;

// The cleanup tells devices apart by UID, not by name: kLeftover and kRoute are both called
// "Vantrel", but only a UID with the "multi." prefix makes a device one to remove.
const Device kSpeakers{10, "BuiltInSpeakerDevice", "Built-in Speakers"};
const Device kDAC{11, "usb-dac-0001", "USB Audio DAC"};
const Device kAirPods{12, "airpods", "AirPods"};
const Device kLeftover{20, "app.qoval.vantrel.multi.A", "Vantrel"};
const Device kSecondLeftover{21, "app.qoval.vantrel.multi.B", "Vantrel 2"};
const Device kRoute{30, "app.qoval.vantrel.route.C", "Vantrel"};

// The hardware as the cleanup sees it.
struct Hardware {
    // An empty `output` stands for a default output that cannot be read, an empty `first` for no
    // output to fall back on.
    Hardware(std::vector<Device> devices, std::optional<AudioObjectID> output, std::optional<AudioObjectID> first)
        : list(std::move(devices)), current(output), fallback(first) {}

    std::vector<Device> list;
    std::optional<AudioObjectID> current;
    // Used when no UID was saved. A saved UID whose device is gone does not lead here: that
    // cleanup is put off instead.
    std::optional<AudioObjectID> fallback;
    // What switching does: moves the output (the default), leaves it, or throws.
    enum class Switch { moves, staysPut, fails } switching = Switch::moves;
    std::set<AudioObjectID> indestructible;
    // The output cannot be read after this many reads.
    int readsBeforeLost = -1;

    std::vector<std::pair<AudioObjectID, AudioObjectID>> restores;
    std::vector<AudioObjectID> destroyed;
    int currentReads = 0;

    // The functions hold a pointer to this Hardware, so it must stay where it is until the cleanup
    // has run. What they change here is what the cleanup's next reading sees.
    MultiOutputCleanup cleanup() {
        return {
            [this] { return list; },
            [this]() -> std::optional<AudioObjectID> {
                ++currentReads;
                // The read is counted first, so with readsBeforeLost at 1 the first read succeeds
                // and the second finds nothing; -1 never loses the output.
                if (readsBeforeLost >= 0 && currentReads > readsBeforeLost) return std::nullopt;
                return current;
            },
            [this](AudioObjectID from, AudioObjectID to) {
                // Noted before the outcome is decided, so a refused switch is on record too.
                restores.emplace_back(from, to);
                if (switching == Switch::fails) throw VantrelAudioError::coreAudio("set default output", -50);
                // With staysPut the call returns normally and the output is unchanged, which the
                // cleanup can notice only by reading it again.
                if (switching == Switch::moves) current = to;
            },
            [this](AudioObjectID device) {
                if (indestructible.contains(device)) {
                    throw VantrelAudioError::coreAudio("remove multi-output device", -60);
                }
                // Reached by successful removals only; a refused one has already thrown and leaves
                // the list as it was.
                destroyed.push_back(device);
                std::erase_if(list, [&](const Device& d) { return d.id == device; });
            },
            [this] { return fallback; },
        };
    }
};

class MultiOutputCleanupTest : public ::testing::Test {
protected:
    std::optional<std::string> saved() const {
        return defaults.string(std::string(MultiOutputCleanup::kPreviousOutputKey));
    }
    void save(const std::string& uid) { defaults.set(std::string(MultiOutputCleanup::kPreviousOutputKey), uid); }

    TemporaryHome home;
    // Built after `home`, whose folder it keeps its file in; the members must stay in this order.
    UserDefaults defaults{home.config() / "settings.plist"};
};

}  // namespace

TEST_F(MultiOutputCleanupTest, LaunchCases) {
    struct Case {
        const char* name;
        std::vector<Device> list;
        AudioObjectID current;
        std::optional<std::string> saved;
        std::optional<AudioObjectID> fallback;
        // Expected:
        std::vector<std::pair<AudioObjectID, AudioObjectID>> restores;
        std::vector<AudioObjectID> destroyed;
        MultiOutputCleanup::Result result;
        std::optional<std::string> savedAfter;
        AudioObjectID currentAfter;
    };
    // A leftover that plays is replaced as the output before it goes; one that does not play goes
    // without a switch. With two leftovers and 21 playing, the only switch is 21 to 10, and 20 and
    // 21 are both removed. Without a saved UID the fallback 11 is chosen although 10 comes first
    // in the list. Output 99 belongs to no listed device, so nothing is touched and the saved UID
    // waits.
    const Case cases[] = {
        {"the leftover plays and the speakers were saved", {kSpeakers, kDAC, kLeftover}, kLeftover.id,
         kSpeakers.uid, kDAC.id, {{kLeftover.id, kSpeakers.id}}, {kLeftover.id}, {{"Vantrel"}, {}}, std::nullopt,
         kSpeakers.id},
        {"the saved device is unplugged", {kDAC, kLeftover}, kLeftover.id, kSpeakers.uid, kDAC.id, {}, {},
         {{}, {"No available output to restore before removing Vantrel"}}, kSpeakers.uid, kLeftover.id},
        {"nothing was saved: the first output", {kSpeakers, kDAC, kLeftover}, kLeftover.id, std::nullopt, kDAC.id,
         {{kLeftover.id, kDAC.id}}, {kLeftover.id}, {{"Vantrel"}, {}}, std::nullopt, kDAC.id},
        {"two leftovers, the second plays", {kSpeakers, kLeftover, kSecondLeftover}, kSecondLeftover.id,
         kSpeakers.uid, std::nullopt, {{kSecondLeftover.id, kSpeakers.id}}, {kLeftover.id, kSecondLeftover.id},
         {{"Vantrel", "Vantrel 2"}, {}}, std::nullopt, kSpeakers.id},
        {"a leftover that does not play", {kSpeakers, kLeftover}, kSpeakers.id, std::nullopt, kSpeakers.id, {},
         {kLeftover.id}, {{"Vantrel"}, {}}, std::nullopt, kSpeakers.id},
        {"a saved UID and no leftover", {kSpeakers, kDAC}, kDAC.id, kSpeakers.uid, std::nullopt, {}, {}, {},
         std::nullopt, kDAC.id},
        {"the program's own device is no target", {kRoute, kLeftover}, kLeftover.id, kRoute.uid, kRoute.id, {}, {},
         {{}, {"No available output to restore before removing Vantrel"}}, kRoute.uid, kLeftover.id},
        {"the output is unknown", {kSpeakers, kLeftover}, 99, kSpeakers.uid, std::nullopt, {}, {},
         {{}, {"Could not identify the current output; cleanup deferred"}}, kSpeakers.uid, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one settings file, so the UID of the case before has to go first.
        defaults.removeObject(std::string(MultiOutputCleanup::kPreviousOutputKey));
        if (c.saved) save(*c.saved);
        Hardware hw(c.list, c.current, c.fallback);
        // Without a session the cleanup takes on every leftover it finds, as at launch.
        EXPECT_EQ(hw.cleanup().run(defaults, std::nullopt, {}), c.result);
        EXPECT_EQ(hw.restores, c.restores);
        EXPECT_EQ(hw.destroyed, c.destroyed);
        EXPECT_EQ(saved(), c.savedAfter);
        EXPECT_EQ(hw.current, c.currentAfter);
    }
}

TEST_F(MultiOutputCleanupTest, NothingToDoReadsOnlyTheListAndTheDefaults) {
    Hardware hw({kSpeakers}, kSpeakers.id, kSpeakers.id);
    EXPECT_EQ(hw.cleanup().run(defaults, std::nullopt, {}), MultiOutputCleanup::Result{});
    // With no leftover in the list there is no reason to ask the hardware for its output.
    EXPECT_EQ(hw.currentReads, 0);
}

TEST_F(MultiOutputCleanupTest, ASessionReturnsToTheSavedOutputElseItsFirstMemberStillThere) {
    struct Case {
        const char* name;
        std::optional<std::string> saved;
        std::vector<std::string> members;
        AudioObjectID target;
    };
    // In the second case neither "gone" nor "also-gone" is in the list, so the AirPods are next.
    // The order is that of the members: the DAC stands earlier in the hardware's list, and the
    // fallback would be the speakers.
    const Case cases[] = {
        {"the saved output", kSpeakers.uid, {kDAC.uid, kAirPods.uid}, kSpeakers.id},
        {"the saved output is gone: the first member there", "gone", {"also-gone", kAirPods.uid, kDAC.uid},
         kAirPods.id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults.removeObject(std::string(MultiOutputCleanup::kPreviousOutputKey));
        if (c.saved) save(*c.saved);
        // Another session's leftover is not this session's business.
        Hardware hw({kSpeakers, kDAC, kAirPods, kSecondLeftover, kLeftover}, kLeftover.id, kSpeakers.id);
        // Naming a session limits the removal to its own device; the second leftover stays in the
        // list.
        EXPECT_EQ(hw.cleanup().run(defaults, kLeftover, c.members), (MultiOutputCleanup::Result{{"Vantrel"}, {}}));
        EXPECT_EQ(hw.current, c.target);
        EXPECT_EQ(hw.destroyed, std::vector<AudioObjectID>{kLeftover.id});
        EXPECT_FALSE(saved()) << "the output is no multi-output device any more";
    }
}

TEST_F(MultiOutputCleanupTest, EveryFailureIsReportedAndKeepsTheSavedUID) {
    struct Case {
        const char* name;
        std::function<void(Hardware&)> fault;
        std::optional<Device> session;
        std::vector<std::string> failures;
        std::vector<AudioObjectID> destroyed;
    };
    // The limits on reads follow the cleanup's steps for a leftover that plays: read 1 finds the
    // output at the start, read 2 comes before the device is handled, read 3 confirms the switch
    // and read 4 confirms the output at the end. Losing the output after 1, 2 or 3 reads therefore
    // gives three different messages, and only the last comes after the removal.
    const Case cases[] = {
        {"the switch fails", [](Hardware& hw) { hw.switching = Hardware::Switch::fails; }, std::nullopt,
         {"Vantrel: set default output failed: -50"}, {}},
        {"the switch does not show", [](Hardware& hw) { hw.switching = Hardware::Switch::staysPut; }, std::nullopt,
         {"Default output change not confirmed; keeping Vantrel for retry"}, {}},
        {"the device cannot be removed", [](Hardware& hw) { hw.indestructible = {kLeftover.id}; }, std::nullopt,
         {"Vantrel: remove multi-output device failed: -60"}, {}},
        // The remaining candidates wait for the next cleanup: none of them is
        // even tried, so there is one message, not one per device.
        {"the output is lost during the loop",
         [](Hardware& hw) {
             hw.list.push_back(kSecondLeftover);
             hw.readsBeforeLost = 1;
         },
         std::nullopt, {"Could not identify the current output before removing Vantrel"}, {}},
        {"the output is lost after the switch", [](Hardware& hw) { hw.readsBeforeLost = 2; }, std::nullopt,
         {"Default output change not confirmed; keeping Vantrel for retry"}, {}},
        {"the output is lost at the end", [](Hardware& hw) { hw.readsBeforeLost = 3; }, std::nullopt,
         {"Could not confirm the default output; keeping its saved UID for retry"}, {kLeftover.id}},
        {"the session's device has no UID",
         [](Hardware& hw) { hw.list.push_back({kSecondLeftover.id, "", "Vantrel 2"}); },
         Device{kSecondLeftover.id, kSecondLeftover.uid, "Vantrel 2"},
         {"Could not identify the session's multi-output device"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        save(kSpeakers.uid);
        Hardware hw({kSpeakers, kLeftover}, kLeftover.id, kSpeakers.id);
        // Applied once the model is complete, because some faults add devices to its list.
        c.fault(hw);
        const auto result = hw.cleanup().run(defaults, c.session, {});
        EXPECT_EQ(result.failures, c.failures);
        EXPECT_EQ(hw.destroyed, c.destroyed);
        // The saved UID is what the next try returns to, so it outlives every failure, even one
        // that comes after the device has been removed.
        EXPECT_EQ(saved(), kSpeakers.uid);
    }
}

TEST_F(MultiOutputCleanupTest, TheSavedUIDStaysWhileTheOutputIsStillAMultiOutputDevice) {
    // The leftover that plays is another session's; this session's device is
    // removed, and the output is still a multi-output device.
    save(kSpeakers.uid);
    Hardware hw({kSpeakers, kLeftover, kSecondLeftover}, kSecondLeftover.id, kSpeakers.id);
    // Device 20 does not play, so it goes without a switch, and the output stays on 21.
    EXPECT_EQ(hw.cleanup().run(defaults, kLeftover, {}), (MultiOutputCleanup::Result{{"Vantrel"}, {}}));
    EXPECT_EQ(saved(), kSpeakers.uid);
}
