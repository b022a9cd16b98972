// The simulated audio system outlives its processes: what it keeps in the
// state file they share and what it leaves out, a file it cannot read, a
// process killed while it writes, the changes it reports late, never or
// refuses, and what a stacked aggregate plays.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <map>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "platform/foundation/FileContents.h"
#include "platform/foundation/SystemLog.h"
#include "platform/sim/AudioSystemStateFile.h"
#include "platform/sim/World.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/VirtualTime.h"

namespace {

using namespace std::chrono_literals;
using Hardware = sim::SimulatedAudioHardware;
using State = sim::AudioSystemState;

// This is a fragment of a JSON object without its braces. start() puts "{" before it and further
// keys after it, so it must not end with a comma. The speakers have a volume for each of elements
// 1 and 2, while the DAC has a single one, which the tests read at element 0. The tests below rely
// on these values, such as 0.5, 0.8 and a buffer of 256 frames.
const char* const kDevices = R"("devices": [
    {"uid": "speakers", "output": [2], "volume": [0.5, 0.5], "mute": false},
    {"uid": "dac", "output": [2], "volume": 0.8, "sampleRate": 96000, "bufferFrameSize": 256},
    {"uid": "phones", "transport": "bluetooth", "output": [2]}],
  "defaultOutput": "speakers", "defaultSystemOutput": "speakers")";

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                   AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) {
    return {selector, scope, element};
}

/// A stacked aggregate of `members` clocked by the first, as playing
/// together makes it.
PropertyList::Dictionary stacked(const std::string& uid, const std::vector<std::string>& members,
                                 bool isPrivate = false, bool isStacked = true) {
    // The first member gets drift 0 because it is the clock, and a member with another UID gets 1.
    // With {"speakers", "dac"} the list is speakers with 0, then dac with 1. An empty member list
    // skips the loop, so front() is not reached here.
    PropertyList::Array subdevices;
    for (const auto& member : members) {
        subdevices.push_back(PropertyList::Dictionary{{"uid", member}, {"drift", member == members.front() ? 0 : 1}});
    }
    // front() on an empty vector is undefined, so an aggregate without members names an empty
    // master instead.
    return {{"name", "Together"},
            {"uid", uid},
            {"master", members.empty() ? std::string() : members.front()},
            {"subdevices", subdevices},
            {"stacked", isStacked ? 1 : 0},
            {"private", isPrivate ? 1 : 0}};
}

// A failed creation marks the test as failed but lets it go on. The ID returned then is whatever
// the call left in it, starting from 0.
AudioObjectID create(Hardware& hw, const PropertyList::Dictionary& description) {
    AudioObjectID id = 0;
    EXPECT_EQ(hw.createAggregateDevice(PropertyList(description), &id), 0);
    return id;
}

// For properties whose value is a single UInt32, such as an object ID, a mute or a buffer size.
// The size goes in as the room available and may be rewritten by the call, so it is set anew for
// each read.
UInt32 readNumber(Hardware& hw, AudioObjectID object, const AudioObjectPropertyAddress& where) {
    UInt32 value = 0;
    UInt32 size = sizeof value;
    EXPECT_EQ(hw.getPropertyData(object, where, &size, &value), 0);
    return value;
}

// The status of the read is ignored. The value starts at -1, outside the range of 0 to 1, so a
// read that leaves it alone cannot pass for a real volume. The device must exist, because the
// lookup is dereferenced unchecked.
Float32 volume(Hardware& hw, const std::string& uid, UInt32 element) {
    Float32 value = -1;
    UInt32 size = sizeof value;
    hw.getPropertyData(*hw.deviceWithUID(uid),
                       address(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, element), &size,
                       &value);
    return value;
}

// Reads the default output, or the system output if its selector is given. When no device can be
// the default, the result is kAudioObjectUnknown rather than a failure.
AudioObjectID defaultOf(Hardware& hw, AudioObjectPropertySelector selector = kAudioHardwarePropertyDefaultOutputDevice) {
    return readNumber(hw, kAudioObjectSystemObject, address(selector));
}

// The status is returned and not checked here, so that tests can also expect a refusal.
OSStatus setDefault(Hardware& hw, AudioObjectID device,
                    AudioObjectPropertySelector selector = kAudioHardwarePropertyDefaultOutputDevice) {
    return hw.setPropertyData(kAudioObjectSystemObject, address(selector), sizeof device, &device);
}

OSStatus setVolume(Hardware& hw, const std::string& uid, UInt32 element, Float32 value) {
    return hw.setPropertyData(*hw.deviceWithUID(uid),
                              address(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, element),
                              sizeof value, &value);
}

// The value of this property is a reference, so what is passed is the address of the pointer and
// the size of a pointer, not the dictionary's bytes. The reference is released as soon as the call
// returns, even if the change is reported late, so a pending change cannot lean on this reference.
OSStatus setComposition(Hardware& hw, AudioObjectID aggregate, const PropertyList::Dictionary& description) {
    const CFTypeRef reference = CFCreate(PropertyList(description));
    const OSStatus status =
        hw.setPropertyData(aggregate, address(kAudioAggregateDevicePropertyComposition), sizeof reference, &reference);
    CFRelease(reference);
    return status;
}

// Reads the sub-device UIDs in the aggregate's own order. A failed read and a value that is no
// list of strings both give an empty list, so a comparison with a list that has members fails in
// either case.
std::vector<std::string> fullSubDevices(Hardware& hw, AudioObjectID aggregate) {
    CFTypeRef reference = nullptr;
    UInt32 size = sizeof reference;
    if (hw.getPropertyData(aggregate, address(kAudioAggregateDevicePropertyFullSubDeviceList), &size, &reference) != 0) {
        return {};
    }
    // The strings are copied out before the reference is released, since the list belongs to that
    // reference.
    auto uids = CFValue(reference).strings().value_or(std::vector<std::string>{});
    CFRelease(reference);
    return uids;
}

// The size is asked for first because the number of IDs is not known: 8 bytes make room for two
// IDs of 4 bytes each. The second call gets that same size as its limit.
std::vector<AudioObjectID> readIDs(Hardware& hw, AudioObjectID object, const AudioObjectPropertyAddress& where) {
    UInt32 size = 0;
    EXPECT_EQ(hw.getPropertyDataSize(object, where, &size), 0);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    EXPECT_EQ(hw.getPropertyData(object, where, &size, ids.data()), 0);
    return ids;
}

// Lists the aggregates a running process knows, in the order the hardware gives them. keptUIDs()
// does the same for the state file, so the two lists can be compared directly.
std::vector<std::string> aggregateUIDs(Hardware& hw) {
    std::vector<std::string> uids;
    for (const auto id : hw.aggregateIDs()) uids.push_back(*hw.aggregateDescription(id)->at("uid").string());
    return uids;
}

std::vector<std::string> keptUIDs(const State& state) {
    std::vector<std::string> uids;
    for (const auto& aggregate : state.aggregates) uids.push_back(aggregate.uid);
    return uids;
}

/// Counts the notifications of `selector` on `object`, delivered on the main
/// queue.
class Heard {
public:
    // count_ is declared before block_ and is therefore initialised first; the block copies the
    // pointer while it is being built, so moving count_ below block_ would hand it an
    // uninitialised one. The count grows by the number of addresses in a notification, not by one
    // for each call.
    Heard(Hardware& hw, AudioObjectID object, AudioObjectPropertySelector selector)
        : hw_(hw), object_(object), address_(address(selector)),
          block_(makeListenerBlock([counted = count_](UInt32 n, const AudioObjectPropertyAddress*) {
              *counted += static_cast<int>(n);
          })) {
        EXPECT_EQ(hw.addListener(object, address_, DispatchQueue::main(), block_), 0);
    }
    // Removal names the same object, address, queue and block as the registration did. The
    // hardware is held by reference, so it must outlive this object: declare it first in the test.
    ~Heard() { hw_.removeListener(object_, address_, DispatchQueue::main(), block_); }
    // A copy would remove the same listener a second time when it is destroyed.
    Heard(const Heard&) = delete;
    Heard& operator=(const Heard&) = delete;

    // Notifications arrive through the main queue, so the count is up to date only after the test
    // has let that queue run, with time.advance() or time.runUntilIdle().
    int count() const { return *count_; }

private:
    // Held by the block too: a notification already on its way may arrive
    // after the listener is removed.
    std::shared_ptr<int> count_ = std::make_shared<int>(0);
    Hardware& hw_;
    AudioObjectID object_;
    AudioObjectPropertyAddress address_;
    AudioObjectPropertyListenerBlock block_;
};

/// Each process of the user: the same world on the state file "audio.json"
/// in the test's own home.
class SimulatedAudioState : public ::testing::Test {
protected:
    // Each call builds a separate world, standing for one process starting up on the shared file.
    // With `fresh` the state kept so far is discarded. `more` is pasted in after the devices and
    // must begin with a comma, as in `, "processes": [...]`.
    std::shared_ptr<Hardware> start(bool fresh = false, const std::string& more = "") const {
        return sim::World::parse(std::string("{") + kDevices + more +
                                     R"(, "audioState": {"path": "audio.json", "fresh": )" + (fresh ? "true" : "false") +
                                     "}}",
                                 home.root())
            .build();
    }
    std::filesystem::path stateFile() const { return home.root() / "audio.json"; }
    std::string savedText() const { return FileContents::read(stateFile(), 1 << 20); }
    // Reads the file anew on each call, so it shows what is on disk at that moment and not what a
    // running world holds in memory.
    State saved() const { return State::decode(savedText()); }
    /// What a process left where only a writer holding the lock makes files.
    std::vector<std::string> temporaries() const {
        // The leading dot of the prefix keeps the state file itself out of the list. The directory
        // is walked in no particular order, so callers should look at how many names there are and
        // not at their sequence.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(home.root())) {
            const auto name = entry.path().filename().string();
            if (name.starts_with(".audio.json.")) names.push_back(name);
        }
        return names;
    }

    VirtualTime time;
    TemporaryHome home;
};

}  // namespace

TEST_F(SimulatedAudioState, ProcessesOnOneStateFileSeeEachOthersAggregatesDefaultsAndVolumes) {
    auto first = start();
    const auto together = create(*first, stacked("multi.1", {"speakers", "dac"}));
    ASSERT_EQ(setDefault(*first, together), 0);
    ASSERT_EQ(setVolume(*first, "dac", 0, 0.3F), 0);
    // This goes through the hardware's own call and not through a property, and must reach the
    // file just the same.
    first->setMuted(*first->deviceWithUID("speakers"), true);  // from the keyboard

    auto second = start();
    const auto again = second->deviceWithUID("multi.1");
    ASSERT_TRUE(again);
    EXPECT_EQ(second->aggregateDescription(*again), stacked("multi.1", {"speakers", "dac"}));
    // The aggregate was created after the described devices, and it comes last in the list of the
    // second process too.
    EXPECT_EQ(second->deviceIDs().back(), *again) << "public: in the device list";
    EXPECT_EQ(defaultOf(*second), *again);
    EXPECT_EQ(defaultOf(*second, kAudioHardwarePropertyDefaultSystemOutputDevice), *second->deviceWithUID("speakers"));
    EXPECT_EQ(volume(*second, "dac", 0), 0.3F);
    EXPECT_EQ(readNumber(*second, *second->deviceWithUID("speakers"),
                         address(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput)),
              1U);

    // Both still run: each change goes into the file as it is then, so
    // neither loses the other's.
    ASSERT_EQ(setVolume(*first, "speakers", 1, 0.2F), 0);
    // The second process started before the first set the speakers to 0.2. Were it to write out
    // the state it loaded at its start, that change would be lost; the third process below finds
    // both 0.2 and 0.6.
    ASSERT_EQ(setVolume(*second, "dac", 0, 0.6F), 0);
    ASSERT_EQ(second->destroyAggregateDevice(*again), 0);
    // It was the default output; the system chose another, and keeps it.
    EXPECT_EQ(defaultOf(*second), *second->deviceWithUID("speakers"));
    // Destroying the chosen device replaces the choice in the file. Unplugging it does not, as the
    // next test shows.
    EXPECT_EQ(saved().defaultOutput, "speakers");
    ASSERT_EQ(setDefault(*second, *second->deviceWithUID("phones"), kAudioHardwarePropertyDefaultSystemOutputDevice), 0);

    auto third = start();
    // Only element 1 was changed. Element 2 has no entry in the file, so its 0.5 comes from the
    // world's description.
    EXPECT_EQ(volume(*third, "speakers", 1), 0.2F);
    EXPECT_EQ(volume(*third, "speakers", 2), 0.5F) << "never set";
    EXPECT_EQ(volume(*third, "dac", 0), 0.6F);
    EXPECT_TRUE(aggregateUIDs(*third).empty());
    EXPECT_EQ(defaultOf(*third), *third->deviceWithUID("speakers"));
    EXPECT_EQ(defaultOf(*third, kAudioHardwarePropertyDefaultSystemOutputDevice), *third->deviceWithUID("phones"));
}

// The user's choice outlives a device that is unplugged for a while.
TEST_F(SimulatedAudioState, ADefaultOutputThatIsUnpluggedStaysTheChoice) {
    auto first = start();
    ASSERT_EQ(setDefault(*first, *first->deviceWithUID("dac")), 0);
    // The running process falls back to the speakers while the file goes on naming the DAC. The
    // second process has the DAC in its description again, so it takes up the kept choice.
    first->removeDevice(*first->deviceWithUID("dac"));
    EXPECT_EQ(defaultOf(*first), *first->deviceWithUID("speakers"));
    EXPECT_EQ(saved().defaultOutput, "dac");
    auto second = start();
    EXPECT_EQ(defaultOf(*second), *second->deviceWithUID("dac"));
}

// With every output gone there is no default output; the first device that
// can be one and is plugged in then becomes both defaults, as on a real
// system, without replacing the choice the state file keeps.
TEST_F(SimulatedAudioState, AnOutputPluggedInWhileThereIsNoDefaultBecomesTheDefault) {
    auto hw = start();
    ASSERT_EQ(setDefault(*hw, *hw->deviceWithUID("dac")), 0);
    std::map<std::string, sim::DeviceSpec> specs;
    for (const auto& uid : {"speakers", "dac", "phones"}) {
        // The description is copied before the removal, because a removed device can no longer be
        // looked up by its UID. The copies are used below to plug devices back in and to derive
        // new ones.
        specs[uid] = *hw->deviceSpec(*hw->deviceWithUID(uid));
        hw->removeDevice(*hw->deviceWithUID(uid));
    }
    ASSERT_EQ(defaultOf(*hw), kAudioObjectUnknown);
    ASSERT_EQ(defaultOf(*hw, kAudioHardwarePropertyDefaultSystemOutputDevice), kAudioObjectUnknown);

    // Registered after the devices were removed, so that only what happens on plugging in is to be
    // counted.
    Heard heard(*hw, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    sim::DeviceSpec microphone;
    microphone.uid = "microphone";
    microphone.outputStreams = {};
    microphone.inputStreams = {1};
    sim::DeviceSpec hidden = specs["speakers"];
    hidden.uid = "hidden";
    hidden.hidden = true;
    sim::DeviceSpec notDefault = specs["speakers"];
    notDefault.uid = "not-default";
    notDefault.canBeDefaultOutput = false;
    // Each of these lacks one thing: the microphone has no output, the second device is hidden,
    // and the third may not be the default. All three are added with no default present, so one
    // accepted by mistake would show at once.
    for (const auto& spec : {microphone, hidden, notDefault}) {
        hw->addDevice(spec);
        EXPECT_EQ(defaultOf(*hw), kAudioObjectUnknown) << spec.uid << " cannot be the default output";
    }
    // Lets the main queue deliver anything pending. Without it the count would be 0 even if a
    // change had been announced.
    time.runUntilIdle();
    EXPECT_EQ(heard.count(), 0);

    const auto phones = hw->addDevice(specs["phones"]);
    EXPECT_EQ(defaultOf(*hw), phones);
    EXPECT_EQ(defaultOf(*hw, kAudioHardwarePropertyDefaultSystemOutputDevice), phones);
    time.runUntilIdle();
    EXPECT_EQ(heard.count(), 1);
    hw->addDevice(specs["speakers"]);
    EXPECT_EQ(defaultOf(*hw), phones) << "a default output is not taken over by the next device";
    EXPECT_EQ(saved().defaultOutput, "dac") << "the user's choice stays";
}

TEST_F(SimulatedAudioState, AnAggregatesNewCompositionIsKeptInItsPlace) {
    auto first = start();
    const auto a = create(*first, stacked("multi.a", {"speakers", "dac"}));
    create(*first, stacked("multi.b", {"phones"}));
    // The first aggregate changes after the second was created. Removing and appending it would
    // give multi.b, multi.a; the order checked below shows that the entry is replaced where it
    // stands.
    ASSERT_EQ(setComposition(*first, a, stacked("multi.a", {"speakers", "dac", "phones"})), 0);
    EXPECT_EQ(keptUIDs(saved()), (std::vector<std::string>{"multi.a", "multi.b"}));

    auto second = start();
    EXPECT_EQ(aggregateUIDs(*second), (std::vector<std::string>{"multi.a", "multi.b"}));
    EXPECT_EQ(fullSubDevices(*second, *second->deviceWithUID("multi.a")),
              (std::vector<std::string>{"speakers", "dac", "phones"}));
}

TEST_F(SimulatedAudioState, PrivateAggregatesBelongToTheProcessThatMadeThem) {
    auto first = start();
    const auto route = create(*first, stacked("route.1", {"dac"}, true));
    // A new composition is a second occasion on which a private aggregate could slip into the
    // file, so it is tried as well as the creation.
    ASSERT_EQ(setComposition(*first, route, stacked("route.1", {"dac", "phones"}, true)), 0);
    // Creating a public aggregate causes a write after the private one exists, so the checks below
    // look at a file that had the chance to contain it.
    create(*first, stacked("multi.1", {"speakers", "dac"}));
    EXPECT_EQ(keptUIDs(saved()), std::vector<std::string>{"multi.1"});
    // Searches the raw text, which also covers places other than the list of aggregates.
    EXPECT_EQ(savedText().find("route.1"), std::string::npos);

    auto second = start();
    EXPECT_EQ(aggregateUIDs(*second), std::vector<std::string>{"multi.1"});
}

TEST_F(SimulatedAudioState, AFreshWorldReplacesTheState) {
    {
        auto first = start();
        ASSERT_EQ(setDefault(*first, create(*first, stacked("multi.1", {"speakers", "dac"}))), 0);
        ASSERT_EQ(setVolume(*first, "dac", 0, 0.3F), 0);
    }
    auto fresh = start(true);
    EXPECT_TRUE(aggregateUIDs(*fresh).empty());
    EXPECT_EQ(defaultOf(*fresh), *fresh->deviceWithUID("speakers"));
    EXPECT_EQ(volume(*fresh, "dac", 0), 0.8F);
    // A fresh state still names both defaults, but has no aggregates, volumes or mutes: the 0.8
    // read above comes from the description, not from an entry in the file.
    State expected;
    expected.defaultOutput = expected.defaultSystemOutput = "speakers";
    EXPECT_EQ(saved(), expected);
    EXPECT_TRUE(aggregateUIDs(*start()).empty()) << "the next process starts from the fresh state";

    // A file that cannot be read is replaced as well, without a word.
    std::ofstream(stateFile()) << "{";
    SystemLog::Capture capture;
    start(true);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(saved(), expected);
    // Counts every entry in the home, so a copy moved aside or a temporary file left over would
    // raise the number above 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.root()), {}), 2)
        << "the state and its lock, nothing moved aside";
}

TEST_F(SimulatedAudioState, AWorldKeepsTheStateOnlyWhereItSaysSo) {
    const auto standardFile = home.root() / "state" / "vantrel-sim" / "audio-system.json";
    // Tests build worlds in-process; without "audioState" nothing is kept.
    auto inMemory = sim::World::parse(std::string("{") + kDevices + "}").build();
    EXPECT_FALSE(inMemory->stateFile());
    create(*inMemory, stacked("multi.1", {"speakers"}));
    // Not even the folder for the standard file may be created by a world that keeps nothing.
    EXPECT_FALSE(std::filesystem::exists(home.root() / "state"));

    auto standard = sim::World::parse(std::string("{") + kDevices + R"(, "audioState": {}})").build();
    EXPECT_EQ(standard->stateFile(), standardFile);
    create(*standard, stacked("multi.2", {"speakers"}));
    EXPECT_EQ(keptUIDs(State::decode(FileContents::read(standardFile, 1 << 20))), std::vector<std::string>{"multi.2"});

    // This world is parsed but not built, so "fresh" replaces no file here. The path is joined to
    // the given folder as written: the ".." stays in it, and the comparison below is between the
    // unresolved paths.
    const auto beside = sim::World::parse(R"({"audioState": {"path": "worlds/../kept.json", "fresh": true}})",
                                          home.root() / "here");
    EXPECT_EQ(beside.audioState->file(), home.root() / "here/worlds/../kept.json");
    EXPECT_TRUE(beside.audioState->fresh);
}

TEST_F(SimulatedAudioState, AStateFileThatCannotBeReadIsMovedAsideWithOneLine) {
    // `reason` is the exact text expected between the brackets of the log line, so a change in the
    // decoder's wording has to be made here too.
    struct Case {
        const char* name;
        std::string text;
        std::string reason;
    };
    // The oversized text must stay last: the check after the loop expects the file left aside to
    // hold the text of the last case.
    const std::vector<Case> cases{
        {"not JSON", "{\"aggregates\": [",
         "not JSON (parse error at line 1, column 17: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal)"},
        {"a list", "[]", "not a JSON object"},
        {"an unknown key", R"({"aggregate": []})", R"(the state: unknown key "aggregate")"},
        {"aggregates an object", R"({"aggregates": {}})", "aggregates: not a list"},
        {"an aggregate without a composition", R"({"aggregates": [{"uid": "a", "name": "A"}]})",
         R"(aggregates[0]: "composition" is missing)"},
        {"the composition of another device",
         R"({"aggregates": [{"uid": "a", "name": "A", "composition": {"uid": "b"}}]})",
         R"(aggregates[0]: the composition is not that of "a")"},
        {"an empty default", R"({"defaultOutput": ""})", "defaultOutput: empty"},
        {"a volume above 1", R"({"volumes": {"speakers": {"1": 2}}})", "volumes.speakers.1: not a volume from 0 to 1"},
        {"a volume of no element", R"({"volumes": {"speakers": {"left": 0.5}}})",
         R"(volumes.speakers: "left" is no element)"},
        {"a mute that is a number", R"({"mutes": {"speakers": 1}})", "mutes.speakers: not true or false"},
        {"too large", std::string((1 << 20) + 1, ' '), "it is larger than 1 MiB"},
    };
    // The name of the moved file contains the run loop's time in whole seconds. The test does not
    // advance that time, so one name computed here serves for all the cases.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(RunLoop::main().date().time_since_epoch()).count();
    const auto aside = stateFile().string() + ".unreadable-" + std::to_string(seconds);
    for (const auto& c : cases) {
        // Frees the name for this case. If the previous file were still there, the new one would
        // get the suffix "-2", as the end of this test shows.
        std::filesystem::remove(aside);
        std::ofstream(stateFile()) << c.text;
        SystemLog::Capture capture;
        auto hw = start();
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"[audio-system] The audio system's state in " +
                                                            stateFile().string() + " could not be read (" + c.reason +
                                                            "); moved it to " + aside +
                                                            " and starting from the world's description"})
            << c.name;
        // The read limit is 2 MiB because the last case is one byte longer than 1 MiB.
        EXPECT_EQ(FileContents::read(aside, 2 << 20), c.text) << c.name;
        // Starting up writes no new file in place of the unreadable one. One appears with the
        // first change, as the volume set at the end of the test shows.
        EXPECT_FALSE(std::filesystem::exists(stateFile())) << c.name;
        EXPECT_EQ(defaultOf(*hw), *hw->deviceWithUID("speakers")) << c.name;
        EXPECT_EQ(volume(*hw, "speakers", 1), 0.5F) << c.name;
    }

    // An earlier file moved aside keeps its name; the state goes on.
    std::ofstream(stateFile()) << "[]";
    SystemLog::Capture capture;
    auto hw = start();
    EXPECT_EQ(capture.lines().size(), 1U);
    EXPECT_EQ(FileContents::read(aside, 2 << 20), cases.back().text);
    EXPECT_EQ(FileContents::read(aside + "-2", 1 << 20), "[]");
    // The new file holds just the one volume that was set, at element 0 of the DAC; values that
    // come from the description are not copied into it.
    ASSERT_EQ(setVolume(*hw, "dac", 0, 0.25F), 0);
    EXPECT_EQ(saved().volumes, (std::map<std::string, std::map<UInt32, Float32>>{{"dac", {{0, 0.25F}}}}));
}

TEST_F(SimulatedAudioState, AFolderInTheStatesPlaceIsLeftAloneAndSaidOnce) {
    // A world refuses a folder at its "path"; one may come there later.
    const auto world = sim::World::parse(std::string("{") + kDevices + R"(, "audioState": {"path": "audio.json"}})",
                                         home.root());
    // The folder has something in it, so that the check at the end can tell whether its contents
    // were left in place.
    std::filesystem::create_directories(stateFile() / "inside");
    SystemLog::Capture capture;
    auto hw = world.build();
    // This change and the creation after it both call for a write that cannot be made. The log
    // must still hold the single line from the start, so neither of them may add another.
    ASSERT_EQ(setVolume(*hw, "dac", 0, 0.25F), 0);
    create(*hw, stacked("multi.1", {"speakers"}));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[audio-system] The audio system's state in " +
                                                        stateFile().string() +
                                                        " could not be read (it is a folder); starting from the "
                                                        "world's description, and nothing is kept there"});
    EXPECT_TRUE(std::filesystem::is_directory(stateFile() / "inside"));
    EXPECT_EQ(volume(*hw, "dac", 0), 0.25F) << "the change is made all the same";
}

TEST(AudioSystemState, ACompositionKeepsEveryKindOfValue) {
    // JSON has no form for NaN, infinity, bytes or dates, so they need one of their own, and
    // ordinary keys such as "$data" must not be mistaken for it. The whole number is -(2^53 + 1),
    // which a double cannot hold: passed through one, it would come back as -9007199254740992.
    State state;
    state.aggregates.push_back(
        {"multi.1", "Odd",
         {{"uid", "multi.1"},
          {"whole", std::int64_t{-9007199254740993}},
          {"real", 1.0},
          {"huge", 1e300},
          {"nan", std::nan("")},
          {"inf", -HUGE_VAL},
          {"yes", true},
          {"bytes", PropertyList::Data{0x00, 0xAB, 0xFF}},
          {"when", PropertyList::Date{12.5}},
          {"$data", "a key of its own"},
          {"$$", PropertyList::Dictionary{{"$real", "text"}}},
          {"list", PropertyList::Array{1, "two", PropertyList::Array{}}},
          {"empty", PropertyList::Dictionary{}}}});
    // This is the largest UInt32, and it has to survive being a key in the text. The volume 0.125
    // is a power of two, exact in binary, so it can be compared for equality.
    state.volumes["speakers"][4294967295U] = 0.125F;
    state.mutes["speakers"] = true;
    const auto decoded = State::decode(state.encode());
    // NaN equals nothing, itself included: compare it apart.
    auto composition = decoded.aggregates.at(0).composition;
    ASSERT_TRUE(composition.at("nan").real());
    EXPECT_TRUE(std::isnan(*composition.at("nan").real()));
    composition.erase("nan");
    auto expected = state.aggregates[0].composition;
    expected.erase("nan");
    EXPECT_EQ(composition, expected) << state.encode();
    EXPECT_EQ(decoded.volumes, state.volumes);
    EXPECT_EQ(decoded.mutes, state.mutes);
}

// Kill-safety, with real processes: a writer killed (SIGKILL) at any step of
// any write leaves the state of its last completed write, whole; its lock
// goes with it; what it left half-made is cleared by the next writer.
TEST_F(SimulatedAudioState, AProcessKilledAtAnyStepLeavesTheStateOfItsLastCompleteWrite) {
    using Step = sim::AudioSystemStateFile::Step;
    // The changes the killed process makes, one write each.
    const auto changes = [](Hardware& hw) {
        // Each of the four calls is one write, and the loop below depends on that count. Their
        // statuses are left unchecked, since the process is meant to die on the way through them.
        const auto together = create(hw, stacked("multi.2", {"speakers", "dac"}));
        setDefault(hw, together);
        setVolume(hw, "dac", 0, 0.3F);
        hw.destroyAggregateDevice(*hw.deviceWithUID("multi.1"));
    };
    const auto reset = [&] {
        // The fresh world empties the file and is dropped at once. A second, ordinary start then
        // adds multi.1, the aggregate that the last change destroys, so each round begins with the
        // same contents.
        start(true);
        create(*start(), stacked("multi.1", {"phones"}));
    };

    // What the file holds after each write, from a run that is not killed.
    reset();
    // The first entry is the state before any change. One more follows for each completed write,
    // so after[n] is the file after n writes, and four writes make the five entries asserted
    // below.
    std::vector<std::string> after{savedText()};
    sim::AudioSystemStateFile::setStepHookForTesting([&](Step step) {
        if (step == Step::renamed) after.push_back(savedText());
    });
    changes(*start());
    // The hook refers to local variables and would keep adding to `after` during the resets below.
    // It must also be gone before the fork, since the child inherits it.
    sim::AudioSystemStateFile::setStepHookForTesting(nullptr);
    ASSERT_EQ(after.size(), 5U);

    // The number of times the hook is called in each write. By the checks below, a kill at the
    // first leaves the old state and no temporary file, at the second the old state and one
    // temporary file, and at the third the new state and none. A step added to the writer changes
    // this number and the sums built on it.
    constexpr int kStepsPerWrite = 3;
    for (int killAt = 0; killAt < 4 * kStepsPerWrite; ++killAt) {
        SCOPED_TRACE("killed at step " + std::to_string(killAt));
        reset();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto hw = start();
            int steps = 0;
            // Installed after the child's world has started, so that step 0 is the first step of
            // the first change. steps++ compares before it counts, so killAt 0 kills at the very
            // first call.
            sim::AudioSystemStateFile::setStepHookForTesting([&](Step) {
                if (steps++ == killAt) raise(SIGKILL);
            });
            changes(*hw);
            // Reached only if the kill did not happen. It ends the child without returning into
            // the test runner, which would otherwise go on in two processes, and the parent then
            // sees that no signal ended it.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed";
        // Three steps make a write, and the third comes when the new file is already in place. For
        // killAt 7, 7 / 3 is 2 with remainder 1, so two writes are complete; for killAt 8 the
        // remainder is 2, which adds one and gives three. The last, killAt 11, gives 3 + 1 = 4.
        const auto complete = static_cast<std::size_t>(killAt / kStepsPerWrite + (killAt % kStepsPerWrite == 2 ? 1 : 0));
        EXPECT_EQ(savedText(), after[complete]);
        EXPECT_EQ(temporaries().size(), killAt % kStepsPerWrite == 1 ? 1U : 0U);

        // The next process takes the lock, sees what the file holds and
        // writes on.
        auto next = start();
        EXPECT_EQ(keptUIDs(saved()), aggregateUIDs(*next));
        // This write needs the lock, so it also shows that the lock ended with the killed process.
        // It is the write that clears a temporary file left behind, which is why the list is empty
        // two lines on.
        ASSERT_EQ(setVolume(*next, "speakers", 1, 0.1F), 0);
        EXPECT_EQ(saved().volumes["speakers"][1], 0.1F);
        EXPECT_TRUE(temporaries().empty());
    }
}

TEST_F(SimulatedAudioState, ACompositionChangeReportedLateShowsOnlyWhenReported) {
    auto hw = start();
    const auto id = create(*hw, stacked("multi.1", {"speakers", "dac"}));
    const std::vector<std::string> before{"speakers", "dac"};
    const std::vector<std::string> wider{"speakers", "dac", "phones"};
    Heard heard(*hw, id, kAudioAggregateDevicePropertyFullSubDeviceList);

    // The fields are the property, the object concerned, the delay and the number of changes it
    // applies to. The delay counts from the change, not from this call.
    hw->reportLate({kAudioAggregateDevicePropertyComposition, id, 300ms, 1});
    ASSERT_EQ(setComposition(*hw, id, stacked("multi.1", wider)), 0);
    // One millisecond short of the 300 ms. Together with the step of 0.001 below, this pins the
    // moment of the change from both sides.
    time.advance(0.299);
    EXPECT_EQ(fullSubDevices(*hw, id), before);
    EXPECT_EQ(hw->aggregateDescription(id), stacked("multi.1", before));
    EXPECT_EQ(keptUIDs(saved()).size(), 1U);
    EXPECT_EQ(saved().aggregates[0].composition, stacked("multi.1", before)) << "kept once it is made";
    EXPECT_EQ(heard.count(), 0);
    time.advance(0.001);
    EXPECT_EQ(fullSubDevices(*hw, id), wider);
    EXPECT_EQ(saved().aggregates[0].composition, stacked("multi.1", wider));
    EXPECT_EQ(heard.count(), 1);

    // Never: accepted, and nothing comes of it.
    hw->reportLate({kAudioAggregateDevicePropertyComposition, id, std::nullopt, 1});
    // The setter reports success, so a caller can learn only from the value or a missing
    // notification that nothing came of the change.
    ASSERT_EQ(setComposition(*hw, id, stacked("multi.1", before)), 0);
    time.advance(60);
    EXPECT_EQ(fullSubDevices(*hw, id), wider);
    EXPECT_EQ(saved().aggregates[0].composition, stacked("multi.1", wider));
    EXPECT_EQ(heard.count(), 1);

    // A change after a late one waits for it, then follows at once.
    hw->reportLate({kAudioAggregateDevicePropertyComposition, id, 200ms, 1});
    ASSERT_EQ(setComposition(*hw, id, stacked("multi.1", {"dac"})), 0);
    ASSERT_EQ(setComposition(*hw, id, stacked("multi.1", before)), 0);
    // Neither change shows yet: the second has no delay of its own but must not overtake the
    // first, or the late one would end up as the final composition.
    EXPECT_EQ(fullSubDevices(*hw, id), wider);
    time.advance(0.2);
    EXPECT_EQ(fullSubDevices(*hw, id), before);
    // One notification came from the first part of the test and two from here, so the late change
    // was really made before the one behind it and was not skipped.
    EXPECT_EQ(heard.count(), 3);

    // Reports apply to the aggregate they name, as often as they say.
    const auto other = create(*hw, stacked("multi.2", {"phones"}));
    hw->reportLate({kAudioAggregateDevicePropertyComposition, other, std::nullopt, 1});
    // The report waiting for multi.2 must neither delay this change nor be used up by it.
    ASSERT_EQ(setComposition(*hw, id, stacked("multi.1", {"dac"})), 0);
    EXPECT_EQ(fullSubDevices(*hw, id), std::vector<std::string>{"dac"});
    ASSERT_EQ(setComposition(*hw, other, stacked("multi.2", {"dac"})), 0);
    // The change before this one used up the single report and is never made. Unlike a late
    // change, it does not hold up the one that follows.
    ASSERT_EQ(setComposition(*hw, other, stacked("multi.2", {"speakers"})), 0);
    EXPECT_EQ(fullSubDevices(*hw, other), std::vector<std::string>{"speakers"});
}

TEST_F(SimulatedAudioState, ACompositionKeepsTheAggregatesIdentity) {
    auto hw = start();
    const auto id = create(*hw, stacked("multi.1", {"speakers", "dac"}));
    auto renamed = stacked("multi.2", {"speakers"});
    auto madePrivate = stacked("multi.1", {"speakers"}, true);
    auto withoutUID = stacked("multi.1", {"speakers"});
    withoutUID.erase("uid");
    // Each description breaks one rule of identity and is otherwise acceptable. The three are
    // tried on the same aggregate, and the check after them shows that no refused attempt altered
    // it.
    for (const auto& [name, description] : {std::pair{"another UID", renamed}, std::pair{"made private", madePrivate},
                                            std::pair{"no UID", withoutUID}}) {
        EXPECT_EQ(setComposition(*hw, id, description), kAudioHardwareIllegalOperationError) << name;
    }
    // The helper accepts only dictionaries, so a value of another kind has to be passed by hand.
    const CFTypeRef text = CFCreate(PropertyList("not a dictionary"));
    EXPECT_EQ(hw->setPropertyData(id, address(kAudioAggregateDevicePropertyComposition), sizeof text, &text),
              kAudioHardwareIllegalOperationError);
    CFRelease(text);
    EXPECT_EQ(fullSubDevices(*hw, id), (std::vector<std::string>{"speakers", "dac"}));
    // The property counts as settable although the values above were refused: the refusal is about
    // the value. The flag starts as false so that a call that leaves it alone does not pass.
    bool settable = false;
    EXPECT_EQ(hw->isPropertySettable(id, address(kAudioAggregateDevicePropertyComposition), &settable), 0);
    EXPECT_TRUE(settable);
}

// The program waits for a new composition on the main thread, at most 500 ms,
// for a listener on another queue to signal. A change due within the wait
// shows when the wait ends, even though the waiting main thread could run
// nothing meanwhile; a later one does not.
TEST_F(SimulatedAudioState, ALateCompositionShowsToAMainThreadWaitingForIt) {
    struct Case {
        Nanos delay;
        bool shown;
        std::vector<std::string> members;
    };
    // Each composition differs from the one before, so the wait below cannot end before it starts.
    // The 500 ms case is due exactly at the deadline and must still show.
    const std::vector<Case> cases{
        {200ms, true, {"speakers", "dac"}},
        {500ms, true, {"speakers", "dac", "phones"}},
        {700ms, false, {"speakers"}},
    };
    auto hw = start();
    const auto id = create(*hw, stacked("multi.1", {"speakers"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.delay.count() / 1'000'000) + " ms");
        // The listener's queue may still signal after the wait is over.
        const auto signalled = std::make_shared<DispatchSemaphore>();
        // The block holds the semaphore by shared pointer, so a notification delivered after this
        // round still finds it alive.
        const auto listener =
            makeListenerBlock([signalled](UInt32, const AudioObjectPropertyAddress*) { signalled->signal(); });
        const auto where = address(kAudioAggregateDevicePropertyFullSubDeviceList);
        ASSERT_EQ(hw->addListener(id, where, DispatchQueue::global(), listener), 0);
        hw->reportLate({kAudioAggregateDevicePropertyComposition, id, c.delay, 1});
        const auto& members = c.members;
        ASSERT_EQ(setComposition(*hw, id, stacked("multi.1", members)), 0);
        // The deadline is in the loop's virtual time, the same clock that the delays run on.
        const Nanos deadline = time.loop().now() + 500ms;
        // The value is checked again after each wake, because a signal alone does not prove that
        // the composition is the wanted one. Each wait gets only the time that remains, so several
        // wakes do not stretch the total beyond 500 ms.
        while (fullSubDevices(*hw, id) != members && time.loop().now() < deadline) {
            signalled->wait(deadline - time.loop().now());
        }
        EXPECT_EQ(fullSubDevices(*hw, id) == members, c.shown);
        hw->removeListener(id, where, DispatchQueue::global(), listener);
        // Goes past the longest delay: of the 700 ms, 200 are left when the wait gives up. It also
        // leaves no change pending for the next round.
        time.advance(1);
        EXPECT_EQ(fullSubDevices(*hw, id), members) << "made in the end";
    }
}

TEST_F(SimulatedAudioState, ADefaultOutputChangeReportedLateNeverOrRefused) {
    // `inject` prepares the world before the change, `status` is what the setter must return, and
    // `madeAt200ms` tells whether the default has moved once 200 ms have passed.
    struct Case {
        const char* name;
        AudioObjectPropertySelector selector;
        std::function<void(Hardware&)> inject;
        OSStatus status;
        bool madeAt200ms;
    };
    // The returned function runs later, in the loop over the cases, so it captures the selector
    // and the delay by value; references to the parameters would dangle.
    const auto late = [](AudioObjectPropertySelector selector, std::optional<Nanos> delay) {
        return [=](Hardware& hw) { hw.reportLate({selector, std::nullopt, delay, 1}); };
    };
    const auto refused = [](AudioObjectPropertySelector selector) {
        return [=](Hardware& hw) {
            hw.inject({sim::HALCall::setPropertyData, kAudioObjectSystemObject, selector,
                       kAudioHardwareUnspecifiedError, 1});
        };
    };
    const auto output = kAudioHardwarePropertyDefaultOutputDevice;
    const auto system = kAudioHardwarePropertyDefaultSystemOutputDevice;
    const std::vector<Case> cases{
        {"output reported late", output, late(output, 200ms), 0, true},
        {"output never reported", output, late(output, std::nullopt), 0, false},
        {"output refused", output, refused(output), kAudioHardwareUnspecifiedError, false},
        {"system output reported late", system, late(system, 200ms), 0, true},
        {"system output never reported", system, late(system, std::nullopt), 0, false},
        {"system output refused", system, refused(system), kAudioHardwareUnspecifiedError, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world for each case, so that the default kept by the case before does not become
        // the starting point of this one.
        auto hw = start(true);
        const auto speakers = *hw->deviceWithUID("speakers");
        const auto dac = *hw->deviceWithUID("dac");
        Heard heard(*hw, kAudioObjectSystemObject, c.selector);
        // Reads only the default under test, so the two selectors can share the same checks.
        const auto kept = [&] {
            const auto state = saved();
            return c.selector == output ? state.defaultOutput : state.defaultSystemOutput;
        };
        c.inject(*hw);
        EXPECT_EQ(setDefault(*hw, dac, c.selector), c.status);
        time.advance(0.199);
        EXPECT_EQ(defaultOf(*hw, c.selector), speakers);
        EXPECT_EQ(kept(), "speakers");
        EXPECT_EQ(heard.count(), 0);
        time.advance(0.001);
        EXPECT_EQ(defaultOf(*hw, c.selector), c.madeAt200ms ? dac : speakers);
        EXPECT_EQ(kept(), c.madeAt200ms ? "dac" : "speakers");
        EXPECT_EQ(heard.count(), c.madeAt200ms ? 1 : 0);
        // A change that was never reported must not turn up after a long while, and one that was
        // made must stay.
        time.advance(60);
        EXPECT_EQ(defaultOf(*hw, c.selector), c.madeAt200ms ? dac : speakers);

        // Each report was for one change: the next is made at once.
        ASSERT_EQ(setDefault(*hw, *hw->deviceWithUID("phones"), c.selector), 0);
        EXPECT_EQ(defaultOf(*hw, c.selector), *hw->deviceWithUID("phones"));
    }

    // A change after a late one waits for it; the other default does not.
    auto hw = start(true);
    hw->reportLate({output, std::nullopt, 200ms, 1});
    ASSERT_EQ(setDefault(*hw, *hw->deviceWithUID("dac")), 0);
    // Lined up behind the late change to the DAC. After 200 ms the DAC and then the phones are
    // set, so the phones are the default in the end and in the file.
    ASSERT_EQ(setDefault(*hw, *hw->deviceWithUID("phones")), 0);
    // The two defaults wait separately: this change is made at once while the other is still
    // pending.
    ASSERT_EQ(setDefault(*hw, *hw->deviceWithUID("dac"), system), 0);
    EXPECT_EQ(defaultOf(*hw), *hw->deviceWithUID("speakers"));
    EXPECT_EQ(defaultOf(*hw, system), *hw->deviceWithUID("dac"));
    time.advance(0.2);
    EXPECT_EQ(defaultOf(*hw), *hw->deviceWithUID("phones"));
    EXPECT_EQ(saved().defaultOutput, "phones");
}

TEST_F(SimulatedAudioState, AnAggregateThatCannotBeDestroyedStaysAndIsKept) {
    auto first = start();
    const auto id = create(*first, stacked("multi.1", {"speakers", "dac"}));
    ASSERT_EQ(setDefault(*first, id), 0);
    // No count is given here, and the fault holds for both attempts below, until clearFaults()
    // lifts it.
    first->inject({sim::HALCall::destroyAggregateDevice, id, std::nullopt, kAudioHardwareUnspecifiedError});
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(first->destroyAggregateDevice(id), kAudioHardwareUnspecifiedError) << attempt;
    }
    EXPECT_EQ(first->deviceIDs().back(), id);
    EXPECT_EQ(defaultOf(*first), id);
    EXPECT_EQ(keptUIDs(saved()), std::vector<std::string>{"multi.1"});
    EXPECT_EQ(saved().defaultOutput, "multi.1");
    auto second = start();
    // Compares an ID with an optional one, so it also fails if the second process does not know
    // the aggregate.
    EXPECT_EQ(defaultOf(*second), second->deviceWithUID("multi.1"));

    first->clearFaults();
    EXPECT_EQ(first->destroyAggregateDevice(id), 0);
    EXPECT_TRUE(saved().aggregates.empty());
    EXPECT_TRUE(aggregateUIDs(*start()).empty());
}

TEST_F(SimulatedAudioState, AStackedAggregatePlaysTheSystemOnEachSubDeviceAfterItsMakerIsGone) {
    // Measures the pitch from the places where the signal rises through zero. Several crossings
    // enclose one period fewer than their number: 176 crossings spread over 19091 frames at 48000
    // Hz give 175 * 48000 / 19091, about 440 Hz. Silence has no negative sample, hence no
    // crossing, and gives 0.
    const auto frequencyOf = [](const std::vector<float>& frames, double rate) {
        std::vector<std::size_t> rising;
        for (std::size_t j = 1; j < frames.size(); ++j) {
            if (frames[j - 1] < 0 && frames[j] >= 0) rising.push_back(j);
        }
        if (rising.size() < 2) return 0.0;
        return static_cast<double>(rising.size() - 1) * rate / static_cast<double>(rising.back() - rising.front());
    };
    const auto heardOn = [&](Hardware& hw, const std::string& uid, double rate) {
        const auto played = hw.played(*hw.deviceWithUID(uid), 0);
        // From a tenth of a second on, when every conversion has settled.
        const auto skipped = std::min(static_cast<std::size_t>(rate / 10), played.size());
        // The part skipped is a tenth of a second, 9600 frames at 96000 Hz, but no more than was
        // played, so a short or empty recording leaves an empty list and not an iterator past the
        // end.
        const std::vector<float> settled(played.begin() + static_cast<long>(skipped), played.end());
        float peak = 0;
        for (const auto sample : settled) peak = std::max(peak, std::fabs(sample));
        // Rounding to whole hertz and to hundredths of the level absorbs what conversion between
        // rates changes slightly, so the pair can be compared for equality.
        return std::pair{std::round(frequencyOf(settled, rate)), std::round(peak * 100) / 100};
    };
    // Starts with a comma because start() pastes it in after the devices. The same process plays
    // in both worlds, so the second one has sound of its own to send to the aggregate.
    const std::string music =
        R"(, "processes": [{"pid": 10, "playing": true, "signal": {"kind": "sine", "frequency": 440, "level": 0.5}}])";
    struct Case {
        const char* name;
        bool isStacked;
        std::pair<double, float> heard;
    };
    for (const auto& c : {Case{"stacked", true, {440, 0.5F}}, Case{"not stacked", false, {0, 0.0F}}}) {
        SCOPED_TRACE(c.name);
        {
            auto maker = start(true, music);
            // The DAC keeps the clock; the speakers follow.
            const auto id = create(*maker, stacked("multi.1", {"dac", "speakers"}, false, c.isStacked));
            ASSERT_EQ(setDefault(*maker, id), 0);
            EXPECT_EQ(readIDs(*maker, id, address(kAudioAggregateDevicePropertyActiveSubDeviceList)),
                      (std::vector<AudioObjectID>{*maker->deviceWithUID("dac"), *maker->deviceWithUID("speakers")}));
            // The DAC is described with 256 frames and comes first in the composition, so the
            // aggregate takes its size from there.
            EXPECT_EQ(readNumber(*maker, id, address(kAudioDevicePropertyBufferFrameSize)), 256U)
                << "the clock device's";
            maker->setRecordLimit(1 << 20);
            maker->runFor(500ms);
            EXPECT_EQ(heardOn(*maker, "dac", 96000), c.heard);
            EXPECT_EQ(heardOn(*maker, "speakers", 48000), c.heard);
        }
        // The program that made it is gone; the system output still plays there.
        auto next = start(false, music);
        // Started without `fresh`, so the aggregate and its place as the default output come from
        // the file alone; nothing in this world creates or selects it.
        next->setRecordLimit(1 << 20);
        next->runFor(500ms);
        EXPECT_EQ(defaultOf(*next), next->deviceWithUID("multi.1"));
        EXPECT_EQ(heardOn(*next, "dac", 96000), c.heard);
        EXPECT_EQ(heardOn(*next, "speakers", 48000), c.heard);
        // Silence here shows that the sound goes to the members of the aggregate and not to every
        // output.
        EXPECT_EQ(heardOn(*next, "phones", 48000), (std::pair{0.0, 0.0F})) << "not a sub-device";
    }
}
