#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "VantrelAudio/HAL.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/sim/World.h"
#include "tests/support/SimulatedMac.h"

TEST(World, StandardWorldHasOneDeviceOfEachKindAndTheSpeakersPlay) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    const std::vector<std::pair<const char*, UInt32>> expected{
        {"BuiltInSpeakerDevice", kAudioDeviceTransportTypeBuiltIn},
        {"usb-dac-0001", kAudioDeviceTransportTypeUSB},
        {"bt-headphones-0002", kAudioDeviceTransportTypeBluetooth},
        {"hdmi-display-0003", kAudioDeviceTransportTypeHDMI},
        {"5B1B6A0E-2C44-4D7A-9E55-31F0C2A8D6B7-1234-Audio", kAudioDeviceTransportTypeAirPlay},
        {"virtual-loop-0005", kAudioDeviceTransportTypeVirtual},
    };
    const auto ids = HAL::array<AudioObjectID>(
        kAudioObjectSystemObject, HAL::address(kAudioHardwarePropertyDevices), 0);
    ASSERT_EQ(ids.size(), expected.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(HAL::string(ids[i], HAL::address(kAudioDevicePropertyDeviceUID)), expected[i].first);
        EXPECT_EQ(HAL::scalar<UInt32>(ids[i], HAL::address(kAudioDevicePropertyTransportType)),
                  expected[i].second)
            << expected[i].first;
    }
    EXPECT_EQ(HAL::scalar<UInt32>(kAudioObjectSystemObject,
                                  HAL::address(kAudioHardwarePropertyDefaultOutputDevice)),
              hw.deviceWithUID("BuiltInSpeakerDevice"));
    EXPECT_EQ(HAL::channelCount(*hw.deviceWithUID("hdmi-display-0003"), kAudioObjectPropertyScopeOutput), 8);
}

TEST(World, DescribesVolumeControlsAndStreams) {
    SimulatedMac mac(sim::World::parse(R"({"devices": [
        {"uid": "a", "name": "A", "transport": "usb", "output": [2, 4], "input": 1,
         "volume": [0.25, 0.75], "volumeSettable": false, "mute": true}]})"));
    const auto id = *mac.hardware().deviceWithUID("a");
    EXPECT_EQ(HAL::channelCount(id, kAudioObjectPropertyScopeOutput), 6);
    EXPECT_EQ(HAL::channelCount(id, kAudioObjectPropertyScopeInput), 1);
    EXPECT_EQ(mac.hardware().volumeOf(id, 2), 0.75F);
    EXPECT_FALSE(mac.hardware().volumeOf(id, 0));
    Boolean settable = 1;
    const auto element1 = HAL::address(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1);
    EXPECT_EQ(AudioObjectIsPropertySettable(id, &element1, &settable), 0);
    EXPECT_EQ(settable, 0);
    EXPECT_EQ(HAL::scalar<UInt32>(id, HAL::address(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput)), 1u);
}

TEST(World, RejectsBadDescriptionsWithAClearReason) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {"{", "not valid JSON"},
        {"[]", "must be a JSON object"},
        {R"({"devices": {}})", "\"devices\" must be a list"},
        {R"({"devices": [{"name": "x"}]})", "device 0: \"uid\" is missing"},
        {R"({"devices": [{"uid": "x", "transport": "carrier-pigeon"}]})", "unknown transport \"carrier-pigeon\""},
        {R"({"devices": [{"uid": "x", "output": [0]}]})", "channel counts must be positive"},
        {R"({"devices": [{"uid": "x", "volume": "loud"}]})", "\"volume\" must be a number"},
        {R"({"devices": [{"uid": "x", "hidden": "yes"}]})", "\"hidden\" has the wrong type"},
        {R"({"devices": [{"uid": "x"}, {"uid": "x"}]})", "two devices have the UID \"x\""},
        {R"({"devices": [{"uid": "x"}], "defaultOutput": "y"})", "names no device: \"y\""},
    };
    for (const auto& [json, reason] : cases) {
        try {
            sim::World::parse(json);
            ADD_FAILURE() << json << " was accepted";
        } catch (const sim::WorldError& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos)
                << json << " gave: " << e.what();
        }
    }
}

TEST(SimulatedAudioHardware, AnnouncesChangesAsynchronouslyOnTheListenersQueue) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    std::vector<AudioObjectPropertySelector> heard;
    auto block = makeListenerBlock([&](UInt32 count, const AudioObjectPropertyAddress* addresses) {
        for (UInt32 i = 0; i < count; ++i) heard.push_back(addresses[i].mSelector);
    });
    const auto any = HAL::address(kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                  kAudioObjectPropertyElementWildcard);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &any, DispatchQueue::main(), block), 0);

    const auto dac = *hw.deviceWithUID("usb-dac-0001");
    const auto defaultOutput = HAL::address(kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &defaultOutput, 0, nullptr, 4, &dac), 0);
    hw.removeDevice(dac);  // the default output leaves: the speakers take over
    EXPECT_TRUE(heard.empty()) << "nothing is delivered synchronously";
    mac.time().runUntilIdle();
    EXPECT_EQ(heard, (std::vector<AudioObjectPropertySelector>{
                         kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDevices,
                         kAudioHardwarePropertyDefaultOutputDevice}));
    EXPECT_EQ(HAL::scalar<UInt32>(kAudioObjectSystemObject, defaultOutput), hw.deviceWithUID("BuiltInSpeakerDevice"));

    ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &any, DispatchQueue::main(), block), 0);
    hw.setDefaultOutput(*hw.deviceWithUID("hdmi-display-0003"));
    mac.time().runUntilIdle();
    EXPECT_EQ(heard.size(), 3u) << "a removed listener hears nothing";
}

TEST(SimulatedAudioHardware, RefusesAnInvalidDefaultOutputAndVolumeBeyondRange) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    const auto defaultOutput = HAL::address(kAudioHardwarePropertyDefaultOutputDevice);
    const AudioObjectID nothing = 9999;
    EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &defaultOutput, 0, nullptr, 4, &nothing),
              kAudioHardwareIllegalOperationError);
    const auto dac = *hw.deviceWithUID("usb-dac-0001");
    const auto volume = HAL::address(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput);
    const Float32 loud = 1.5F;
    EXPECT_EQ(AudioObjectSetPropertyData(dac, &volume, 0, nullptr, 4, &loud), 0);
    EXPECT_EQ(hw.volumeOf(dac, 0), 1.0F);
    const auto hdmi = *hw.deviceWithUID("hdmi-display-0003");
    EXPECT_EQ(AudioObjectSetPropertyData(hdmi, &volume, 0, nullptr, 4, &loud),
              kAudioHardwareUnsupportedOperationError);
}

TEST(World, ProcessesPlayTheirSignalsToTheDefaultOutput) {
    const auto wav = std::filesystem::temp_directory_path() / "vantrel-world-test.wav";
    {
        // 16-bit mono WAV of four samples: 0.5, -0.5, 0.25, 0.
        const unsigned char bytes[] = {'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                       16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0, 0x77, 1, 0, 2, 0, 16, 0,
                                       'd', 'a', 't', 'a', 8, 0, 0, 0, 0x00, 0x40, 0x00, 0xC0, 0x00, 0x20, 0, 0};
        std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    SimulatedMac mac(sim::World::parse(R"({"devices": [{"uid": "out", "output": [2]}], "defaultOutput": "out",
        "processes": [{"pid": 10, "bundleID": "a", "playing": true, "signal": {"kind": "file", "path": ")" +
                                       wav.filename().string() + R"("}},
                      {"pid": 11, "bundleID": "b", "playing": false,
                       "signal": {"kind": "sine", "frequency": 1000, "level": 0.9}}]})",
                                       wav.parent_path()));
    mac.hardware().setCycleFrames(6);
    mac.hardware().runCycles(1);
    const auto out = *mac.hardware().deviceWithUID("out");
    EXPECT_EQ(mac.hardware().played(out, 0), (std::vector<float>{0.5F, -0.5F, 0.25F, 0.0F, 0.5F, -0.5F}));
    EXPECT_EQ(mac.hardware().played(out, 1), mac.hardware().played(out, 0)) << "mono plays on both";
    std::filesystem::remove(wav);
    EXPECT_THROW(sim::World::parse(R"({"processes": [{"pid": 1, "signal": {"kind": "chirp"}}]})"), sim::WorldError);
    EXPECT_THROW(sim::World::parse(R"({"processes": [{"pid": 1, "signal": {"kind": "file", "path": "nope.wav"}}]})"),
                 sim::WorldError);
}
