// The audio hardware contract as the engine relies on it, checked once on
// every implementation: the simulated Mac, and PipeWire on the tests' own
// test bed (tests/pipewire/testbed.sh).
#include <gtest/gtest.h>
#include <signal.h>


#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SystemLog.h"
#include "platform/hal/AudioHardware.h"
#include "tests/contract/AudioSystemUnderTest.h"

AudioSystemMaker simulatedMac();
AudioSystemMaker pipeWireTestBed();

namespace {

constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

std::vector<AudioObjectID> listOf(AudioObjectID object, AudioObjectPropertySelector selector) {
    const auto address = global(selector);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != kAudioHardwareNoError) return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (ids.empty()) return ids;
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, ids.data()) != kAudioHardwareNoError) {
        return {};
    }
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

std::vector<AudioObjectID> devices() { return listOf(kAudioObjectSystemObject, kAudioHardwarePropertyDevices); }
std::vector<AudioObjectID> processes() {
    return listOf(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
}

template <class T>
std::optional<T> scalar(AudioObjectID object, AudioObjectPropertyAddress address) {
    T value{};
    UInt32 size = sizeof value;
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != kAudioHardwareNoError) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> text(AudioObjectID object, AudioObjectPropertySelector selector) {
    const auto address = global(selector);
    CFStringRef reference = nullptr;
    UInt32 size = sizeof reference;
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &reference) != kAudioHardwareNoError) {
        return std::nullopt;
    }
    std::optional<std::string> out;
    if (const auto* string = CFValue(reference).string()) out = *string;
    CFRelease(reference);
    return out;
}

std::optional<AudioObjectID> deviceWithUID(const std::string& uid) {
    for (const auto id : devices()) {
        if (text(id, kAudioDevicePropertyDeviceUID) == uid) return id;
    }
    return std::nullopt;
}

std::optional<AudioObjectID> processWithBundleID(const std::string& bundleID) {
    for (const auto id : processes()) {
        if (text(id, kAudioProcessPropertyBundleID) == bundleID) return id;
    }
    return std::nullopt;
}

AudioObjectID defaultOutput() {
    return scalar<AudioObjectID>(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultOutputDevice))
        .value_or(kAudioObjectUnknown);
}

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
    std::vector<unsigned char> storage(std::max<std::size_t>(size, sizeof(AudioBufferList)));
    auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, list) != kAudioHardwareNoError) {
        return std::nullopt;
    }
    std::vector<UInt32> channels;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) channels.push_back(list->mBuffers[i].mNumberChannels);
    return channels;
}

// Counts the calls of one listener on the main queue, and removes it at
// the end. A call already queued may still run after that: it counts into
// what the block holds, not into this.
class CountingListener {
public:
    CountingListener(AudioObjectID object, AudioObjectPropertySelector selector)
        : object_(object),
          address_(global(selector)),
          calls_(std::make_shared<int>(0)),
          block_(makeListenerBlock([calls = calls_](UInt32, const auto*) { ++*calls; })) {
        status_ = AudioObjectAddPropertyListenerBlock(object_, &address_, DispatchQueue::main(), block_);
    }
    ~CountingListener() { remove(); }
    CountingListener(const CountingListener&) = delete;
    CountingListener& operator=(const CountingListener&) = delete;

    OSStatus status() const { return status_; }
    int calls() const { return *calls_; }
    void remove() {
        if (removed_) return;
        removed_ = true;
        AudioObjectRemovePropertyListenerBlock(object_, &address_, DispatchQueue::main(), block_);
    }

private:
    AudioObjectID object_;
    AudioObjectPropertyAddress address_;
    std::shared_ptr<int> calls_;
    AudioObjectPropertyListenerBlock block_;
    OSStatus status_ = kAudioHardwareNoError;
    bool removed_ = false;
};

class AudioContract : public ::testing::TestWithParam<AudioSystemMaker> {
protected:
    void SetUp() override { system = GetParam().make(); }
    void TearDown() override {
        // The test bed is shared by the tests of one run: the default goes
        // back to where it started.
        if (const auto speakers = deviceWithUID("testbed_speakers"); speakers && defaultOutput() != *speakers) {
            setDefaultOutput(*speakers);
            system->eventually([&] { return defaultOutput() == *speakers; });
        }
        system.reset();
    }

    std::unique_ptr<AudioSystemUnderTest> system;
};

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
        EXPECT_EQ(streamChannels(*device, kAudioObjectPropertyScopeOutput), std::vector<UInt32>{2});
        EXPECT_EQ(streamChannels(*device, kAudioObjectPropertyScopeInput), std::vector<UInt32>{});
        EXPECT_EQ(scalar<UInt32>(*device, {kAudioDevicePropertyDeviceCanBeDefaultDevice,
                                           kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMain}),
                  1u);
        const auto streams = listOf(*device, kAudioDevicePropertyStreams);
        EXPECT_EQ(streams.size(), 1u);
    }
    const auto ids = devices();
    EXPECT_EQ(std::set<AudioObjectID>(ids.begin(), ids.end()).size(), ids.size()) << "an id listed twice";
    // An id that names nothing.
    const AudioObjectID unknown = *std::max_element(ids.begin(), ids.end()) + 1000;
    UInt32 size = 0;
    const auto uid = global(kAudioDevicePropertyDeviceUID);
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
        CountingListener list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        ASSERT_EQ(list.status(), kAudioHardwareNoError);
        auto plugged = system->plugDevice(c.uid, c.name, c.transport);
        ASSERT_TRUE(system->eventually([&] { return deviceWithUID(c.uid) && list.calls() > 0; }))
            << "the device did not arrive, or its arrival was not announced";
        const auto device = *deviceWithUID(c.uid);
        EXPECT_EQ(text(device, kAudioObjectPropertyName), c.name);
        EXPECT_EQ(scalar<UInt32>(device, global(kAudioDevicePropertyTransportType)), c.transport);

        const int callsBefore = list.calls();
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
    EXPECT_EQ(defaultOutput(), *speakers);
    EXPECT_EQ(scalar<AudioObjectID>(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultSystemOutputDevice)),
              *speakers);
    Boolean settable = 0;
    const auto address = global(kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(AudioObjectIsPropertySettable(kAudioObjectSystemObject, &address, &settable), kAudioHardwareNoError);
    EXPECT_TRUE(settable);

    CountingListener announced(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(setDefaultOutput(*headphones), kAudioHardwareNoError);
    EXPECT_TRUE(system->eventually([&] { return defaultOutput() == *headphones && announced.calls() > 0; }))
        << "default " << defaultOutput() << ", announced " << announced.calls() << " times";

    // What is not an output device cannot be the default.
    const auto ids = devices();
    const AudioObjectID unknown = *std::max_element(ids.begin(), ids.end()) + 1000;
    EXPECT_NE(setDefaultOutput(unknown), kAudioHardwareNoError);
    EXPECT_NE(setDefaultOutput(kAudioObjectSystemObject), kAudioHardwareNoError);
    EXPECT_EQ(defaultOutput(), *headphones);
}

TEST_P(AudioContract, PlayersAreProcessesWithTheirApplicationAndPID) {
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
        ASSERT_TRUE(system->eventually([&] {
            const auto process = processWithBundleID(c.bundleID);
            return process && scalar<UInt32>(*process, global(kAudioProcessPropertyIsRunningOutput)) == 1u;
        })) << "the player is not listed as playing";
        const auto process = *processWithBundleID(c.bundleID);
        EXPECT_EQ(scalar<UInt32>(process, global(kAudioProcessPropertyPID)), static_cast<UInt32>(c.player->pid()));
    }
    EXPECT_GT(list.calls(), 0);
    EXPECT_NE(processWithBundleID(cases[0].bundleID), processWithBundleID(cases[1].bundleID));

    const auto leaving = *processWithBundleID("org.vantrel.ContractPlayerOne");
    const int callsBefore = list.calls();
    first.reset();
    ASSERT_TRUE(system->eventually([&] {
        return !processWithBundleID("org.vantrel.ContractPlayerOne") && list.calls() > callsBefore;
    })) << "the stopped player is still listed, or its leaving was not announced";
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
    CountingListener running(process, kAudioProcessPropertyIsRunningOutput);
    CountingListener list(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);

    player->toggleStream();
    EXPECT_TRUE(system->eventually([&] { return isRunning(process) == 0u && running.calls() == 1; }))
        << "calls: " << running.calls();
    EXPECT_EQ(processWithBundleID(kPlayer), process) << "the process went with its stream";

    player->toggleStream();
    EXPECT_TRUE(system->eventually([&] { return isRunning(process) == 1u && running.calls() == 2; }))
        << "calls: " << running.calls();
    EXPECT_EQ(processWithBundleID(kPlayer), process);
    EXPECT_EQ(list.calls(), 0) << "the process list did not change";
}

// PipeWire stopping under the program (a crash, a session's end) takes
// every device and application with it, announced, in one clear line; it
// kills the test bed's daemon, so it runs on a test bed of its own.
TEST(PipeWireLoss, TheDaemonGoingTakesEveryDeviceAndApplicationAndSaysSo) {
    const char* daemon = std::getenv("VANTREL_TESTBED_PIPEWIRE_PID");
    ASSERT_NE(daemon, nullptr) << "run this test through tests/pipewire/testbed.sh run";
    SystemLog::Capture log;
    auto system = pipeWireTestBed().make();
    auto player = system->startPlayer("org.vantrel.ContractPlayerAtTheEnd");
    ASSERT_TRUE(system->eventually([] { return processWithBundleID("org.vantrel.ContractPlayerAtTheEnd").has_value(); }));
    const auto speakers = deviceWithUID("testbed_speakers");
    ASSERT_TRUE(speakers);
    CountingListener list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    CountingListener gone(*speakers, kAudioDevicePropertyDeviceIsAlive);

    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(daemon)), SIGKILL), 0);
    EXPECT_TRUE(system->eventually([&] {
        return devices().empty() && processes().empty() && list.calls() > 0 && gone.calls() > 0;
    })) << "devices " << devices().size() << ", processes " << processes().size();
    EXPECT_EQ(defaultOutput(), kAudioObjectUnknown);
    EXPECT_NE(setDefaultOutput(*speakers), kAudioHardwareNoError);
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("[audio-system] The connection to PipeWire ended: ");
                            }),
              1)
        << testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(Simulated, AudioContract, ::testing::Values(simulatedMac()),
                         [](const auto& test) { return std::string(test.param.name); });
INSTANTIATE_TEST_SUITE_P(PipeWire, AudioContract, ::testing::Values(pipeWireTestBed()),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
