// How PipeWire's properties become what the contract answers, for the cards
// and sandboxes a test bed does not have.
#include <gtest/gtest.h>

#include "platform/pipewire/PipeWireAudioHardware.h"

namespace {

using Properties = std::map<std::string, std::string>;

TEST(PipeWireMapping, TransportComesFromTheDevicesAPIBusAndProfile) {
    struct Case {
        const char* name;
        Properties properties;
        UInt32 transport;
    };
    const Case cases[] = {
        {"Bluetooth headset", {{"device.api", "bluez5"}}, kAudioDeviceTransportTypeBluetooth},
        {"USB DAC", {{"device.api", "alsa"}, {"device.bus", "usb"}}, kAudioDeviceTransportTypeUSB},
        {"HDMI by profile name",
         {{"device.api", "alsa"}, {"device.bus", "pci"}, {"device.profile.name", "hdmi-stereo-extra1"}},
         kAudioDeviceTransportTypeHDMI},
        {"DisplayPort by profile description",
         {{"device.api", "alsa"}, {"device.bus", "pci"}, {"device.profile.description", "DisplayPort 2 Output"}},
         kAudioDeviceTransportTypeDisplayPort},
        {"built-in card", {{"device.api", "alsa"}, {"device.bus", "pci"}, {"device.profile.name", "analog-stereo"}},
         kAudioDeviceTransportTypeBuiltIn},
        {"Thunderbolt dock", {{"device.api", "alsa"}, {"device.bus", "thunderbolt"}},
         kAudioDeviceTransportTypeThunderbolt},
        {"null sink", {{"factory.name", "support.null-audio-sink"}}, kAudioDeviceTransportTypeVirtual},
        {"virtual node of an API", {{"device.api", "jack"}, {"node.virtual", "true"}},
         kAudioDeviceTransportTypeVirtual},
        {"an API of unknown kind", {{"device.api", "jack"}}, kAudioDeviceTransportTypeUnknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pipewire::transportOf(c.properties), c.transport) << c.name;
    }
}

TEST(PipeWireMapping, TheApplicationIsNamedBySandboxThenIdThenDesktopFileThenBinary) {
    struct Case {
        const char* name;
        Properties properties;
        const char* desktopFile;
        const char* identifier;
    };
    const Properties everything{{"pipewire.access.portal.app_id", "org.example.Sandboxed"},
                                {"application.id", "org.example.Player"},
                                {"application.process.binary", "player"}};
    const Case cases[] = {
        {"sandboxed", everything, "example-player", "org.example.Sandboxed"},
        {"with an application id",
         {{"application.id", "org.example.Player"}, {"application.process.binary", "player"}}, "example-player",
         "org.example.Player"},
        {"launched from a desktop file", {{"application.process.binary", "player"}}, "example-player",
         "example-player"},
        {"only the binary", {{"application.process.binary", "player"}}, "", "player"},
        {"nothing known", {}, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pipewire::applicationIdentifierOf(c.properties, c.desktopFile), c.identifier) << c.name;
    }
}

}  // namespace
