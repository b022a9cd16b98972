/*
 * Checks the steps that lead from a list of devices to a multi-output device: dropping handles
 * that cannot be members, ordering devices for the clock and describing the stacked device as a
 * property list. The first two need devices, so each of those tests owns a SimulatedMac and fills
 * it through add, while the description is built from UIDs alone. No session is started here, and
 * the expected lists fix the order as well as the contents.
 */
#include <gtest/gtest.h>

#include "VantrelAudio/MultiOutput.h"
#include "tests/support/SimulatedMac.h"

namespace {
AudioDevice add(SimulatedMac& mac, const std::string& uid, UInt32 transport) {
    sim::DeviceSpec spec;
    spec.uid = uid;
    spec.name = uid;
    spec.transport = transport;
    return AudioDevice(mac.hardware().addDevice(spec));
}
}  // namespace

TEST(MultiOutput, DistinctDropsRepeatsEmptyUIDsAndOwnDevices) {
    SimulatedMac mac;
    const auto a = add(mac, "A", kAudioDeviceTransportTypeUSB);
    const auto b = add(mac, "B", kAudioDeviceTransportTypeUSB);
    const auto empty = add(mac, "", kAudioDeviceTransportTypeUSB);
    const auto own = add(mac, "app.qoval.vantrel.multi.1234", kAudioDeviceTransportTypeAggregate);
    // An id that was not added to this Mac, so there is no device to read a UID from. Of the six
    // handles below, the second a, empty, own and gone fall out, and a and b stay in the order
    // given.
    const AudioDevice gone(4242);
    EXPECT_EQ(MultiOutput::distinct({a, b, a, empty, own, gone}), (std::vector<AudioDevice>{a, b}));
}

TEST(MultiOutput, WiredDevicesKeepTheClock) {
    SimulatedMac mac;
    const auto airpods = add(mac, "airpods", kAudioDeviceTransportTypeBluetooth);
    const auto speakers = add(mac, "speakers", kAudioDeviceTransportTypeBuiltIn);
    const auto airplay = add(mac, "airplay", kAudioDeviceTransportTypeAirPlay);
    const auto loop = add(mac, "loop", kAudioDeviceTransportTypeVirtual);
    const auto hdmi = add(mac, "hdmi", kAudioDeviceTransportTypeHDMI);
    const auto le = add(mac, "le", kAudioDeviceTransportTypeBluetoothLE);
    EXPECT_EQ(MultiOutput::orderedForClock({airpods, speakers}), (std::vector<AudioDevice>{speakers, airpods}));
    // Three groups come out, each in its input order: hdmi and speakers, then the virtual loop,
    // then airpods, airplay and le. The loop device stood before hdmi in the input and still moves
    // behind speakers.
    EXPECT_EQ(MultiOutput::orderedForClock({airpods, airplay, loop, hdmi, le, speakers}),
              (std::vector<AudioDevice>{hdmi, speakers, loop, airpods, airplay, le}));
}

// A Bluetooth drop while a route with several outputs starts: the speakers
// vanish after the third transport read, so a comparator that read the HAL
// would see them change class in the middle of the sort.
TEST(MultiOutput, DeviceVanishingWhileOrderingLeavesTheOrderWhole) {
    SimulatedMac mac;
    const auto speakers = add(mac, "speakers", kAudioDeviceTransportTypeBuiltIn);
    const auto dac = add(mac, "dac", kAudioDeviceTransportTypeUSB);
    const auto hdmi = add(mac, "hdmi", kAudioDeviceTransportTypeHDMI);
    const auto headphones = add(mac, "headphones", kAudioDeviceTransportTypeBluetooth);
    int reads = 0;
    mac.hardware().afterCall(
        sim::HALCall::getPropertyData, kAudioDevicePropertyTransportType,
        [&] {
            if (++reads == 3) mac.hardware().removeDevice(speakers.id());
        },
        100);
    const auto ordered = MultiOutput::orderedForClock({speakers, dac, hdmi, headphones});
    // The speakers were read as built-in before they left; each device is
    // read once, so the order is the one of that first reading.
    EXPECT_EQ(ordered, (std::vector<AudioDevice>{speakers, dac, hdmi, headphones}));
    EXPECT_EQ(reads, 4);
}

TEST(MultiOutput, DescriptionOfAStackedDevice) {
    // The order of the UIDs matters: the first becomes the master with drift 0, and those after it
    // get drift 1.
    const auto description = MultiOutput::description("app.qoval.vantrel.multi.X", {"speakers", "airpods"});
    EXPECT_EQ(description.at("name"), PropertyList("Vantrel"));
    EXPECT_EQ(description.at("uid"), PropertyList("app.qoval.vantrel.multi.X"));
    EXPECT_EQ(description.at("master"), PropertyList("speakers"));
    EXPECT_EQ(description.at("stacked"), PropertyList(1));
    EXPECT_EQ(description.at("private"), PropertyList(0));
    EXPECT_EQ(description.at("subdevices"),
              PropertyList(PropertyList::Array{PropertyList::Dictionary{{"uid", "speakers"}, {"drift", 0}},
                                               PropertyList::Dictionary{{"uid", "airpods"}, {"drift", 1}}}));
    // An empty member list still yields both keys, so a reader of the description does not find
    // them missing.
    const auto none = MultiOutput::description("u", {});
    EXPECT_EQ(none.at("master"), PropertyList(""));
    EXPECT_EQ(none.at("subdevices"), PropertyList(PropertyList::Array{}));
}
