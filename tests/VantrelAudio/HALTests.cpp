/*
 * Tries the HAL read helpers against hardware that fails, changes or gives absurd answers. A list
 * is read in two calls, one for its size and one for its contents, and several tests use afterCall
 * to alter the hardware between the two. Failures do not surface as status codes: scalars and
 * texts yield no value, lists come back empty and channel counts become 0. Call counts on the
 * hardware show how often a helper tried.
 */
#include <gtest/gtest.h>

#include "VantrelAudio/HAL.h"
#include "platform/hal/AudioHardwareImplementation.h"
#include "tests/support/SimulatedMac.h"

namespace {

using sim::Fault;
using sim::HALCall;

const AudioObjectPropertyAddress kDevices = HAL::address(kAudioHardwarePropertyDevices);

std::vector<AudioObjectID> deviceList() {
    return HAL::array<AudioObjectID>(kAudioObjectSystemObject, kDevices, 0);
}

// The stream lists hold one entry per stream, giving its number of channels. {2, 6} therefore
// means two streams with eight channels in all.
sim::DeviceSpec device(std::string uid, std::vector<UInt32> output = {2}, std::vector<UInt32> input = {}) {
    sim::DeviceSpec spec;
    spec.uid = uid;
    spec.name = uid;
    spec.outputStreams = std::move(output);
    spec.inputStreams = std::move(input);
    return spec;
}

}  // namespace

TEST(HALScalar, ReadsEachValueTypeAndYieldsNothingOnFailure) {
    SimulatedMac mac;
    auto& hw = mac.hardware();
    auto spec = device("dac");
    spec.sampleRate = 96000;
    spec.volumes[0] = {0.25F, true};
    const auto id = hw.addDevice(spec);
    // The helper returns an optional, and one without a value equals no number, so these
    // comparisons also prove that the read succeeded.
    EXPECT_EQ(HAL::scalar<Float64>(id, HAL::address(kAudioDevicePropertyNominalSampleRate)), 96000.0);
    EXPECT_EQ(HAL::scalar<Float32>(id, HAL::address(kAudioDevicePropertyVolumeScalar,
                                                    kAudioObjectPropertyScopeOutput)),
              0.25F);
    EXPECT_EQ(HAL::scalar<UInt32>(id, HAL::address(kAudioDevicePropertyDeviceIsAlive)), 1u);

    // The fault names one object and one property. The same read succeeded a few lines earlier, so
    // the fault alone explains the missing value.
    hw.inject(Fault{HALCall::getPropertyData, id, kAudioDevicePropertyNominalSampleRate,
                    kAudioHardwareUnspecifiedError});
    EXPECT_FALSE(HAL::scalar<Float64>(id, HAL::address(kAudioDevicePropertyNominalSampleRate)));
    EXPECT_FALSE(HAL::scalar<UInt32>(id, HAL::address(kAudioDevicePropertyMute,
                                                      kAudioObjectPropertyScopeOutput)))
        << "a property the device lacks";
    EXPECT_FALSE(HAL::scalar<UInt32>(4242, HAL::address(kAudioDevicePropertyDeviceIsAlive)))
        << "an object that does not exist";
}

TEST(HALString, ReadsTextsAndYieldsNothingForVanishedDevicesAndOtherKinds) {
    SimulatedMac mac;
    auto& hw = mac.hardware();
    const auto id = hw.addDevice(device("usb-dac-0001"));
    EXPECT_EQ(HAL::string(id, HAL::address(kAudioDevicePropertyDeviceUID)), "usb-dac-0001");
    // The name equals the identifier because the device() helper above fills both from the same
    // text.
    EXPECT_EQ(HAL::object<PropertyList>(id, HAL::address(kAudioObjectPropertyName)),
              PropertyList("usb-dac-0001"));
    EXPECT_FALSE(HAL::object<std::vector<std::string>>(id, HAL::address(kAudioObjectPropertyName)))
        << "a text is not a list of texts";
    hw.removeDevice(id);
    EXPECT_FALSE(HAL::string(id, HAL::address(kAudioDevicePropertyDeviceUID)));
}

TEST(HALArray, ListThatGrowsBetweenTheCallsIsReadAgain) {
    // Hardware can answer a read into too little room in two ways, with an error status or by
    // reporting the full size. Both have to lead to a new size query.
    for (auto behaviour : {sim::ShortListRead::badSizeStatus, sim::ShortListRead::reportFullSize}) {
        SimulatedMac mac;
        auto& hw = mac.hardware();
        hw.setShortListRead(behaviour);
        const auto first = hw.addDevice(device("a"));
        AudioObjectID second = 0;
        // The hook runs after the size has been answered but before the list is fetched. There is
        // room for one id by then, while the list already holds two. It also fills in `second`,
        // which is why that is compared only after the read.
        hw.afterCall(HALCall::getPropertyDataSize, kAudioHardwarePropertyDevices,
                     [&] { second = hw.addDevice(device("b")); });

        const auto list = deviceList();
        EXPECT_EQ(list, (std::vector<AudioObjectID>{first, second}))
            << "short read behaviour " << static_cast<int>(behaviour);
        // The first query gave a size that was out of date and the second gave the right one.
        EXPECT_EQ(hw.callCount(HALCall::getPropertyDataSize, kAudioHardwarePropertyDevices), 2);
    }
}

TEST(HALArray, ListThatKeepsGrowingForThreeAttemptsIsEmpty) {
    SimulatedMac mac;
    auto& hw = mac.hardware();
    hw.addDevice(device("a"));
    int added = 0;
    // The hook fires on three size queries. The attempts make room for one, two and three ids
    // while the list has already grown to two, three and four.
    hw.afterCall(HALCall::getPropertyDataSize, kAudioHardwarePropertyDevices,
                 [&] { hw.addDevice(device("grow-" + std::to_string(++added))); }, 3);
    EXPECT_TRUE(deviceList().empty());
    // Exactly three attempts are made, so a list that never settles cannot hold the caller
    // forever.
    EXPECT_EQ(hw.callCount(HALCall::getPropertyDataSize, kAudioHardwarePropertyDevices), 3);
    // Four devices are left: "a" and the three that the hook added. The hook is used up, so this
    // read finds a stable list.
    EXPECT_EQ(deviceList().size(), 4u) << "once it stops growing it reads normally";
}

TEST(HALArray, ListThatShrinksBetweenTheCallsKeepsOnlyFilledElements) {
    SimulatedMac mac;
    auto& hw = mac.hardware();
    const auto a = hw.addDevice(device("a"));
    const auto b = hw.addDevice(device("b"));
    const auto c = hw.addDevice(device("c"));
    // Room is made for three ids, but the read fills just two. The result has to be cut to what
    // was really written.
    hw.afterCall(HALCall::getPropertyDataSize, kAudioHardwarePropertyDevices, [&] { hw.removeDevice(b); });
    EXPECT_EQ(deviceList(), (std::vector<AudioObjectID>{a, c})) << "no zero id left at the end";
}

TEST(HALArray, FailuresYieldTheEmptyList) {
    struct Case {
        const char* name;
        Fault fault;
    };
    const std::vector<Case> cases{
        {"size query fails", {HALCall::getPropertyDataSize, {}, kAudioHardwarePropertyDevices, kAudioHardwareNotRunningError}},
        {"read fails", {HALCall::getPropertyData, {}, kAudioHardwarePropertyDevices, kAudioHardwareBadObjectError}},
    };
    for (const auto& c : cases) {
        SimulatedMac mac;
        // With a device present, the list can be empty only because of the fault.
        mac.hardware().addDevice(device("a"));
        mac.hardware().inject(c.fault);
        EXPECT_TRUE(deviceList().empty()) << c.name;
    }
    SimulatedMac empty;
    EXPECT_TRUE(deviceList().empty()) << "a size of 0";
    // Kept last, since the calls that follow have no hardware to go to.
    AudioHardwareImplementation::install(nullptr);
    EXPECT_TRUE(deviceList().empty()) << "no hardware at all";
}

namespace {

// A hardware that reports an absurd list size (found by fuzzing: 3.2 GB,
// see fuzz-regressions/hal-huge-list) and counts the reads that follow.
class HugeListHardware final : public AudioHardwareImplementation {
public:
    // Has to stay 0 for the test to pass: the size must be rejected before a read is tried.
    int reads = 0;
    // Reports 3,221,225,472 bytes, which would be 805,306,368 ids of four bytes. The status says
    // success, so the size itself is the one sign that something is wrong.
    OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, UInt32* outSize) override {
        *outSize = 0xC0000000U;
        return kAudioHardwareNoError;
    }
    // Claims success without touching the buffer, so a reader that got this far would take
    // unfilled memory for a list of devices.
    OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32*, void*) override {
        ++reads;
        return kAudioHardwareNoError;
    }
    OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    // Says yes to any property, so that an empty answer cannot come from a check for a missing
    // one.
    bool hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) override { return true; }
    OSStatus isPropertySettable(AudioObjectID, const AudioObjectPropertyAddress&, bool*) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    // Listeners, taps, aggregates and IO procedures play no part in reading a list, so the
    // remaining calls simply refuse.
    OSStatus addListener(AudioObjectID, const AudioObjectPropertyAddress&, std::shared_ptr<DispatchQueue>,
                         AudioObjectPropertyListenerBlock) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus removeListener(AudioObjectID, const AudioObjectPropertyAddress&, const std::shared_ptr<DispatchQueue>&,
                            const AudioObjectPropertyListenerBlock&) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus createProcessTap(const CATapDescription&, AudioObjectID*) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus destroyProcessTap(AudioObjectID) override { return kAudioHardwareUnsupportedOperationError; }
    OSStatus createAggregateDevice(const PropertyList&, AudioObjectID*) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus destroyAggregateDevice(AudioObjectID) override { return kAudioHardwareUnsupportedOperationError; }
    OSStatus createIOProc(AudioObjectID, std::shared_ptr<DispatchQueue>, AudioDeviceIOBlock,
                          AudioDeviceIOProcID*) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus startDevice(AudioObjectID, AudioDeviceIOProcID) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus stopDevice(AudioObjectID, AudioDeviceIOProcID) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus destroyIOProc(AudioObjectID, AudioDeviceIOProcID) override {
        return kAudioHardwareUnsupportedOperationError;
    }
};

}  // namespace

TEST(HALArray, AnAbsurdListSizeIsABrokenAnswerNotARoomToMake) {
    const auto hardware = std::make_shared<HugeListHardware>();
    // Installing replaces the hardware for the whole program. The previous one is kept and put
    // back at the end, so that this one does not stay in place for later tests.
    const auto previous = AudioHardwareImplementation::install(hardware);
    EXPECT_TRUE(deviceList().empty());
    // The channel count goes through a size query too and must reject the same answer.
    EXPECT_EQ(HAL::channelCount(42, kAudioObjectPropertyScopeOutput), 0);
    EXPECT_EQ(hardware->reads, 0) << "room was made for a list and it was read";
    AudioHardwareImplementation::install(previous);
}

TEST(HALChannelCount, SumsStreamsAndIsZeroWhenUnreadable) {
    SimulatedMac mac;
    auto& hw = mac.hardware();
    struct Case {
        const char* name;
        std::vector<UInt32> output;
        std::vector<UInt32> input;
        int outputChannels;
        int inputChannels;
    };
    // Two streams of 0x7FFFFFFF channels add up to 4,294,967,294, while a 32-bit int ends at
    // 2,147,483,647. At the limit, 512 and 512 give 1024, which is accepted. One channel more
    // gives 1025 and reads as 0, so an excessive sum is rejected, not cut down to the limit.
    const std::vector<Case> cases{
        {"stereo", {2}, {}, 2, 0},
        {"two streams", {2, 6}, {1}, 8, 1},
        {"input only", {}, {2}, 0, 2},
        // Found by fuzzing (fuzz-regressions/hal-channel-sum): the sum ran
        // past what an int holds.
        {"more channels than an int counts", {0x7FFFFFFF, 0x7FFFFFFF}, {}, 0, 0},
        // Found by fuzzing (fuzz-regressions/hal-many-channels): a device of
        // four million channels stalled the program, which walks them one by
        // one for the device's volume.
        {"more channels than any device has", {512, 512, 1}, {}, 0, 0},
        {"as many channels as a device may have", {512, 512}, {}, HAL::kMaxChannels, 0},
    };
    for (const auto& c : cases) {
        const auto id = hw.addDevice(device(c.name, c.output, c.input));
        EXPECT_EQ(HAL::channelCount(id, kAudioObjectPropertyScopeOutput), c.outputChannels) << c.name;
        EXPECT_EQ(HAL::channelCount(id, kAudioObjectPropertyScopeInput), c.inputChannels) << c.name;
    }
    const auto broken = hw.addDevice(device("broken"));
    // Bound to this device's id, so the fault leaves the devices from the table alone.
    hw.inject(Fault{HALCall::getPropertyData, broken, kAudioDevicePropertyStreamConfiguration,
                    kAudioHardwareUnspecifiedError});
    EXPECT_EQ(HAL::channelCount(broken, kAudioObjectPropertyScopeOutput), 0);
    const auto vanishing = hw.addDevice(device("vanishing"));
    // Removes the device after its size was answered, so the read that follows meets an object
    // that no longer exists. The hook is not bound to a device. It is set right before the call so
    // that this device's query is the one that triggers it.
    hw.afterCall(HALCall::getPropertyDataSize, kAudioDevicePropertyStreamConfiguration,
                 [&] { hw.removeDevice(vanishing); });
    EXPECT_EQ(HAL::channelCount(vanishing, kAudioObjectPropertyScopeOutput), 0);
}
