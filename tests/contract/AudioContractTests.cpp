// The audio hardware contract as the engine relies on it, checked once on
// every implementation: the simulated Mac, and PipeWire on the tests' own
// test bed (tests/pipewire/testbed.sh).
#include <gtest/gtest.h>
#include <signal.h>


#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SystemLog.h"
#include "platform/hal/AudioHardware.h"
#include "tests/contract/AudioSystemUnderTest.h"
#include "tests/contract/PipeWireTestBed.h"

// Checks the device, process, tap, aggregate and IO calls the engine relies on, first as one set
// of cases for both audio systems, then in cases for PipeWire alone. Small helpers at the top wrap
// the property calls, so that a test reads a value or its absence in one expression. Changes take
// effect and are announced asynchronously, so a test changes something and then waits in
// `eventually` for the new state, often together with a listener's call. The PipeWire cases
// compare what those calls report with the daemon's own graph dump and with the sound on each
// sink. Many tests start from the speakers as default output, so what a test moves has to be put
// back.
AudioSystemMaker simulatedMac();
AudioSystemMaker pipeWireTestBed();

namespace {

constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Asks for the size first, then reads that many ids. A failed read and an empty list both come
// back as an empty vector, so a test that must tell them apart has to look at the status itself.
std::vector<AudioObjectID> listOf(AudioObjectID object, AudioObjectPropertySelector selector) {
    const auto address = global(selector);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != kAudioHardwareNoError) return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    // An empty vector may have a null data pointer, so there is no second read when there is
    // nothing to fetch.
    if (ids.empty()) return ids;
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, ids.data()) != kAudioHardwareNoError) {
        return {};
    }
    // The list can shrink between the two calls, and the read writes back how many bytes it
    // filled. If 12 bytes were announced and 8 filled, the three 4-byte ids are cut to two, so
    // that no zero id is left at the end.
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

std::vector<AudioObjectID> devices() { return listOf(kAudioObjectSystemObject, kAudioHardwarePropertyDevices); }
std::vector<AudioObjectID> processes() {
    return listOf(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
}

// Reads one fixed-size value. `T` has to be the property's own type, since only its size is handed
// over. A failed read gives nullopt, which compares unequal to any plain value, so
// `EXPECT_EQ(scalar<UInt32>(...), 1u)` fails both on an error and on a wrong number.
template <class T>
std::optional<T> scalar(AudioObjectID object, AudioObjectPropertyAddress address) {
    T value{};
    UInt32 size = sizeof value;
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != kAudioHardwareNoError) {
        return std::nullopt;
    }
    return value;
}

// Reads a string property in the global scope. The read hands over a reference that the caller
// owns, so it is released here once its text is copied. The result is nullopt when the read fails
// and also when the value is not a string.
std::optional<std::string> text(AudioObjectID object, AudioObjectPropertySelector selector) {
    const auto address = global(selector);
    CFStringRef reference = nullptr;
    UInt32 size = sizeof reference;
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &reference) != kAudioHardwareNoError) {
        return std::nullopt;
    }
    std::optional<std::string> out;
    // `string()` gives a pointer, so the characters are copied out before CFRelease lets go of the
    // object.
    if (const auto* string = CFValue(reference).string()) out = *string;
    CFRelease(reference);
    return out;
}

// Walks the current device list on every call and caches nothing, which is what makes it usable as
// a condition in `eventually`. A device that leaves between the listing and the read of its UID
// yields nullopt there, matches nothing and is passed over.
std::optional<AudioObjectID> deviceWithUID(const std::string& uid) {
    for (const auto id : devices()) {
        if (text(id, kAudioDevicePropertyDeviceUID) == uid) return id;
    }
    return std::nullopt;
}

// Returns the first process with this bundle ID. The tests give each player a bundle ID of its
// own, so that the first match is also the one they mean.
std::optional<AudioObjectID> processWithBundleID(const std::string& bundleID) {
    for (const auto id : processes()) {
        if (text(id, kAudioProcessPropertyBundleID) == bundleID) return id;
    }
    return std::nullopt;
}

// A failed read and a system without a default both give kAudioObjectUnknown, so comparing with a
// real device id fails in either case.
AudioObjectID defaultOutput() {
    return scalar<AudioObjectID>(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultOutputDevice))
        .value_or(kAudioObjectUnknown);
}

// The status says only whether the request was accepted. The new default may show later, so
// callers that need it wait until `defaultOutput()` reports it.
OSStatus setDefaultOutput(AudioObjectID device) {
    const auto address = global(kAudioHardwarePropertyDefaultOutputDevice);
    return AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof device, &device);
}

// Channels per stream in one scope.
std::optional<std::vector<UInt32>> streamChannels(AudioObjectID device, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration, scope,
                                             kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != kAudioHardwareNoError) {
        return std::nullopt;
    }
    // The size follows the number of streams: with an 8-byte head and 16 bytes per buffer on a
    // 64-bit platform, two streams take 8 + 2 * 16 = 40 bytes. The lower bound keeps a whole
    // AudioBufferList in the storage even when the device reports less, so `mNumberBuffers` can be
    // read below for a scope without streams.
    std::vector<unsigned char> storage(std::max<std::size_t>(size, sizeof(AudioBufferList)));
    auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, list) != kAudioHardwareNoError) {
        return std::nullopt;
    }
    // A scope without streams gives an empty vector, while a failed read has already returned
    // nullopt. The device listing test depends on the difference when it checks that an output
    // device has no input streams.
    std::vector<UInt32> channels;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) channels.push_back(list->mBuffers[i].mNumberChannels);
    return channels;
}

// An aggregate's sub-devices, by UID, in order.
std::optional<std::vector<std::string>> subdeviceUIDs(AudioObjectID aggregate) {
    const auto address = global(kAudioAggregateDevicePropertyFullSubDeviceList);
    CFArrayRef list = nullptr;
    UInt32 size = sizeof list;
    if (AudioObjectGetPropertyData(aggregate, &address, 0, nullptr, &size, &list) != kAudioHardwareNoError) {
        return std::nullopt;
    }
    // Stays nullopt when the value is not an array, so an aggregate with no sub-devices (an empty
    // vector) is not confused with an answer of the wrong kind.
    std::optional<std::vector<std::string>> uids;
    if (const auto* array = CFValue(list).array()) {
        uids.emplace();
        // An element that is not a string becomes "?" instead of being skipped. The count and the
        // positions stay true, and the odd element shows up in the failure message.
        for (const auto& uid : *array) uids->push_back(uid.string() ? *uid.string() : "?");
    }
    CFRelease(list);
    return uids;
}

// What playing together asks for: a public device that plays on every one
// of `members` (by UID), the first its clock.
PropertyList::Dictionary playingTogether(const std::string& uid, const std::vector<std::string>& members) {
    PropertyList::Array subdevices;
    for (const auto& member : members) {
        // `subdevices` is still empty while the first member's entry is built, so that one gets
        // drift 0 and each later one drift 1. For members {"a", "b"} the result is a with 0 and b
        // with 1. The first is the clock the others are corrected against, so it needs no
        // correction itself.
        subdevices.push_back(PropertyList(PropertyList::Dictionary{
            {"uid", PropertyList(member)}, {"drift", PropertyList(subdevices.empty() ? 0 : 1)}}));
    }
    // "stacked" 1 makes every member play the same channels, where 0 gives each member channels of
    // its own, and "private" 0 puts the device in the public list. `privateRoute` starts from this
    // description and flips both.
    return {{"uid", PropertyList(uid)},
            {"name", PropertyList("Vantrel")},
            {"master", PropertyList(members.empty() ? std::string() : members.front())},
            {"subdevices", PropertyList(std::move(subdevices))},
            {"stacked", PropertyList(1)},
            {"private", PropertyList(0)}};
}

// Creates the device from a CF copy of the description and releases that copy whatever the status.
// What the caller is left owning is the device id, which has to go to
// AudioHardwareDestroyAggregateDevice.
OSStatus createAggregate(const PropertyList::Dictionary& description, AudioObjectID* device) {
    const CFDictionaryRef reference = CFCreate(PropertyList(description));
    const OSStatus status = AudioHardwareCreateAggregateDevice(reference, device);
    CFRelease(reference);
    return status;
}

// Sends a whole description to an existing aggregate, including the entries that stay the same.
// The data of this property is the dictionary reference itself, so the address and size passed are
// those of the pointer.
OSStatus setComposition(AudioObjectID device, const PropertyList::Dictionary& description) {
    const CFDictionaryRef reference = CFCreate(PropertyList(description));
    const auto address = global(kAudioAggregateDevicePropertyComposition);
    const OSStatus status = AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof reference, &reference);
    CFRelease(reference);
    return status;
}

// Counts the calls of one listener on the main queue, and removes it at
// the end. A call already queued may still run after that: it counts into
// what the block holds, not into this.
class CountingListener {
public:
    // Registers at once and keeps the status instead of asserting, because a constructor cannot
    // use gtest's fatal assertions. Only global-scope properties can be watched this way, since
    // the address comes from `global`.
    CountingListener(AudioObjectID object, AudioObjectPropertySelector selector)
        : object_(object),
          address_(global(selector)),
          calls_(std::make_shared<int>(0)),
          block_(makeListenerBlock([calls = calls_](UInt32, const auto*) { ++*calls; })) {
        // Object, address and block are kept as members because the removal has to name the same
        // registration that was made here.
        status_ = AudioObjectAddPropertyListenerBlock(object_, &address_, DispatchQueue::main(), block_);
    }
    ~CountingListener() { remove(); }
    CountingListener(const CountingListener&) = delete;
    CountingListener& operator=(const CountingListener&) = delete;

    OSStatus status() const { return status_; }
    // The count is a plain int without a lock, so it has to be read on the thread that runs the
    // main queue's blocks.
    int calls() const { return *calls_; }
    // May be called early by a test and runs again from the destructor, where the flag turns the
    // second call into nothing.
    void remove() {
        if (removed_) return;
        removed_ = true;
        AudioObjectRemovePropertyListenerBlock(object_, &address_, DispatchQueue::main(), block_);
    }

private:
    AudioObjectID object_;
    AudioObjectPropertyAddress address_;
    // Has to stay declared before `block_`: members are initialized in declaration order, and the
    // block's capture copies this pointer.
    std::shared_ptr<int> calls_;
    AudioObjectPropertyListenerBlock block_;
    OSStatus status_ = kAudioHardwareNoError;
    bool removed_ = false;
};

class AudioContract : public ::testing::TestWithParam<AudioSystemMaker> {
protected:
    // Each test gets a system of its own from the maker it is parameterized with, so listeners,
    // players and devices of one test are not carried over by the object itself.
    void SetUp() override { system = GetParam().make(); }
    void TearDown() override {
        // The test bed is shared by the tests of one run: the default goes
        // back to where it started.
        if (const auto speakers = deviceWithUID("testbed_speakers"); speakers && defaultOutput() != *speakers) {
            setDefaultOutput(*speakers);
            system->eventually([&] { return defaultOutput() == *speakers; });
        }
        // Comes last because restoring the default above still needs a live system to set it and
        // to wait on.
        system.reset();
    }

    std::unique_ptr<AudioSystemUnderTest> system;
};

// Looks at the two devices that are there from the start, before anything is plugged, and then at
// what an id naming nothing answers.
TEST_P(AudioContract, ListsTheOutputDevicesWithTheirProperties) {
    struct Expected {
        const char* uid;
        const char* name;
    };
    for (const auto& expected : {Expected{"testbed_speakers", "Test Speakers"},
                                 Expected{"testbed_headphones", "Test Headphones"}}) {
        SCOPED_TRACE(expected.uid);
        const auto device = deviceWithUID(expected.uid);
        ASSERT_TRUE(device);
        EXPECT_EQ(text(*device, kAudioObjectPropertyName), expected.name);
        EXPECT_EQ(scalar<UInt32>(*device, global(kAudioDevicePropertyTransportType)),
                  kAudioDeviceTransportTypeVirtual);
        EXPECT_EQ(scalar<UInt32>(*device, global(kAudioDevicePropertyDeviceIsAlive)), 1u);
        EXPECT_EQ(scalar<Float64>(*device, global(kAudioDevicePropertyNominalSampleRate)), 48000.0);
        // The braces make a list with the single element 2, that is one stream of two channels,
        // and not two elements of zero.
        EXPECT_EQ(streamChannels(*device, kAudioObjectPropertyScopeOutput), std::vector<UInt32>{2});
        // An empty vector here means that the read succeeded and found no input streams. A failed
        // read would be nullopt and would not match.
        EXPECT_EQ(streamChannels(*device, kAudioObjectPropertyScopeInput), std::vector<UInt32>{});
        EXPECT_EQ(scalar<UInt32>(*device, {kAudioDevicePropertyDeviceCanBeDefaultDevice,
                                           kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMain}),
                  1u);
        const auto streams = listOf(*device, kAudioDevicePropertyStreams);
        EXPECT_EQ(streams.size(), 1u);
    }
    const auto ids = devices();
    // A set drops duplicates, so equal sizes prove that the ids are distinct: {40, 41, 41} would
    // give 2 against 3.
    EXPECT_EQ(std::set<AudioObjectID>(ids.begin(), ids.end()).size(), ids.size()) << "an id listed twice";
    // An id that names nothing.
    const AudioObjectID unknown = *std::max_element(ids.begin(), ids.end()) + 1000;
    UInt32 size = 0;
    const auto uid = global(kAudioDevicePropertyDeviceUID);
    // The object is expected to be refused as such, rather than answered with an empty size or an
    // error about the property. The engine can tell by this status that a device has gone.
    EXPECT_EQ(AudioObjectGetPropertyDataSize(unknown, &uid, 0, nullptr, &size), kAudioHardwareBadObjectError);
    EXPECT_FALSE(AudioObjectHasProperty(unknown, &uid));
}

TEST_P(AudioContract, PluggedDevicesComeAndGoWithTheirTransportAndAreAnnounced) {
    struct Case {
        const char* uid;
        const char* name;
        UInt32 transport;
    };
    const Case cases[] = {
        {"contract_bluetooth", "Contract Headset", kAudioDeviceTransportTypeBluetooth},
        {"contract_usb", "Contract DAC", kAudioDeviceTransportTypeUSB},
        {"contract_hdmi", "Contract Monitor", kAudioDeviceTransportTypeHDMI},
        {"contract_virtual", "Contract Virtual", kAudioDeviceTransportTypeVirtual},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        // Made anew for each case and before the device is plugged, so the count starts at zero
        // and the arrival cannot slip past it.
        CountingListener list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        ASSERT_EQ(list.status(), kAudioHardwareNoError);
        auto plugged = system->plugDevice(c.uid, c.name, c.transport);
        // Both conditions sit in one wait because the list and its announcement need not change at
        // the same moment. Checking the count after waiting for the list alone could be too early.
        ASSERT_TRUE(system->eventually([&] { return deviceWithUID(c.uid) && list.calls() > 0; }))
            << "the device did not arrive, or its arrival was not announced";
        const auto device = *deviceWithUID(c.uid);
        EXPECT_EQ(text(device, kAudioObjectPropertyName), c.name);
        EXPECT_EQ(scalar<UInt32>(device, global(kAudioDevicePropertyTransportType)), c.transport);

        // One arrival may be announced more than once, so the leaving is measured from here. If
        // the arrival took the count to 2, only a third call can stand for the departure.
        const int callsBefore = list.calls();
        // The device stays plugged for as long as this handle lives, so dropping it is what
        // unplugs the device.
        plugged.reset();
        ASSERT_TRUE(system->eventually([&] { return !deviceWithUID(c.uid) && list.calls() > callsBefore; }))
            << "the device did not leave, or its leaving was not announced";
        // Reads of a device that left fail; they never answer for another.
        const auto uid = global(kAudioDevicePropertyDeviceUID);
        UInt32 size = 0;
        EXPECT_EQ(AudioObjectGetPropertyDataSize(device, &uid, 0, nullptr, &size), kAudioHardwareBadObjectError);
    }
}

TEST_P(AudioContract, RemovedListenersHearNothingMore) {
    CountingListener list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    // Watches the same property as the removed listener. Its first call proves that the change was
    // really announced, without which a count of zero in the other could mean only that nothing
    // had arrived yet.
    CountingListener control(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    list.remove();
    auto plugged = system->plugDevice("contract_unheard", "Contract Unheard", kAudioDeviceTransportTypeVirtual);
    ASSERT_TRUE(system->eventually([&] { return control.calls() > 0; }));
    EXPECT_EQ(list.calls(), 0);
}

TEST_P(AudioContract, DefaultOutputIsReadAndSetAndAnnounced) {
    const auto speakers = deviceWithUID("testbed_speakers");
    const auto headphones = deviceWithUID("testbed_headphones");
    ASSERT_TRUE(speakers && headphones);
    // Holds only if the speakers are the default when a test starts, which TearDown takes care of
    // for the tests before this one.
    EXPECT_EQ(defaultOutput(), *speakers);
    EXPECT_EQ(scalar<AudioObjectID>(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultSystemOutputDevice)),
              *speakers);
    Boolean settable = 0;
    const auto address = global(kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(AudioObjectIsPropertySettable(kAudioObjectSystemObject, &address, &settable), kAudioHardwareNoError);
    EXPECT_TRUE(settable);

    // Registered before the change, so that the announcement cannot come before anybody listens.
    CountingListener announced(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(setDefaultOutput(*headphones), kAudioHardwareNoError);
    EXPECT_TRUE(system->eventually([&] { return defaultOutput() == *headphones && announced.calls() > 0; }))
        << "default " << defaultOutput() << ", announced " << announced.calls() << " times";

    // What is not an output device cannot be the default.
    const auto ids = devices();
    const AudioObjectID unknown = *std::max_element(ids.begin(), ids.end()) + 1000;
    // Two different wrong targets: an id that names nothing, and the system object, which does
    // exist but is not a device. The default is read once more afterwards because a refused
    // request must not have changed it.
    EXPECT_NE(setDefaultOutput(unknown), kAudioHardwareNoError);
    EXPECT_NE(setDefaultOutput(kAudioObjectSystemObject), kAudioHardwareNoError);
    EXPECT_EQ(defaultOutput(), *headphones);
}

TEST_P(AudioContract, ADevicesVolumeAndMuteAreReadSetAndAnnounced) {
    const auto headphones = deviceWithUID("testbed_headphones");
    ASSERT_TRUE(headphones);
    const AudioObjectPropertyAddress volume{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput,
                                            kAudioObjectPropertyElementMain};
    const AudioObjectPropertyAddress mute{kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput,
                                          kAudioObjectPropertyElementMain};
    // Full volume and not muted is the starting state, and an exact comparison is fine here
    // because 1.0 has an exact float value. It also shows when an earlier test left the headphones
    // changed.
    EXPECT_EQ(scalar<Float32>(*headphones, volume), 1.0F);
    EXPECT_EQ(scalar<UInt32>(*headphones, mute), 0u);
    for (const auto& address : {volume, mute}) {
        Boolean settable = 0;
        EXPECT_EQ(AudioObjectIsPropertySettable(*headphones, &address, &settable), kAudioHardwareNoError);
        EXPECT_TRUE(settable);
    }
    int volumeCalls = 0;
    int muteCalls = 0;
    // Volume and mute are addressed in the output scope, which CountingListener cannot express, so
    // these two listeners are registered by hand.
    const auto countVolume = makeListenerBlock([&](UInt32, const auto*) { ++volumeCalls; });
    const auto countMute = makeListenerBlock([&](UInt32, const auto*) { ++muteCalls; });
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(*headphones, &volume, DispatchQueue::main(), countVolume), 0);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(*headphones, &mute, DispatchQueue::main(), countMute), 0);

    // The test bed is shared: whatever happens, the headphones end as they began.
    const auto restore = [&] {
        const Float32 full = 1.0F;
        const UInt32 unmuted = 0;
        AudioObjectSetPropertyData(*headphones, &volume, 0, nullptr, sizeof full, &full);
        AudioObjectSetPropertyData(*headphones, &mute, 0, nullptr, sizeof unmuted, &unmuted);
        // Waits until both values read back, so that the next test does not find the headphones
        // halfway to their old state.
        system->eventually([&] {
            return scalar<Float32>(*headphones, volume) == 1.0F && scalar<UInt32>(*headphones, mute) == 0u;
        });
    };
    const Float32 half = 0.5F;
    ASSERT_EQ(AudioObjectSetPropertyData(*headphones, &volume, 0, nullptr, sizeof half, &half), kAudioHardwareNoError);
    EXPECT_TRUE(system->eventually([&] {
        const auto now = scalar<Float32>(*headphones, volume);
        // The tolerance leaves room for rounding when a level is converted on its way to the
        // device and back. `now` is tested first because a failed read has no value to compare.
        return now && std::abs(*now - 0.5F) < 1e-3F && volumeCalls > 0;
    })) << "volume " << scalar<Float32>(*headphones, volume).value_or(-1) << ", announced " << volumeCalls;
    const UInt32 muted = 1;
    ASSERT_EQ(AudioObjectSetPropertyData(*headphones, &mute, 0, nullptr, sizeof muted, &muted), kAudioHardwareNoError);
    EXPECT_TRUE(system->eventually([&] { return scalar<UInt32>(*headphones, mute) == 1u && muteCalls > 0; }))
        << "announced " << muteCalls;
    // The other device is untouched.
    EXPECT_EQ(scalar<Float32>(*deviceWithUID("testbed_speakers"), volume), 1.0F);
    restore();
    AudioObjectRemovePropertyListenerBlock(*headphones, &volume, DispatchQueue::main(), countVolume);
    AudioObjectRemovePropertyListenerBlock(*headphones, &mute, DispatchQueue::main(), countMute);
}

TEST_P(AudioContract, PlayersAreProcessesWithTheirApplicationAndPID) {
    // Created before the players start, so that their arrival in the process list is counted.
    CountingListener list(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    auto first = system->startPlayer("org.vantrel.ContractPlayerOne");
    auto second = system->startPlayer("org.vantrel.ContractPlayerTwo");
    struct Case {
        const char* bundleID;
        const AudioSystemUnderTest::Player* player;
    };
    const Case cases[] = {{"org.vantrel.ContractPlayerOne", first.get()},
                          {"org.vantrel.ContractPlayerTwo", second.get()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundleID);
        // Being listed is not enough: the process also has to report that its output is running.
        // With both in one condition, a process that appears before its stream plays is simply
        // asked again.
        ASSERT_TRUE(system->eventually([&] {
            const auto process = processWithBundleID(c.bundleID);
            return process && scalar<UInt32>(*process, global(kAudioProcessPropertyIsRunningOutput)) == 1u;
        })) << "the player is not listed as playing";
        const auto process = *processWithBundleID(c.bundleID);
        // The property is read as an unsigned number while `pid()` is signed, so the cast lets the
        // two be compared as the same type.
        EXPECT_EQ(scalar<UInt32>(process, global(kAudioProcessPropertyPID)), static_cast<UInt32>(c.player->pid()));
    }
    // Two players have come, but only one call is required, because both arrivals may be covered
    // by a single announcement.
    EXPECT_GT(list.calls(), 0);
    EXPECT_NE(processWithBundleID(cases[0].bundleID), processWithBundleID(cases[1].bundleID));

    // The id is taken while the process is still there. It can no longer be looked up by bundle ID
    // later, and the last check needs it to show that the old id answers nothing.
    const auto leaving = *processWithBundleID("org.vantrel.ContractPlayerOne");
    const int callsBefore = list.calls();
    first.reset();
    ASSERT_TRUE(system->eventually([&] {
        return !processWithBundleID("org.vantrel.ContractPlayerOne") && list.calls() > callsBefore;
    })) << "the stopped player is still listed, or its leaving was not announced";
    // The other player has to survive: the wait above would also succeed if the whole process list
    // had emptied.
    EXPECT_TRUE(processWithBundleID("org.vantrel.ContractPlayerTwo"));
    const auto pid = global(kAudioProcessPropertyPID);
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(leaving, &pid, 0, nullptr, &size), kAudioHardwareBadObjectError);
}

// An app that closes its stream and later opens another stays one process
// in between, not playing, and each change is announced on the process.
TEST_P(AudioContract, APlayerBetweenTwoSoundsStaysItsProcessAndSaysWhetherItPlays) {
    constexpr auto kPlayer = "org.vantrel.ContractPlayerBetweenSounds";
    auto player = system->startPlayer(kPlayer);
    const auto isRunning = [](AudioObjectID process) {
        return scalar<UInt32>(process, global(kAudioProcessPropertyIsRunningOutput));
    };
    ASSERT_TRUE(system->eventually([&] {
        const auto process = processWithBundleID(kPlayer);
        return process && isRunning(*process) == 1u;
    }));
    const auto process = *processWithBundleID(kPlayer);
    // Added once the player is known to be playing, so the counts below are about the two toggles
    // and not about its start.
    CountingListener running(process, kAudioProcessPropertyIsRunningOutput);
    CountingListener list(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);

    player->toggleStream();
    // The count is compared for equality: one call after the stream closes and two in all after it
    // opens again. A mere "greater than zero" would let a change that is announced repeatedly
    // pass.
    EXPECT_TRUE(system->eventually([&] { return isRunning(process) == 0u && running.calls() == 1; }))
        << "calls: " << running.calls();
    // Compares the id itself, so a process that vanished and was listed again under a new id fails
    // as well.
    EXPECT_EQ(processWithBundleID(kPlayer), process) << "the process went with its stream";

    player->toggleStream();
    EXPECT_TRUE(system->eventually([&] { return isRunning(process) == 1u && running.calls() == 2; }))
        << "calls: " << running.calls();
    EXPECT_EQ(processWithBundleID(kPlayer), process);
    EXPECT_EQ(list.calls(), 0) << "the process list did not change";
}

// The buffers one IO cycle hands the block, as the block saw them.
struct CycleShape {
    std::vector<UInt32> inputs;   // channels per input buffer
    std::vector<UInt32> outputs;  // channels per output buffer
    bool framesAgree = true;      // every buffer of the cycle holds as many frames
};

// Counts the cycles of an IO block and keeps the shape of the last one.
// The block runs on another thread; what it keeps is read once it has run.
class CycleRecorder {
public:
    // The block keeps a bare pointer to the recorder, so the recorder has to outlive the last run
    // of the block. The shape is built in locals first, and only the finished one is stored for
    // the test's thread.
    AudioDeviceIOBlock block() {
        return [this](const AudioTimeStamp*, const AudioBufferList* inputs, const AudioTimeStamp*,
                      AudioBufferList* outputs, const AudioTimeStamp*) {
            // Only notes the late run. A gtest failure is better reported from the test's own
            // thread, which asks `ranAfterStop()` afterwards.
            if (stopped_.load()) ranAfterStop_.store(true);
            CycleShape shape;
            std::optional<UInt32> frames;
            const auto note = [&](const AudioBuffer& buffer) {
                // Samples are 4-byte floats interleaved by channel, so 4096 bytes of 2 channels
                // hold 4096 / 4 / 2 = 512 frames. A buffer without channels counts as 0 frames
                // instead of dividing by zero.
                const UInt32 count = buffer.mNumberChannels ? buffer.mDataByteSize / 4 / buffer.mNumberChannels : 0;
                // Each buffer is compared with the one noted before it, with the inputs going
                // first and the outputs after them. For 512, 512, 256 the third differs from the
                // second, and the flag stays false for the rest of the cycle.
                if (frames && *frames != count) shape.framesAgree = false;
                frames = count;
            };
            for (UInt32 i = 0; inputs && i < inputs->mNumberBuffers; ++i) {
                shape.inputs.push_back(inputs->mBuffers[i].mNumberChannels);
                note(inputs->mBuffers[i]);
            }
            for (UInt32 i = 0; outputs && i < outputs->mNumberBuffers; ++i) {
                shape.outputs.push_back(outputs->mBuffers[i].mNumberChannels);
                note(outputs->mBuffers[i]);
            }
            {
                // Only the copy happens under the lock, which keeps the time the IO thread can be
                // held up by a reader short.
                std::lock_guard lock(mutex_);
                shape_ = shape;
            }
            // Counted after the shape is stored, so whoever sees `cycles()` reach 1 or more is
            // sure to find a recorded shape.
            cycles_.fetch_add(1);
        };
    }
    int cycles() const { return cycles_.load(); }
    CycleShape shape() const {
        std::lock_guard lock(mutex_);
        return shape_;
    }
    // To be called once AudioDeviceStop has returned. Called any earlier, it would report a last
    // regular cycle as one that ran too late.
    void stopped() { stopped_.store(true); }
    bool ranAfterStop() const { return ranAfterStop_.load(); }

private:
    std::atomic<int> cycles_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> ranAfterStop_{false};
    mutable std::mutex mutex_;
    CycleShape shape_;
};

// What a route builds: a tap muting an app, a private aggregate of two
// devices with the tap, an IO block on it; and what it leaves once it is
// taken down in the order the engine does: nothing.
TEST_P(AudioContract, ARoutesTapAggregateAndIOWorkAndLeaveNothingBehind) {
    constexpr auto kPlayer = "org.vantrel.ContractRoutedPlayer";
    auto player = system->startPlayer(kPlayer);
    ASSERT_TRUE(system->eventually([&] { return processWithBundleID(kPlayer).has_value(); }));
    const auto process = *processWithBundleID(kPlayer);
    const auto speakers = deviceWithUID("testbed_speakers");
    const auto headphones = deviceWithUID("testbed_headphones");
    ASSERT_TRUE(speakers && headphones);
    // Taken before the route exists, to be compared in full later: the private aggregate must add
    // no entry and must not disturb the order.
    const auto devicesBefore = devices();

    auto tap = CATapDescription::stereoMixdownOfProcesses({process});
    tap.muteBehavior = CATapDescription::MuteBehavior::mutedWhenTapped;
    tap.name = "Vantrel";
    AudioObjectID tapID = kAudioObjectUnknown;
    ASSERT_EQ(AudioHardwareCreateProcessTap(tap, &tapID), kAudioHardwareNoError);
    // This UID is what ties the tap to the aggregate: the "taps" entry of the description below
    // names the tap by `tap.uuid`, not by its object id.
    EXPECT_EQ(text(tapID, kAudioTapPropertyUID), tap.uuid);
    const auto format = scalar<AudioStreamBasicDescription>(tapID, global(kAudioTapPropertyFormat));
    ASSERT_TRUE(format);
    EXPECT_EQ(format->mFormatID, kAudioFormatLinearPCM);
    // The format is checked piece by piece because the render code takes it for granted: 32-bit
    // floats, two channels, 4 bytes to a sample.
    EXPECT_TRUE(format->mFormatFlags & kAudioFormatFlagIsFloat);
    EXPECT_EQ(format->mBitsPerChannel, 32u);
    EXPECT_EQ(format->mChannelsPerFrame, 2u);
    EXPECT_GT(format->mSampleRate, 0.0);

    // The headphones come first and are the clock, so they have drift 0, while the speakers and
    // the tap run on clocks of their own and get drift 1. The order of the sub-devices also fixes
    // the order of the output buffers that the block sees.
    PropertyList::Dictionary description{
        {"uid", PropertyList("app.qoval.vantrel.route.contract")},
        {"name", PropertyList("Vantrel Route")},
        {"master", PropertyList("testbed_headphones")},
        {"subdevices", PropertyList(PropertyList::Array{
                           PropertyList(PropertyList::Dictionary{{"uid", PropertyList("testbed_headphones")},
                                                                 {"drift", PropertyList(0)}}),
                           PropertyList(PropertyList::Dictionary{{"uid", PropertyList("testbed_speakers")},
                                                                 {"drift", PropertyList(1)}})})},
        {"stacked", PropertyList(0)},
        {"private", PropertyList(1)},
        {"tapautostart", PropertyList(1)},
        {"taps", PropertyList(PropertyList::Array{PropertyList(
                     PropertyList::Dictionary{{"uid", PropertyList(tap.uuid)}, {"drift", PropertyList(1)}})})},
    };
    AudioObjectID route = kAudioObjectUnknown;
    ASSERT_EQ(createAggregate(description, &route), kAudioHardwareNoError);

    // The engine reads the route device as it reads one on the Mac.
    EXPECT_EQ(subdeviceUIDs(route), (std::vector<std::string>{"testbed_headphones", "testbed_speakers"}));
    // Compared as a set, since the order of the active devices is not part of what is promised
    // here. The full list checked above is compared in order.
    const auto active = listOf(route, kAudioAggregateDevicePropertyActiveSubDeviceList);
    EXPECT_EQ(std::set<AudioObjectID>(active.begin(), active.end()), (std::set<AudioObjectID>{*speakers, *headphones}));
    EXPECT_EQ(listOf(route, kAudioAggregateDevicePropertyTapList), std::vector<AudioObjectID>{tapID});
    // Not stacked, so each sub-device keeps its own stereo stream. A route can therefore write to
    // each device separately.
    EXPECT_EQ(streamChannels(route, kAudioObjectPropertyScopeOutput), (std::vector<UInt32>{2, 2}));
    EXPECT_EQ(text(route, kAudioDevicePropertyDeviceUID), "app.qoval.vantrel.route.contract");
    EXPECT_EQ(scalar<Float64>(route, global(kAudioDevicePropertyNominalSampleRate)), 48000.0);
    EXPECT_EQ(devices(), devicesBefore) << "a private aggregate is listed";

    CycleRecorder recorder;
    const auto queue = DispatchQueue::makeSerial("app.qoval.vantrel.route", DispatchQueue::QoS::userInteractive);
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, route, queue, recorder.block()), kAudioHardwareNoError);
    ASSERT_EQ(AudioDeviceStart(route, proc), kAudioHardwareNoError);
    // Waits for several cycles, so that the shape read next comes from a device that keeps running
    // and not just from its first call.
    EXPECT_TRUE(system->eventually([&] { return recorder.cycles() >= 3; })) << recorder.cycles() << " cycles";
    const auto shape = recorder.shape();
    // Fatal, because `back()` on an empty vector in the next line would be undefined.
    ASSERT_FALSE(shape.inputs.empty());
    EXPECT_EQ(shape.inputs.back(), 2u) << "the tap's stream is the last input buffer";
    EXPECT_EQ(shape.outputs, (std::vector<UInt32>{2, 2})) << "one output buffer per sub-device, in order";
    EXPECT_TRUE(shape.framesAgree);

    // The teardown goes from the outside in: stop the IO, destroy its proc, then the aggregate,
    // and the tap last, because the aggregate's description refers to the tap.
    ASSERT_EQ(AudioDeviceStop(route, proc), kAudioHardwareNoError);
    recorder.stopped();
    // Gives a stray cycle the time to show itself. Without this pause the check below would come
    // too soon to catch a block that runs late.
    system->letPlay();
    EXPECT_FALSE(recorder.ranAfterStop()) << "the block ran after its device stopped";
    EXPECT_EQ(AudioDeviceDestroyIOProcID(route, proc), kAudioHardwareNoError);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(route), kAudioHardwareNoError);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(tapID), kAudioHardwareNoError);

    const auto uid = global(kAudioDevicePropertyDeviceUID);
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(route, &uid, 0, nullptr, &size), kAudioHardwareBadObjectError);
    const auto tapUID = global(kAudioTapPropertyUID);
    EXPECT_EQ(AudioObjectGetPropertyDataSize(tapID, &tapUID, 0, nullptr, &size), kAudioHardwareBadObjectError);
    // The old proc id is passed together with the destroyed device. The answer has to be about the
    // missing device, as with the property reads above.
    EXPECT_EQ(AudioDeviceStart(route, proc), kAudioHardwareBadObjectError);
    // Waited for rather than read once, because the graph may need a moment to drop the nodes
    // after the destroy calls have returned.
    EXPECT_TRUE(system->eventually([&] { return system->leftovers().empty(); }))
        << testing::PrintToString(system->leftovers());
    EXPECT_EQ(processWithBundleID(kPlayer), process) << "the app is what it was";
}

// What playing together builds: a public device that plays on several at
// once, an output like any other that can be the default; its sub-devices
// change in place, announced; removed, it is gone and leaves nothing.
TEST_P(AudioContract, APublicStackedAggregateIsAnOutputThatChangesInPlaceAndGoes) {
    auto extra = system->plugDevice("contract_together", "Contract Together", kAudioDeviceTransportTypeUSB);
    ASSERT_TRUE(system->eventually([] { return deviceWithUID("contract_together").has_value(); }));
    const auto speakers = *deviceWithUID("testbed_speakers");
    const auto headphones = *deviceWithUID("testbed_headphones");
    const std::string uid = "app.qoval.vantrel.multi.contract";

    AudioObjectID together = kAudioObjectUnknown;
    ASSERT_EQ(createAggregate(playingTogether(uid, {"testbed_headphones", "testbed_speakers"}), &together),
              kAudioHardwareNoError);
    // Read without waiting: once the creation has returned, the device is expected to be in the
    // list already, under the id that was handed out.
    EXPECT_EQ(deviceWithUID(uid), together) << "not listed among the devices";
    EXPECT_EQ(text(together, kAudioObjectPropertyName), "Vantrel");
    EXPECT_EQ(scalar<UInt32>(together, global(kAudioDevicePropertyTransportType)), kAudioDeviceTransportTypeAggregate);
    EXPECT_EQ(scalar<UInt32>(together, {kAudioDevicePropertyDeviceCanBeDefaultDevice, kAudioObjectPropertyScopeOutput,
                                        kAudioObjectPropertyElementMain}),
              1u);
    EXPECT_EQ(subdeviceUIDs(together), (std::vector<std::string>{"testbed_headphones", "testbed_speakers"}));
    const auto active = listOf(together, kAudioAggregateDevicePropertyActiveSubDeviceList);
    EXPECT_EQ(std::set<AudioObjectID>(active.begin(), active.end()), (std::set<AudioObjectID>{speakers, headphones}));
    // Only the UID matches here, the members differ, so it is the UID that has to be unique.
    AudioObjectID twin = kAudioObjectUnknown;
    EXPECT_NE(createAggregate(playingTogether(uid, {"testbed_speakers"}), &twin), kAudioHardwareNoError)
        << "a second device with the same UID";

    ASSERT_EQ(setDefaultOutput(together), kAudioHardwareNoError);
    EXPECT_TRUE(system->eventually([&] { return defaultOutput() == together; }));

    // A new composition keeps the device and is announced.
    CountingListener announced(together, kAudioAggregateDevicePropertyFullSubDeviceList);
    ASSERT_EQ(announced.status(), kAudioHardwareNoError);
    const std::vector<std::string> three{"testbed_headphones", "testbed_speakers", "contract_together"};
    // The same UID goes along with the new member list. It says which device is meant and cannot
    // be changed this way, as the refused attempt further down shows.
    ASSERT_EQ(setComposition(together, playingTogether(uid, three)), kAudioHardwareNoError);
    EXPECT_TRUE(system->eventually([&] { return subdeviceUIDs(together) == three && announced.calls() > 0; }))
        << testing::PrintToString(subdeviceUIDs(together)) << ", announced " << announced.calls() << " times";
    // The id and the default are read again because a device that was torn down and rebuilt would
    // lose both, even with the right sub-devices.
    EXPECT_EQ(deviceWithUID(uid), together);
    EXPECT_EQ(defaultOutput(), together);
    EXPECT_NE(setComposition(together, playingTogether("app.qoval.vantrel.multi.other", three)), kAudioHardwareNoError)
        << "a composition that changes the UID";
    // A sub-device that leaves stays in the list, not among the active ones.
    extra.reset();
    // The active list is expected to fall back from three devices to the two that are still
    // plugged. The full list keeps all three names, so the aggregate still knows whom it is
    // waiting for.
    EXPECT_TRUE(system->eventually([&] {
        const auto now = listOf(together, kAudioAggregateDevicePropertyActiveSubDeviceList);
        return std::set<AudioObjectID>(now.begin(), now.end()) == std::set<AudioObjectID>{speakers, headphones};
    }));
    EXPECT_EQ(subdeviceUIDs(together), three);

    // The default is moved away first, so that the aggregate is not the default output at the
    // moment it is destroyed.
    ASSERT_EQ(setDefaultOutput(speakers), kAudioHardwareNoError);
    ASSERT_TRUE(system->eventually([&] { return defaultOutput() == speakers; }));
    ASSERT_EQ(AudioHardwareDestroyAggregateDevice(together), kAudioHardwareNoError);
    EXPECT_TRUE(system->eventually([&] { return !deviceWithUID(uid); }));
    const auto uidAddress = global(kAudioDevicePropertyDeviceUID);
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(together, &uidAddress, 0, nullptr, &size), kAudioHardwareBadObjectError);
    // Destroying twice has to be an ordinary error, so that a caller which tidies up after the
    // device has gone gets a status it can handle.
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(together), kAudioHardwareBadObjectError);
    EXPECT_TRUE(system->eventually([&] { return system->leftovers().empty(); }))
        << testing::PrintToString(system->leftovers());
}

// PipeWire stopping under the program (a crash, a session's end) takes
// every device and application with it, announced, in one clear line; it
// kills the test bed's daemon, so it runs on a test bed of its own.
TEST(PipeWireLoss, TheDaemonGoingTakesEveryDeviceAndApplicationAndSaysSo) {
    // The test bed's script passes the daemon's process id through the environment. Outside the
    // script the variable is missing, and the test stops with a hint before it touches anything.
    const char* daemon = std::getenv("VANTREL_TESTBED_PIPEWIRE_PID");
    ASSERT_NE(daemon, nullptr) << "run this test through tests/pipewire/testbed.sh run";
    // Starts before the system connects, so the capture covers everything logged during the life
    // of the connection.
    SystemLog::Capture log;
    auto system = pipeWireTestBed().make();
    auto player = system->startPlayer("org.vantrel.ContractPlayerAtTheEnd");
    ASSERT_TRUE(system->eventually([] { return processWithBundleID("org.vantrel.ContractPlayerAtTheEnd").has_value(); }));
    const auto speakers = deviceWithUID("testbed_speakers");
    ASSERT_TRUE(speakers);
    CountingListener list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    // Listens on the device itself: its end has to be announced there too, even though the object
    // is about to disappear along with the daemon.
    CountingListener gone(*speakers, kAudioDevicePropertyDeviceIsAlive);

    // SIGKILL cannot be caught, so the daemon has no chance to close its connections in order.
    // That makes it the same as a crash for the program.
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(daemon)), SIGKILL), 0);
    EXPECT_TRUE(system->eventually([&] {
        return devices().empty() && processes().empty() && list.calls() > 0 && gone.calls() > 0;
    })) << "devices " << devices().size() << ", processes " << processes().size();
    EXPECT_EQ(defaultOutput(), kAudioObjectUnknown);
    // `speakers` is an id from before the loss. Setting it has to come back with an error rather
    // than wait for a daemon that no longer exists.
    EXPECT_NE(setDefaultOutput(*speakers), kAudioHardwareNoError);
    const auto lines = log.lines();
    // Many devices and applications vanish at once, yet the cause is to be logged exactly once.
    // Counting by the start of the line leaves the reason after the colon open.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("[audio-system] The connection to PipeWire ended: ");
                            }),
              1)
        << testing::PrintToString(lines);
}

// What PipeWire does with a route beyond what the contract says: where the
// apps' streams go, what the session manager remembers, and what is heard
// where. On the test bed only.
using testbed::expectHeard;
using testbed::Heard;

class PipeWireRouting : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a
        // null `system`.
        ASSERT_NE(std::getenv("PIPEWIRE_RUNTIME_DIR"), nullptr) << "run this test through tests/pipewire/testbed.sh run";
        system = pipeWireTestBed().make();
    }
    void TearDown() override { system.reset(); }

    // The process of a player, once PipeWire lists it.
    AudioObjectID processOf(const std::string& bundleID) {
        // EXPECT instead of ASSERT, because the fatal form needs a function that returns void.
        // When the wait fails, the caller gets kAudioObjectUnknown and its own checks fail next.
        EXPECT_TRUE(system->eventually([&] { return processWithBundleID(bundleID).has_value(); })) << bundleID;
        return processWithBundleID(bundleID).value_or(kAudioObjectUnknown);
    }
    // Whether the player's streams come to play on exactly `sinks`.
    bool playsOn(const std::string& bundleID, std::vector<std::string> sinks) {
        // Sorting lets a caller name the sinks in any order. The graph is dumped afresh on each
        // try, and the lists have to be equal, so a stream on one sink too many fails as well.
        std::sort(sinks.begin(), sinks.end());
        return system->eventually([&] { return testbed::sinksOf(testbed::dump(), bundleID) == sinks; });
    }
    std::string where(const std::string& bundleID) {
        return testing::PrintToString(testbed::sinksOf(testbed::dump(), bundleID));
    }
    // Sets `key` of every stream of the player in the "default" metadata, as
    // a user's mixer does (of `type`, when given); whether it could.
    static bool sendStreams(const std::string& bundleID, const std::string& key, const std::string& value,
                            const std::string& type = "") {
        // Turns true only when at least one stream was found, so a player without a stream counts
        // as a failure and not as nothing to do.
        bool sent = false;
        for (const auto& object : testbed::dump()) {
            if (object.value("type", "") != "PipeWire:Interface:Node") continue;
            const auto props = object["info"].value("props", nlohmann::json::object());
            if (props.value("application.id", "") != bundleID) continue;
            // For a stream with id 57 this runs `pw-metadata -n default 57 target.object
            // testbed_headphones`. The command line tool writes from a process of its own, so to
            // the system under test it looks like somebody else's change.
            const std::string command = "pw-metadata -n default " + std::to_string(object.value("id", -1)) + " " +
                                        key + " " + value + " " + type + " >/dev/null";
            // Stops at the first command that fails. Streams before it keep the value they were
            // given, so false does not mean that nothing was changed.
            if (std::system(command.c_str()) != 0) return false;
            sent = true;
        }
        return sent;
    }
    // The id of the node named `name`, as text.
    static std::string nodeID(const std::string& name) {
        for (const auto& object : testbed::dump()) {
            if (object.value("type", "") == "PipeWire:Interface:Node" &&
                object["info"]["props"].value("node.name", "") == name) {
                return std::to_string(object.value("id", -1));
            }
        }
        return "-1";
    }

    std::unique_ptr<AudioSystemUnderTest> system;
};

// A tap of processes, taken down when it goes.
class ProcessTap {
public:
    // Creates the tap at once and records the outcome instead of asserting, so that the tests for
    // a refused tap can use this class too.
    explicit ProcessTap(std::vector<AudioObjectID> processes)
        : description_(CATapDescription::stereoMixdownOfProcesses(std::move(processes))) {
        description_.muteBehavior = CATapDescription::MuteBehavior::mutedWhenTapped;
        description_.name = "Vantrel";
        status_ = AudioHardwareCreateProcessTap(description_, &id_);
        // Fetched right after the call it belongs to, since a later call replaces the words that
        // the audio system keeps.
        reason_ = AudioHardwareFailureReason(status_);
    }
    ~ProcessTap() { destroy(); }
    ProcessTap(const ProcessTap&) = delete;
    ProcessTap& operator=(const ProcessTap&) = delete;

    OSStatus status() const { return status_; }
    // What the audio system said of a failure, and of the last tapOnly's.
    const std::string& reason() const { return reason_; }
    AudioObjectID id() const { return id_; }
    const std::string& uuid() const { return description_.uuid; }
    // The sink its processes' streams are moved into.
    std::string sink() const {
        // The sink is found by the tap's uuid in its properties, because its name is chosen by the
        // audio system. With no match the result is a text that no real sink bears, so a following
        // `playsOn` fails instead of passing by accident.
        for (const auto& object : testbed::dump()) {
            const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
            if (props.value("vantrel.tap", "") == description_.uuid) return props.value("node.name", "");
        }
        return "(no sink)";
    }
    // Swaps the processes of the living tap, which keeps its id and uuid. An aggregate that reads
    // the tap therefore does not have to be rebuilt. The local description takes the new list even
    // when the call is refused, but only its uuid is read from then on.
    OSStatus tapOnly(std::vector<AudioObjectID> processes) {
        description_.processes = std::move(processes);
        // The property's data is a pointer to the description, so what is passed is the address
        // and size of that pointer.
        const CATapDescription* reference = &description_;
        const auto address = global(kAudioTapPropertyDescription);
        const OSStatus status = AudioObjectSetPropertyData(id_, &address, 0, nullptr, sizeof reference, &reference);
        reason_ = AudioHardwareFailureReason(status);
        return status;
    }
    void destroy() {
        // The exchange clears the id before the destructor can use it a second time. A tap that
        // was never created still has kAudioObjectUnknown and is skipped.
        if (id_ != kAudioObjectUnknown) AudioHardwareDestroyProcessTap(std::exchange(id_, kAudioObjectUnknown));
    }

private:
    CATapDescription description_;
    AudioObjectID id_ = kAudioObjectUnknown;
    OSStatus status_ = kAudioHardwareNoError;
    std::string reason_;
};

TEST_F(PipeWireRouting, TappedStreamsMoveIntoTheTapFollowItAndGoBackWhereTheyWere) {
    constexpr auto kOne = "org.vantrel.RoutingOne";
    constexpr auto kTwo = "org.vantrel.RoutingTwo";
    auto one = system->startPlayer(kOne);
    auto two = system->startPlayer(kTwo);
    const auto first = processOf(kOne);
    const auto second = processOf(kTwo);
    // The user sent the second app to the headphones.
    ASSERT_TRUE(playsOn(kTwo, {"testbed_speakers"})) << where(kTwo);
    // Done from outside, before there is any tap. The tap has to note this target when it takes
    // the stream over, or it could not send the stream back there at the end.
    ASSERT_TRUE(sendStreams(kTwo, "target.object", "testbed_headphones"));
    ASSERT_TRUE(playsOn(kOne, {"testbed_speakers"})) << where(kOne);
    ASSERT_TRUE(playsOn(kTwo, {"testbed_headphones"})) << where(kTwo);

    ProcessTap tap({first});
    ASSERT_EQ(tap.status(), kAudioHardwareNoError);
    EXPECT_TRUE(playsOn(kOne, {tap.sink()})) << where(kOne);
    // The second app is not in the tap, so the move of the first must leave it alone.
    EXPECT_TRUE(playsOn(kTwo, {"testbed_headphones"})) << where(kTwo);

    // A stream the tapped app opens later follows it.
    one->toggleStream();
    // The first toggle closes the app's stream and this one opens another. The new stream has to
    // find its way into the tap without a new call from the program.
    one->toggleStream();
    EXPECT_TRUE(playsOn(kOne, {tap.sink()})) << where(kOne);

    // One call has two effects that are both checked: the first app is let go to the speakers, and
    // the second is taken in from the headphones.
    ASSERT_EQ(tap.tapOnly({second}), kAudioHardwareNoError);
    EXPECT_TRUE(playsOn(kOne, {"testbed_speakers"})) << where(kOne);
    EXPECT_TRUE(playsOn(kTwo, {tap.sink()})) << where(kTwo);

    tap.destroy();
    EXPECT_TRUE(playsOn(kOne, {"testbed_speakers"})) << where(kOne);
    EXPECT_TRUE(playsOn(kTwo, {"testbed_headphones"})) << where(kTwo) << ", where the user had sent it";
    EXPECT_TRUE(system->eventually([&] { return system->leftovers().empty(); }))
        << testing::PrintToString(system->leftovers());
}

// WirePlumber remembers a target given to one stream by serial or id under
// its media.role, and sends every later stream of that role there.
TEST_F(PipeWireRouting, RoutingOneAppMovesNoOtherAndNothingIsRememberedAfterIt) {
    constexpr auto kRouted = "org.vantrel.RoutingMusicOne";
    auto routed = testbed::startPlayer(kRouted, {"media.role=Music"});
    const auto process = processOf(kRouted);
    ASSERT_TRUE(playsOn(kRouted, {"testbed_speakers"})) << where(kRouted);
    // Held by pointer, so the loop below can end the route between its two cases while the
    // object's scope goes on.
    auto tap = std::make_unique<ProcessTap>(std::vector<AudioObjectID>{process});
    ASSERT_EQ(tap->status(), kAudioHardwareNoError);
    ASSERT_TRUE(playsOn(kRouted, {tap->sink()})) << where(kRouted);

    struct Case {
        const char* when;
        const char* bundleID;
    };
    const Case cases[] = {{"while the route runs", "org.vantrel.RoutingMusicTwo"},
                          {"after the route", "org.vantrel.RoutingMusicThree"}};
    std::vector<std::unique_ptr<AudioSystemUnderTest::Player>> others;
    // The order of the cases matters: the first newcomer arrives while the tap is there, and the
    // second only after the tap has been dropped at the top of its turn.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        if (std::string(c.when) == "after the route") {
            tap.reset();
            ASSERT_TRUE(playsOn(kRouted, {"testbed_speakers"})) << where(kRouted);
        }
        others.push_back(testbed::startPlayer(c.bundleID, {"media.role=Music"}));
        EXPECT_TRUE(playsOn(c.bundleID, {"testbed_speakers"})) << where(c.bundleID);
        // The session manager acts a little after a stream appears (some
        // ten milliseconds here).
        for (int i = 0; i < 3; ++i) system->letPlay();
        // Read once more without waiting. `playsOn` is satisfied the first moment the stream is on
        // the speakers, so a later move by the session manager would only be noticed here.
        EXPECT_EQ(testbed::sinksOf(testbed::dump(), c.bundleID), std::vector<std::string>{"testbed_speakers"});
    }

    // WirePlumber writes what it remembers a second after the last change
    // it made to it; the first write already holds any target it kept for
    // the role.
    const auto file = std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "wireplumber" / "restore-stream";
    const auto remembered = [&] {
        // A file that does not exist yet simply gives no lines, so the wait below keeps trying
        // until WirePlumber has written it.
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    ASSERT_TRUE(system->eventually([&] {
        const auto lines = remembered();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.starts_with("Output/Audio:media.role:Music:"); });
    })) << testing::PrintToString(remembered());
    // The wait above needs some entry for the role. Now no line at all may carry a target,
    // whichever role or application it belongs to.
    for (const auto& line : remembered()) {
        EXPECT_EQ(line.find(":target="), std::string::npos) << line;
    }
}

// The user sent an app of a role to the headphones, and WirePlumber sends
// every new stream of that role there too. Routing the app, and a run that
// was killed while it routed, leave that as it was.
TEST_F(PipeWireRouting, WhereWirePlumberSendsARoutedAppsRoleStaysThroughTheRouteAndACrash) {
    constexpr auto kRouted = "org.vantrel.RoutingGameOne";
    auto routed = testbed::startPlayer(kRouted, {"media.role=Game"});
    const auto process = processOf(kRouted);
    ASSERT_TRUE(playsOn(kRouted, {"testbed_speakers"})) << where(kRouted);
    // Here the target is a node id with its type, the form that WirePlumber keeps for the whole
    // role. A target given by name, as in the tests above, is not used for that here.
    ASSERT_TRUE(sendStreams(kRouted, "target.node", nodeID("testbed_headphones"), "Spa:Id"));
    ASSERT_TRUE(playsOn(kRouted, {"testbed_headphones"})) << where(kRouted);
    std::vector<std::unique_ptr<AudioSystemUnderTest::Player>> others;
    // Each newcomer is kept in `others`, because its player would stop as soon as its handle was
    // dropped.
    const auto newcomerPlaysOnHeadphones = [&](const std::string& bundleID) {
        others.push_back(testbed::startPlayer(bundleID, {"media.role=Game"}));
        return playsOn(bundleID, {"testbed_headphones"});
    };
    // Shows that the role is remembered before any tap exists. Without this, the same result
    // during and after the route would prove nothing.
    ASSERT_TRUE(newcomerPlaysOnHeadphones("org.vantrel.RoutingGameBefore")) << where("org.vantrel.RoutingGameBefore");

    {
        // The block ends the tap at its closing brace, before the check that the app is back on
        // the headphones.
        ProcessTap tap({process});
        ASSERT_EQ(tap.status(), kAudioHardwareNoError);
        ASSERT_TRUE(playsOn(kRouted, {tap.sink()})) << where(kRouted);
        EXPECT_TRUE(newcomerPlaysOnHeadphones("org.vantrel.RoutingGameDuring")) << where("org.vantrel.RoutingGameDuring");
    }
    ASSERT_TRUE(playsOn(kRouted, {"testbed_headphones"})) << where(kRouted);

    // What a killed run leaves: the app sent to a tap's sink by name.
    ASSERT_TRUE(sendStreams(kRouted, "target.object", "vantrel.tap.1"));
    ASSERT_TRUE(system->eventually([&] { return !testbed::leftovers(testbed::dump()).empty(); }));
    // The old system is taken down before the new one connects, so that the two never run side by
    // side. The players come from the test bed and not from this object, so they play on through
    // the change.
    system.reset();
    system = pipeWireTestBed().make();
    EXPECT_TRUE(playsOn(kRouted, {"testbed_headphones"})) << where(kRouted);
    EXPECT_TRUE(newcomerPlaysOnHeadphones("org.vantrel.RoutingGameAfter")) << where("org.vantrel.RoutingGameAfter");
}

// PipeWire's session manager never moves a stream that asks it not to once
// it plays: a tap of its app is refused, in one line, rather than made to
// hear nothing while the app plays on where it is.
TEST_F(PipeWireRouting, AnAppWhoseStreamMustNotMoveIsNotTappedAndSaysWhy) {
    constexpr auto kFixed = "org.vantrel.RoutingFixed";
    SystemLog::Capture log;
    auto fixed = testbed::startPlayer(kFixed, {"node.dont-reconnect=true", "media.name=Fixed Stream"});
    const auto process = processOf(kFixed);
    ASSERT_TRUE(playsOn(kFixed, {"testbed_speakers"})) << where(kFixed);

    // What the user reads: one plain sentence, not the status.
    const std::string sentence =
        "org.vantrel.RoutingFixed cannot be routed: it asked PipeWire never to move its sound to another device.";
    // Tries twice to show that each refusal returns the same status and sentence, while the log,
    // counted below, gets its line only once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ProcessTap tap({process});
        EXPECT_EQ(tap.status(), kAudioHardwareIllegalOperationError);
        EXPECT_EQ(tap.reason(), sentence);
    }
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[audio-system] org.vantrel.RoutingFixed cannot be routed: its stream \"Fixed Stream\" asks "
                         "PipeWire never to move it (node.dont-reconnect)"),
              1)
        << testing::PrintToString(lines);
    // WirePlumber 0.5 moves a stream that says node.dont-move by nothing at
    // all, playing or not.
    auto pinned = testbed::startPlayer("org.vantrel.RoutingPinned", {"node.dont-move=true"});
    {
        ProcessTap tap({processOf("org.vantrel.RoutingPinned")});
        EXPECT_EQ(tap.status(), kAudioHardwareIllegalOperationError);
        EXPECT_EQ(tap.reason(), "org.vantrel.RoutingPinned cannot be routed: it asked PipeWire never to move its sound "
                                "to another device.");
    }
    // Nor may a tap of another app take it in.
    auto other = system->startPlayer("org.vantrel.RoutingMovable");
    ProcessTap tap({processOf("org.vantrel.RoutingMovable")});
    ASSERT_EQ(tap.status(), kAudioHardwareNoError);
    // The refusal has to reach an existing tap as well, and it must leave the tap usable: the next
    // call puts the movable app back in and is accepted.
    EXPECT_EQ(tap.tapOnly({process}), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(tap.reason(), sentence);
    // The words belong to the call that failed, not to the next one.
    EXPECT_EQ(tap.tapOnly({processOf("org.vantrel.RoutingMovable")}), kAudioHardwareNoError);
    // The call before this one succeeded, so the sentence from the earlier refusal must be gone,
    // even when asked for under the same status code.
    EXPECT_EQ(AudioHardwareFailureReason(kAudioHardwareIllegalOperationError), "");
    EXPECT_TRUE(playsOn(kFixed, {"testbed_speakers"})) << where(kFixed);
    EXPECT_TRUE(playsOn("org.vantrel.RoutingMovable", {tap.sink()})) << where("org.vantrel.RoutingMovable");
}

// A run that was killed could not send its apps back: the next one does.
TEST_F(PipeWireRouting, StreamsAnEarlierRunLeftSentToItsTapsAreLetGoAtTheStart) {
    constexpr auto kLeft = "org.vantrel.RoutingLeftBehind";
    auto player = system->startPlayer(kLeft);
    // Called for its wait alone: the stream has to exist before a target can be written on it.
    processOf(kLeft);
    ASSERT_TRUE(playsOn(kLeft, {"testbed_speakers"})) << where(kLeft);
    ASSERT_TRUE(sendStreams(kLeft, "target.object", "vantrel.tap.1"));
    // Makes sure that the leftover target is visible in the graph before the restart. Otherwise
    // the new run might have nothing to let go, and the test would pass without testing it.
    ASSERT_TRUE(system->eventually([&] { return !testbed::leftovers(testbed::dump()).empty(); }));

    system.reset();
    system = pipeWireTestBed().make();
    EXPECT_TRUE(system->eventually([&] { return system->leftovers().empty(); }))
        << testing::PrintToString(system->leftovers());
    // The sink this run's first tap gets does not take the app.
    auto tapped = system->startPlayer("org.vantrel.RoutingTappedNow");
    ProcessTap tap({processOf("org.vantrel.RoutingTappedNow")});
    ASSERT_EQ(tap.status(), kAudioHardwareNoError);
    // The new tap's sink has to be up before the old app is checked. A target that had stayed
    // behind would catch the app as soon as a sink of that name appeared.
    ASSERT_TRUE(playsOn("org.vantrel.RoutingTappedNow", {tap.sink()}));
    system->letPlay();
    EXPECT_TRUE(playsOn(kLeft, {"testbed_speakers"})) << where(kLeft);
}

namespace {

// Copies the tap's stream (the last input buffer) to the first two
// channels of every output buffer, as the route's render path does at full
// volume.
AudioDeviceIOBlock copyTapToEveryOutput(std::shared_ptr<std::atomic<int>> cycles) {
    // The block shares ownership of the counter, so a cycle that runs late still has valid memory
    // to count into.
    return [cycles](const AudioTimeStamp*, const AudioBufferList* inputs, const AudioTimeStamp*,
                    AudioBufferList* outputs, const AudioTimeStamp*) {
        // Counted before the early return, so the number says how often the block ran and not how
        // often it had a tap to read.
        cycles->fetch_add(1);
        if (!inputs || inputs->mNumberBuffers == 0) return;
        const AudioBuffer& source = inputs->mBuffers[inputs->mNumberBuffers - 1];
        // At least 1, so that the division for the frames and the `channels - 1` in the copy below
        // stay valid.
        const UInt32 channels = std::max<UInt32>(source.mNumberChannels, 1);
        const UInt32 frames = source.mDataByteSize / 4 / channels;
        const auto* in = static_cast<const float*>(source.mData);
        for (UInt32 b = 0; b < outputs->mNumberBuffers; ++b) {
            AudioBuffer& buffer = outputs->mBuffers[b];
            auto* out = static_cast<float*>(buffer.mData);
            const UInt32 width = buffer.mNumberChannels;
            // Stops at whichever runs out first, the source's frames or the room in this buffer.
            // With 512 source frames and an output of 2048 bytes in 2 channels, j = 255 just fits,
            // as 256 * 2 * 4 = 2048, and the copy ends after 256 frames.
            for (UInt32 j = 0; j < frames && width > 0 && (j + 1) * width * 4 <= buffer.mDataByteSize; ++j) {
                // A mono source feeds both output channels, since `std::min(c, channels - 1)`
                // stays at 0. Channels after the second are left untouched.
                for (UInt32 c = 0; c < width && c < 2; ++c) out[j * width + c] = in[j * channels + std::min(c, channels - 1)];
            }
        }
    };
}

// A route's private aggregate of `devices`, reading `tap`, as the engine
// describes one.
PropertyList::Dictionary privateRoute(const std::string& uid, const std::vector<std::string>& devices,
                                      const ProcessTap& tap) {
    // Takes over the name, the clock and the drift values, and replaces only what sets a route
    // apart: separate streams instead of stacked ones, private instead of listed, and a tap as its
    // input.
    auto description = playingTogether(uid, devices);
    description["stacked"] = PropertyList(0);
    description["private"] = PropertyList(1);
    description["taps"] = PropertyList(PropertyList::Array{
        PropertyList(PropertyList::Dictionary{{"uid", PropertyList(tap.uuid())}})});
    return description;
}

}  // namespace

TEST_F(PipeWireRouting, ARoutedToneIsHeardOnlyOnItsRoutesDevicesAndBackWhereItWasAfter) {
    constexpr auto kRouted = "org.vantrel.RoutingTone440";
    constexpr auto kOther = "org.vantrel.RoutingTone1000";
    auto extra = system->plugDevice("routing_extra", "Routing Extra", kAudioDeviceTransportTypeVirtual);
    ASSERT_TRUE(system->eventually([] { return deviceWithUID("routing_extra").has_value(); }));
    // The two players use different frequencies, so that they can be told apart on one sink. In
    // the `Heard` values below, the first number is the level of 440 and the second that of 1000.
    auto routed = testbed::startPlayer(kRouted, {"tone=440"});
    auto other = testbed::startPlayer(kOther, {"tone=1000"});
    const auto process = processOf(kRouted);
    ASSERT_TRUE(playsOn(kRouted, {"testbed_speakers"})) << where(kRouted);

    ProcessTap tap({process});
    ASSERT_EQ(tap.status(), kAudioHardwareNoError);
    const auto subdevice = [](const char* uid) {
        return PropertyList(PropertyList::Dictionary{{"uid", PropertyList(uid)}, {"drift", PropertyList(0)}});
    };
    const CFDictionaryRef description = CFCreate(PropertyList(PropertyList::Dictionary{
        {"uid", PropertyList("app.qoval.vantrel.route.tone")},
        {"name", PropertyList("Vantrel Route")},
        {"master", PropertyList("testbed_headphones")},
        {"subdevices", PropertyList(PropertyList::Array{subdevice("testbed_headphones"), subdevice("routing_extra")})},
        {"stacked", PropertyList(0)},
        {"private", PropertyList(1)},
        {"taps", PropertyList(PropertyList::Array{PropertyList(PropertyList::Dictionary{{"uid", PropertyList(tap.uuid())}})})},
    }));
    AudioObjectID route = kAudioObjectUnknown;
    const OSStatus created = AudioHardwareCreateAggregateDevice(description, &route);
    // Released before the status is asserted, because a failed ASSERT returns from the test at
    // once.
    CFRelease(description);
    ASSERT_EQ(created, kAudioHardwareNoError);
    auto cycles = std::make_shared<std::atomic<int>>(0);
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, route, DispatchQueue::makeSerial("app.qoval.vantrel.route"),
                                                 copyTapToEveryOutput(cycles)),
              kAudioHardwareNoError);
    ASSERT_EQ(AudioDeviceStart(route, proc), kAudioHardwareNoError);
    ASSERT_TRUE(playsOn(kRouted, {tap.sink()})) << where(kRouted);
    // Lets the route run for a number of cycles before anything is measured, so that the silence
    // of its start is not taken for the result.
    ASSERT_TRUE(system->eventually([&] { return cycles->load() > 10; }));

    // The speakers must have lost the routed tone yet still carry the other app's at 0.5, while
    // the two route devices carry the routed one alone. This catches a tap that takes too much as
    // well as a sound that leaks.
    for (const auto& heard : {Heard{"testbed_speakers", 0, 0.5}, Heard{"testbed_headphones", 0.5, 0},
                              Heard{"routing_extra", 0.5, 0}}) {
        expectHeard(heard);
    }

    EXPECT_EQ(AudioDeviceStop(route, proc), kAudioHardwareNoError);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(route, proc), kAudioHardwareNoError);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(route), kAudioHardwareNoError);
    tap.destroy();
    ASSERT_TRUE(playsOn(kRouted, {"testbed_speakers"})) << where(kRouted);
    // With the tap gone, both tones are on the speakers again. The headphones, which belonged to
    // the route, have to be silent.
    for (const auto& heard : {Heard{"testbed_speakers", 0.5, 0.5}, Heard{"testbed_headphones", 0, 0}}) {
        expectHeard(heard);
    }
}

// A route's IO counts as started once its node is linked and runs; while it
// cannot be (the daemon, stopped, makes neither the node nor its links),
// the start fails (and the engine tries again) rather than leave a route
// that plays nothing.
TEST_F(PipeWireRouting, AnIOBlockWhoseNodeIsNotLinkedDoesNotStart) {
    const char* daemon = std::getenv("VANTREL_TESTBED_PIPEWIRE_PID");
    ASSERT_NE(daemon, nullptr) << "run this test through tests/pipewire/testbed.sh run";
    auto player = testbed::startPlayer("org.vantrel.RoutingUnlinked");
    ProcessTap tap({processOf("org.vantrel.RoutingUnlinked")});
    ASSERT_EQ(tap.status(), kAudioHardwareNoError);
    AudioObjectID route = kAudioObjectUnknown;
    ASSERT_EQ(createAggregate(privateRoute("app.qoval.vantrel.route.unlinked", {"testbed_headphones"}, tap), &route),
              kAudioHardwareNoError);
    auto cycles = std::make_shared<std::atomic<int>>(0);
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, route, DispatchQueue::makeSerial("app.qoval.vantrel.route"),
                                                 copyTapToEveryOutput(cycles)),
              kAudioHardwareNoError);

    const pid_t pipeWire = static_cast<pid_t>(std::stol(daemon));
    // The daemon is suspended only after tap, aggregate and proc have been made, since those steps
    // need its answers. Only the start meets a daemon that does not respond.
    ASSERT_EQ(::kill(pipeWire, SIGSTOP), 0);
    // The result is stored and not asserted yet. An ASSERT that failed here would leave the test
    // while the daemon was still suspended, and every later test on this test bed would be stuck.
    const OSStatus unlinked = AudioDeviceStart(route, proc);
    ASSERT_EQ(::kill(pipeWire, SIGCONT), 0);
    EXPECT_NE(unlinked, kAudioHardwareNoError);
    // The tap is still alive and may show up among the leftovers itself, so only lines that name
    // the route are ruled out.
    EXPECT_TRUE(system->eventually([&] {
        const auto left = system->leftovers();
        return std::none_of(left.begin(), left.end(),
                            [](const std::string& line) { return line.find("vantrel.route") != std::string::npos; });
    })) << "the node of the failed start stayed: " << testing::PrintToString(system->leftovers());

    // The same proc id is used again without being created anew: a failed start must leave the
    // proc in a state from which it can be started, since the engine retries.
    ASSERT_EQ(AudioDeviceStart(route, proc), kAudioHardwareNoError);
    EXPECT_TRUE(system->eventually([&] { return cycles->load() > 0; }));
    EXPECT_EQ(AudioDeviceStop(route, proc), kAudioHardwareNoError);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(route, proc), kAudioHardwareNoError);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(route), kAudioHardwareNoError);
}

// Nor does it start while one of its devices cannot be linked (a sink
// with no ports): the start fails once its time is up, and leaves no node.
TEST_F(PipeWireRouting, AnIOBlockWithADeviceItCannotLinkDoesNotStart) {
    auto portless = testbed::plugPortlessSink("routing_portless", "Routing Portless");
    ASSERT_TRUE(system->eventually([] { return deviceWithUID("routing_portless").has_value(); }));
    auto player = testbed::startPlayer("org.vantrel.RoutingHalfLinked");
    ProcessTap tap({processOf("org.vantrel.RoutingHalfLinked")});
    ASSERT_EQ(tap.status(), kAudioHardwareNoError);
    AudioObjectID route = kAudioObjectUnknown;
    // The first device can be linked and the second cannot, which covers the partial case: one
    // working device is not enough to count as started.
    ASSERT_EQ(createAggregate(privateRoute("app.qoval.vantrel.route.halflinked",
                                           {"testbed_headphones", "routing_portless"}, tap),
                              &route),
              kAudioHardwareNoError);
    auto cycles = std::make_shared<std::atomic<int>>(0);
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, route, DispatchQueue::makeSerial("app.qoval.vantrel.route"),
                                                 copyTapToEveryOutput(cycles)),
              kAudioHardwareNoError);

    EXPECT_NE(AudioDeviceStart(route, proc), kAudioHardwareNoError);
    EXPECT_TRUE(system->eventually([&] {
        const auto left = system->leftovers();
        return std::none_of(left.begin(), left.end(),
                            [](const std::string& line) { return line.find("vantrel.route") != std::string::npos; });
    })) << "the node of the failed start stayed: " << testing::PrintToString(system->leftovers());
    // The start failed, so there is nothing to stop, and the proc is destroyed directly.
    EXPECT_EQ(AudioDeviceDestroyIOProcID(route, proc), kAudioHardwareNoError);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(route), kAudioHardwareNoError);
}

// Playing together: the system output is heard on every device of the
// composition and on no other, follows its changes and a device that comes
// back, and stays when the program goes, as a public device does, until a
// later run removes it.
TEST_F(PipeWireRouting, PlayingTogetherIsHeardOnEveryMemberAndOutlivesTheProgram) {
    constexpr auto kPlayer = "org.vantrel.TogetherTone440";
    const std::string uid = "app.qoval.vantrel.multi.tone";
    auto extra = system->plugDevice("together_extra", "Together Extra", kAudioDeviceTransportTypeVirtual);
    ASSERT_TRUE(system->eventually([] { return deviceWithUID("together_extra").has_value(); }));
    auto player = testbed::startPlayer(kPlayer, {"tone=440"});
    processOf(kPlayer);
    ASSERT_TRUE(playsOn(kPlayer, {"testbed_speakers"})) << where(kPlayer);
    // The device's links, port to port: "monitor_FL > testbed_headphones:playback_FL".
    const auto linked = [&] {
        // Goes over one and the same dump twice, first to map ids to names and then to resolve the
        // links, because a link may be listed before the nodes and ports it joins.
        const auto graph = testbed::dump();
        std::map<int, std::string> nodes;
        std::map<int, std::string> ports;
        for (const auto& object : graph) {
            const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
            if (object.value("type", "") == "PipeWire:Interface:Node") {
                nodes[object.value("id", -1)] = props.value("node.name", "");
            } else if (object.value("type", "") == "PipeWire:Interface:Port") {
                ports[object.value("id", -1)] = props.value("port.name", "");
            }
        }
        std::set<std::string> links;
        for (const auto& object : graph) {
            if (object.value("type", "") != "PipeWire:Interface:Link") continue;
            const auto info = object.value("info", nlohmann::json::object());
            // Keeps only the links that lead out of the aggregate, whose node bears the device's
            // UID as its name.
            if (nodes[info.value("output-node-id", -1)] != uid) continue;
            links.insert(ports[info.value("output-port-id", -1)] + " > " + nodes[info.value("input-node-id", -1)] + ":" +
                         ports[info.value("input-port-id", -1)]);
        }
        return links;
    };
    const auto stereoTo = [](const std::vector<std::string>& sinks) {
        std::set<std::string> links;
        // Two links for each sink, left to left and right to right, so two sinks make four. The
        // sets are compared as wholes, and a crossed or additional link would fail.
        for (const auto& sink : sinks) {
            links.insert("monitor_FL > " + sink + ":playback_FL");
            links.insert("monitor_FR > " + sink + ":playback_FR");
        }
        return links;
    };
    const auto both = stereoTo({"testbed_headphones", "together_extra"});

    AudioObjectID together = kAudioObjectUnknown;
    ASSERT_EQ(createAggregate(playingTogether(uid, {"testbed_headphones", "together_extra"}), &together),
              kAudioHardwareNoError);
    ASSERT_EQ(setDefaultOutput(together), kAudioHardwareNoError);
    ASSERT_TRUE(playsOn(kPlayer, {uid})) << where(kPlayer);
    ASSERT_TRUE(system->eventually([&] { return linked() == both; })) << testing::PrintToString(linked());
    for (const auto& heard : {Heard{"testbed_speakers", 0, 0}, Heard{"testbed_headphones", 0.5, 0},
                              Heard{"together_extra", 0.5, 0}}) {
        expectHeard(heard);
    }

    // A device unplugged and plugged again plays again.
    extra.reset();
    // The departure has to be seen first. Otherwise the wait after plugging could be satisfied by
    // the old links before they were taken down.
    ASSERT_TRUE(system->eventually([] { return !deviceWithUID("together_extra"); }));
    extra = system->plugDevice("together_extra", "Together Extra", kAudioDeviceTransportTypeVirtual);
    // No new composition is sent: the aggregate names its members by UID and has to pick the
    // returning device up by itself.
    EXPECT_TRUE(system->eventually([&] { return linked() == both; })) << testing::PrintToString(linked());
    expectHeard({"together_extra", 0.5, 0});

    // A device that leaves the composition is heard no more.
    ASSERT_EQ(setComposition(together, playingTogether(uid, {"testbed_headphones"})), kAudioHardwareNoError);
    EXPECT_TRUE(system->eventually([&] { return linked() == stereoTo({"testbed_headphones"}); }))
        << testing::PrintToString(linked());
    // The device is still plugged at this point, so its silence comes from leaving the
    // composition.
    expectHeard({"together_extra", 0, 0});

    // The program goes; the device plays on.
    system.reset();
    expectHeard({"testbed_headphones", 0.5, 0});
    // Read once instead of waited for, because nothing about the device is supposed to change when
    // the program goes. The graph comes straight from the test bed, so it can be read with no
    // system running.
    EXPECT_EQ(linked(), stereoTo({"testbed_headphones"}));
    EXPECT_EQ(testbed::sinksOf(testbed::dump(), kPlayer), std::vector<std::string>{uid});

    // The next run finds it, and can remove it.
    system = pipeWireTestBed().make();
    // The id from the earlier run is not used again. The device is looked up by its UID, which is
    // what stays the same from one run to the next.
    const auto left = deviceWithUID(uid);
    ASSERT_TRUE(left);
    EXPECT_EQ(scalar<UInt32>(*left, global(kAudioDevicePropertyTransportType)), kAudioDeviceTransportTypeAggregate);
    EXPECT_EQ(defaultOutput(), *left);
    const auto speakers = *deviceWithUID("testbed_speakers");
    // The default goes back to the speakers before the device is removed, and the player, which
    // follows the default, is checked there at the end.
    ASSERT_EQ(setDefaultOutput(speakers), kAudioHardwareNoError);
    ASSERT_TRUE(system->eventually([&] { return defaultOutput() == speakers; }));
    ASSERT_EQ(AudioHardwareDestroyAggregateDevice(*left), kAudioHardwareNoError);
    EXPECT_FALSE(deviceWithUID(uid));
    EXPECT_TRUE(system->eventually([&] { return system->leftovers().empty(); }))
        << testing::PrintToString(system->leftovers());
    EXPECT_TRUE(playsOn(kPlayer, {"testbed_speakers"})) << where(kPlayer);
}

// The maker's name becomes the last part of each test's name, so it may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Simulated, AudioContract, ::testing::Values(simulatedMac()),
                         [](const auto& test) { return std::string(test.param.name); });
INSTANTIATE_TEST_SUITE_P(PipeWire, AudioContract, ::testing::Values(pipeWireTestBed()),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
