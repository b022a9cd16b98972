/*
 * Exercises AudioDevice, its searches and SystemOutput against simulated hardware. Most tests
 * create a SimulatedMac, add specs to it or take the standard world, wrap the resulting IDs in
 * AudioDevice and compare its answers with what the simulation holds. Calls such as
 * AudioDevice::outputs() and SystemOutput::current() are not handed the simulation, so it has to
 * be constructed before them and stay alive while they run. Injected faults make chosen calls
 * fail, hooks change the hardware between two calls, and call counts show that something was not
 * read or written. The name search tests work on plain descriptions instead and need no simulated
 * hardware.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <clocale>
#include <string>
#include <vector>

#include "VantrelAudio/AudioDevice.h"
#include "VantrelAudio/VantrelAudioError.h"
#include "tests/support/ExpectError.h"
#include "tests/support/SimulatedMac.h"

namespace {

using sim::Fault;
using sim::HALCall;

// Uses the uid as the name when no name is given. The name has to be settled first, because the
// last assignment moves uid away.
sim::DeviceSpec spec(std::string uid, std::string name = "") {
    sim::DeviceSpec s;
    s.name = name.empty() ? uid : name;
    s.uid = std::move(uid);
    return s;
}

}  // namespace

TEST(AudioDevice, ReadsWhatTheHardwareSays) {
    SimulatedMac mac(sim::World::standard());
    const AudioDevice dac(*mac.hardware().deviceWithUID("usb-dac-0001"));
    EXPECT_EQ(dac.uid(), "usb-dac-0001");
    EXPECT_EQ(dac.name(), "USB Audio DAC");
    EXPECT_EQ(dac.transport(), AudioDevice::Transport::usb);
    EXPECT_EQ(dac.outputChannels(), 2);
    EXPECT_EQ(dac.inputChannels(), 0);
    EXPECT_TRUE(dac.isOutput());
    EXPECT_TRUE(dac.isAlive());
    EXPECT_EQ(dac.nominalSampleRate(), 96000);
    // latency 12 + safety offset 16 + buffer 256 + stream latency 0
    EXPECT_EQ(dac.outputLatencyFrames(), 284u);
    // Frames divided by the rate give seconds, so 284 / 96000 * 1000 is about 2.96 ms.
    EXPECT_DOUBLE_EQ(dac.outputLatencyMs(), 284.0 / 96000 * 1000);
    EXPECT_EQ(dac.volume(), 0.8F);
    EXPECT_EQ(dac.isMuted(), false);
    EXPECT_TRUE(dac.canMute());
}

// The AudioDevice is made while the device exists and queried after it is gone. Getting fallbacks
// shows that the properties are read from the hardware on each call and not kept from
// construction.
TEST(AudioDevice, VanishedDeviceYieldsFallbacks) {
    SimulatedMac mac(sim::World::standard());
    const AudioDevice dac(*mac.hardware().deviceWithUID("usb-dac-0001"));
    mac.hardware().removeDevice(dac.id());
    EXPECT_EQ(dac.uid(), "");
    EXPECT_EQ(dac.name(), "");
    EXPECT_EQ(dac.transport(), AudioDevice::Transport::other);
    EXPECT_EQ(dac.outputChannels(), 0);
    EXPECT_FALSE(dac.isAlive());
    EXPECT_EQ(dac.outputLatencyFrames(), 0u);
    EXPECT_EQ(dac.outputLatencyMs(), 0);
    EXPECT_TRUE(dac.volumeElements().empty());
    EXPECT_FALSE(dac.volume());
    EXPECT_FALSE(dac.isMuted());
    EXPECT_FALSE(dac.isListedOutput());
    // With no volume elements left there is nothing to write, so no write can fail and throw.
    EXPECT_NO_THROW(dac.setVolume(0.5F));
}

// Each raw text has to convert both ways, so a new transport needs a row here as well as both
// conversions.
TEST(AudioDevice, TransportRawValuesAndMapping) {
    const std::vector<std::pair<const char*, AudioDevice::Transport>> raw{
        {"built-in", AudioDevice::Transport::builtIn}, {"bluetooth", AudioDevice::Transport::bluetooth},
        {"bluetooth-le", AudioDevice::Transport::bluetoothLE}, {"usb", AudioDevice::Transport::usb},
        {"hdmi", AudioDevice::Transport::hdmi}, {"displayport", AudioDevice::Transport::displayPort},
        {"airplay", AudioDevice::Transport::airPlay}, {"aggregate", AudioDevice::Transport::aggregate},
        {"virtual", AudioDevice::Transport::virtualDevice}, {"other", AudioDevice::Transport::other},
    };
    for (const auto& [text, transport] : raw) {
        EXPECT_EQ(AudioDevice::rawValue(transport), text);
        EXPECT_EQ(AudioDevice::transportFromRawValue(text), transport) << text;
    }
    // Raw values match exactly, including case. Unknown text gives no transport at all, while the
    // text "other" gives Transport::other.
    EXPECT_FALSE(AudioDevice::transportFromRawValue("Built-in"));
    EXPECT_FALSE(AudioDevice::transportFromRawValue("thunderbolt"));

    SimulatedMac mac;
    // PCI has a hardware constant but no case of its own in Transport, so it ends up as other.
    auto pci = spec("pci");
    pci.transport = kAudioDeviceTransportTypePCI;
    EXPECT_EQ(AudioDevice(mac.hardware().addDevice(pci)).transport(), AudioDevice::Transport::other);
    auto le = spec("le");
    le.transport = kAudioDeviceTransportTypeBluetoothLE;
    EXPECT_EQ(AudioDevice(mac.hardware().addDevice(le)).transport(), AudioDevice::Transport::bluetoothLE);
}

// Each device here apart from "plain" differs from it in one respect, so a wrong list points at
// the filter responsible.
TEST(AudioDevice, OutputsListOnlyDevicesThatMayBeChosen) {
    SimulatedMac mac;
    auto& hw = mac.hardware();
    const auto plain = hw.addDevice(spec("plain"));
    // This device has outputs and is not hidden. Only the text of its uid, which spec() also
    // copies into the name, sets it apart from "plain" and keeps it off the list.
    auto own = spec("app.qoval.vantrel.route.0A1B");
    hw.addDevice(own);
    auto hidden = spec("hidden");
    hidden.hidden = true;
    hw.addDevice(hidden);
    auto inputOnly = spec("mic");
    // Each entry in a stream list is the channel count of one stream, so an empty output list
    // means zero output channels.
    inputOnly.outputStreams = {};
    inputOnly.inputStreams = {1};
    hw.addDevice(inputOnly);
    auto notDefault = spec("not-default");
    notDefault.canBeDefaultOutput = false;
    hw.addDevice(notDefault);
    // A failed read of the hidden flag counts as not hidden, so the device stays on the list.
    const auto unreadableHidden = hw.addDevice(spec("unreadable-hidden"));
    hw.inject(Fault{HALCall::getPropertyData, unreadableHidden, kAudioDevicePropertyIsHidden,
                    kAudioHardwareUnspecifiedError});
    // A device whose uid cannot be read is not taken for one of the app's own, so it stays on the
    // list too.
    const auto unreadableUID = hw.addDevice(spec("unreadable-uid"));
    hw.inject(Fault{HALCall::getPropertyData, unreadableUID, kAudioDevicePropertyDeviceUID,
                    kAudioHardwareUnspecifiedError});

    // Three of the seven devices remain, in the order they were added.
    EXPECT_EQ(AudioDevice::outputs(),
              (std::vector<AudioDevice>{AudioDevice(plain), AudioDevice(unreadableHidden),
                                        AudioDevice(unreadableUID)}));
    // all() applies none of these filters: it also counts the app's own, the hidden, the
    // input-only and the not-default device.
    EXPECT_EQ(AudioDevice::all().size(), 7u);
}

TEST(AudioDevice, DeviceThatVanishesDuringOutputsDropsOut) {
    SimulatedMac mac;
    auto& hw = mac.hardware();
    const auto a = hw.addDevice(spec("a"));
    const auto b = hw.addDevice(spec("b"));
    const auto c = hw.addDevice(spec("c"));
    // b goes away right after the list was read, before its properties are.
    hw.afterCall(HALCall::getPropertyData, kAudioHardwarePropertyDevices, [&] { hw.removeDevice(b); });
    // The list that outputs() read still held three IDs. The properties of b then give fallbacks,
    // among them 0 output channels, so it is filtered out without an error and the other two keep
    // their order.
    EXPECT_EQ(AudioDevice::outputs(), (std::vector<AudioDevice>{AudioDevice(a), AudioDevice(c)}));
}

TEST(AudioDevice, VolumeElementsPreferTheMainElement) {
    // In controls the key is the element number and the value holds its level and whether it can
    // be set. The last field is what volumeElements() should return.
    struct Case {
        const char* name;
        std::vector<UInt32> outputs;
        std::map<UInt32, sim::VolumeControl> controls;
        std::vector<UInt32> elements;
    };
    // A settable element 0 wins alone, even when channel elements exist. Otherwise the channels
    // are tried from 1 up to the channel count, but at least up to 2: one channel still gives {1,
    // 2}, and six channels give {5, 6} while element 7 is out of range. Elements that are absent
    // or not settable are passed over, which is why "main not settable" leaves only {2}.
    const std::vector<Case> cases{
        {"main", {2}, {{0, {0.3F, true}}, {1, {0.3F, true}}}, {0}},
        {"per channel", {2}, {{1, {0.3F, true}}, {2, {0.3F, true}}}, {1, 2}},
        {"mono device still tries 1 and 2", {1}, {{1, {0.3F, true}}, {2, {0.3F, true}}}, {1, 2}},
        {"main not settable", {2}, {{0, {0.3F, false}}, {2, {0.3F, true}}}, {2}},
        {"six channels", {6}, {{5, {0.3F, true}}, {6, {0.3F, true}}, {7, {0.3F, true}}}, {5, 6}},
        {"none", {2}, {}, {}},
    };
    for (const auto& c : cases) {
        SimulatedMac mac;
        auto s = spec(c.name);
        s.outputStreams = c.outputs;
        s.volumes = c.controls;
        const AudioDevice device(mac.hardware().addDevice(s));
        EXPECT_EQ(device.volumeElements(), c.elements) << c.name;
        EXPECT_EQ(device.hasVolume(), !c.elements.empty()) << c.name;
    }
}

// Levels are limited to the range 0 to 1 before writing, so 1.5 is stored as 1.0 and -0.5 as 0.0.
TEST(AudioDevice, SetVolumeClampsAndWritesEveryElement) {
    SimulatedMac mac;
    auto& hw = mac.hardware();
    auto channels = spec("channels");
    channels.volumes = {{1, {0.2F, true}}, {2, {0.2F, true}}};
    const AudioDevice perChannel(hw.addDevice(channels));
    // Counted before the write, so that the comparison below covers setVolume() alone.
    const int nameReads = hw.callCount(HALCall::getPropertyData, kAudioObjectPropertyName);
    perChannel.setVolume(1.5F);
    EXPECT_EQ(hw.callCount(HALCall::getPropertyData, kAudioObjectPropertyName), nameReads)
        << "the name is only read to build an error";
    EXPECT_EQ(hw.volumeOf(perChannel.id(), 1), 1.0F);
    EXPECT_EQ(hw.volumeOf(perChannel.id(), 2), 1.0F);
    perChannel.setVolume(-0.5F);
    EXPECT_EQ(perChannel.volume(), 0.0F);

    auto main = spec("main");
    // Both elements could be set, yet only the main one may change; writing element 1 as well
    // would move it from 0.2 to 0.6.
    main.volumes = {{0, {0.2F, true}}, {1, {0.2F, true}}};
    const AudioDevice mainOnly(hw.addDevice(main));
    mainOnly.setVolume(0.6F);
    EXPECT_EQ(hw.volumeOf(mainOnly.id(), 0), 0.6F);
    EXPECT_EQ(hw.volumeOf(mainOnly.id(), 1), 0.2F) << "only element 0 is written";

    const AudioDevice none(hw.addDevice(spec("none")));
    // An unchanged write count shows that setVolume() attempted nothing, which the absence of an
    // exception alone would not prove.
    const int writes = hw.callCount(HALCall::setPropertyData);
    EXPECT_NO_THROW(none.setVolume(0.5F));
    EXPECT_FALSE(none.volume());
    EXPECT_EQ(hw.callCount(HALCall::setPropertyData), writes);
}

// Elements are written in ascending order and the first failure ends the loop. Element 1 fails
// here, so element 2 keeps its old 0.2, and nothing is rolled back.
TEST(AudioDevice, FailedVolumeWriteThrowsAndStopsThere) {
    SimulatedMac mac;
    auto& hw = mac.hardware();
    auto channels = spec("dac", "USB Audio DAC");
    channels.volumes = {{1, {0.2F, true}}, {2, {0.2F, true}}};
    const AudioDevice device(hw.addDevice(channels));
    hw.inject(Fault{HALCall::setPropertyData, device.id(), kAudioDevicePropertyVolumeScalar,
                    kAudioHardwareIllegalOperationError, 1});
    // The expected error carries the device's name and the status of the failed call. The name
    // differs from the uid "dac", so using the uid in the message would be noticed.
    expectError([&] { device.setVolume(0.9F); },
                VantrelAudioError::coreAudio("set volume of USB Audio DAC", kAudioHardwareIllegalOperationError),
                "volume");
    EXPECT_EQ(hw.volumeOf(device.id(), 2), 0.2F) << "the remaining element is not written";
}

TEST(AudioDevice, SetMutedWritesWhenSettableAndNamesTheOperation) {
    SimulatedMac mac;
    auto& hw = mac.hardware();
    auto muting = spec("speakers", "Built-in Speakers");
    // The first value is the current mute state, the second says whether it can be changed.
    muting.mute = sim::MuteControl{false, true};
    const AudioDevice device(hw.addDevice(muting));
    const int nameReads = hw.callCount(HALCall::getPropertyData, kAudioObjectPropertyName);
    device.setMuted(true);
    EXPECT_EQ(hw.callCount(HALCall::getPropertyData, kAudioObjectPropertyName), nameReads);
    EXPECT_EQ(device.isMuted(), true);

    // This fault stays in force for both writes below. The verb in the error follows the requested
    // state: false gives "unmute", true gives "mute".
    hw.inject(Fault{HALCall::setPropertyData, device.id(), kAudioDevicePropertyMute, -50});
    expectError([&] { device.setMuted(false); },
                VantrelAudioError::coreAudio("unmute Built-in Speakers", -50), "unmute");
    expectError([&] { device.setMuted(true); }, VantrelAudioError::coreAudio("mute Built-in Speakers", -50),
                "mute");

    auto fixed = spec("fixed");
    // Muted, but not settable: setMuted() returns without an error and the device stays muted, so
    // callers that need to know must ask canMute() first.
    fixed.mute = sim::MuteControl{true, false};
    const AudioDevice readOnly(hw.addDevice(fixed));
    EXPECT_FALSE(readOnly.canMute());
    EXPECT_NO_THROW(readOnly.setMuted(false));
    EXPECT_EQ(readOnly.isMuted(), true);
}

// The frame count does not depend on the rate and is still 512, the buffer alone. The conversion
// to milliseconds would divide by zero, so it returns 0 instead.
TEST(AudioDevice, LatencyInMillisecondsNeedsAPositiveRate) {
    SimulatedMac mac;
    auto s = spec("zero-rate");
    s.sampleRate = 0;
    s.bufferFrameSize = 512;
    const AudioDevice device(mac.hardware().addDevice(s));
    EXPECT_EQ(device.outputLatencyFrames(), 512u);
    EXPECT_EQ(device.outputLatencyMs(), 0);
}

TEST(AudioDeviceFind, EmptyUIDReadsNothing) {
    SimulatedMac mac(sim::World::standard());
    // This has to be the first lookup in the test: the counts below are expected to be zero, and
    // the later lookups read properties.
    EXPECT_FALSE(AudioDevice::find(""));
    EXPECT_EQ(mac.hardware().callCount(HALCall::getPropertyDataSize), 0);
    EXPECT_EQ(mac.hardware().callCount(HALCall::getPropertyData), 0);
    EXPECT_EQ(AudioDevice::find("hdmi-display-0003"), AudioDevice(*mac.hardware().deviceWithUID("hdmi-display-0003")));
    EXPECT_FALSE(AudioDevice::find("HDMI-DISPLAY-0003")) << "UIDs compare exactly";
}

TEST(AudioDeviceFind, FindOutputTriesUIDsBeforeNames) {
    SimulatedMac mac;
    auto& hw = mac.hardware();
    // The uid of this input-only device is also a word in the name of the Bluetooth output below,
    // which sets up the conflict tested with "Headphones".
    auto mic = spec("Headphones", "Microphone");
    mic.outputStreams = {};
    mic.inputStreams = {1};
    hw.addDevice(mic);
    const auto phones = hw.addDevice(spec("bt-0002", "Écouteurs Bluetooth Headphones"));
    const auto byUID = hw.addDevice(spec("desk", "Desk Speakers"));
    hw.addDevice(spec("Desk", "Another"));

    EXPECT_EQ(AudioDevice::findOutput("desk"), AudioDevice(byUID));
    // The query equals no uid, so the names are searched, where part of a name is enough to match.
    EXPECT_EQ(AudioDevice::findOutput("bluetooth"), AudioDevice(phones)) << "name, other case";
    EXPECT_EQ(AudioDevice::findOutput("éCOUTEURS"), AudioDevice(phones)) << "letters beyond ASCII fold";
    // The name search alone would have found the Bluetooth device. The exact uid match on the
    // microphone decides first, and having no outputs it leads to an error, not to a second
    // attempt by name.
    expectError([] { AudioDevice::findOutput("Headphones"); },
                VantrelAudioError::noSuchDevice("Headphones"),
                "a UID of an input-only device ends the search");
    // Empty text is contained in every name, so without its own check this query would pick the
    // first output.
    expectError([] { AudioDevice::findOutput(""); }, VantrelAudioError::noSuchDevice(""), "empty");
    expectError([] { AudioDevice::findOutput("Kitchen"); }, VantrelAudioError::noSuchDevice("Kitchen"),
                "no match");
}

TEST(AudioDeviceFind, GenericFormSearchesAnyDescriptions) {
    // A minimal description with only the three properties the search asks for, so that the list
    // form can be tested without hardware.
    struct Fake final : OutputDeviceDescription {
        Fake(std::string u, std::string n, int c) : u_(std::move(u)), n_(std::move(n)), c_(c) {}
        std::string uid() const override { return u_; }
        std::string name() const override { return n_; }
        int outputChannels() const override { return c_; }
        std::string u_, n_;
        int c_;
    };
    const std::vector<Fake> list{{"a", "Living Room", 0}, {"b", "living room tv", 2}, {"c", "Room", 2}};
    // All three names contain "room" once case is folded. The first is skipped for its 0 channels,
    // so the second wins. Comparing addresses shows that the result refers into the list, which
    // therefore has to outlive it.
    EXPECT_EQ(&AudioDevice::findOutput("ROOM", list), &list[1]) << "first with channels, in order";
    EXPECT_EQ(&AudioDevice::findOutput("c", list), &list[2]);
}

// The name search folds case the same whatever the C library's locale: the
// process here stays in "C", as one that never calls setlocale does, and
// ICU's default locale stands for the user's.
class DeviceNameSearch : public ::testing::Test {
protected:
    // Passing nullptr to setlocale only queries the locale. The answer is copied into a string
    // because later setlocale calls may overwrite the C library's buffer. Both locales are saved
    // before the body changes anything.
    DeviceNameSearch() : savedCLocale_(std::setlocale(LC_ALL, nullptr)), savedUserLocale_(icu::Locale::getDefault()) {
        std::setlocale(LC_ALL, "C");
    }
    // Both locales are process-wide, so they are put back for the tests that run afterwards.
    ~DeviceNameSearch() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(savedUserLocale_, status);
        std::setlocale(LC_ALL, savedCLocale_.c_str());
    }
    // A failed ASSERT leaves only this function, not the calling test, which would go on to its
    // searches under the previous locale.
    static void useUserLocale(const char* name) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
        ASSERT_TRUE(U_SUCCESS(status)) << name;
    }

    struct Case {
        const char* what;
        std::string deviceName;
        std::string query;
        bool found;
    };
    // Searches a list of one device per case. Its uid and channel count are fixed, so only the
    // name can decide the result.
    static void expectSearches(const std::vector<Case>& cases) {
        struct Named final : OutputDeviceDescription {
            explicit Named(std::string n) : n_(std::move(n)) {}
            std::string uid() const override { return "uid"; }
            std::string name() const override { return n_; }
            int outputChannels() const override { return 2; }
            std::string n_;
        };
        for (const auto& c : cases) {
            const std::vector<Named> list{Named(c.deviceName)};
            try {
                // Success shows as a normal return and failure as an exception, so each path
                // checks the expectation for itself.
                AudioDevice::findOutput(c.query, list);
                EXPECT_TRUE(c.found) << c.what << ": found";
            } catch (const VantrelAudioError& e) {
                EXPECT_FALSE(c.found) << c.what << ": " << e.errorDescription();
                // The error has to hold the query as it was typed, not its case-folded form.
                EXPECT_EQ(e, VantrelAudioError::noSuchDevice(c.query)) << c.what;
            }
        }
    }

private:
    std::string savedCLocale_;
    icu::Locale savedUserLocale_;
};

TEST_F(DeviceNameSearch, FoldsCaseBeyondASCII) {
    useUserLocale("en_US");
    // Folding may change the length of the text: ß becomes ss, so "Straße" and "STRASSE" both turn
    // into "strasse", which comparing letter by letter would miss. Both forms of small sigma fold
    // to the same letter. Outside Turkic locales İ folds to i plus a combining dot, so "IZMIR" is
    // not found in "İzmir". The malformed name is split into two literals because the B and the
    // letters after it would otherwise be read as part of the hex escape.
    expectSearches({
        {"É and é", "Écouteurs Bluetooth", "éCOUTEURS", true},
        {"Cyrillic", "Колонки Кухня", "КОЛОНКИ", true},
        {"ß matches SS", "Straße Lautsprecher", "STRASSE", true},
        {"SS matches ß", "GRÜSSE AUS DER KÜCHE", "grüße", true},
        {"final sigma in the name", "Ηχεία Οδυσσέας", "ΟΔΥΣΣΈΑΣ", true},
        {"final sigma in the query", "ΗΧΕΊΑ ΟΔΥΣΣΈΑΣ", "οδυσσέας", true},
        {"beyond the first plane", "\U00010400\U00010401 Speakers", "\U00010428\U00010429", true},
        {"I and i outside Turkic locales", "DIŞ HOPARLÖR", "diş", true},
        {"İ is not I outside Turkic locales", "İzmir Hoparlör", "IZMIR", false},
        {"İ in both", "İzmir Hoparlör", "İZMIR", true},
        {"accents are not ignored", "Cafe Speakers", "café", false},
        {"a malformed byte does not end the search", "\xC3" "Bad Speakers", "SPEAKERS", true},
    });
}

TEST_F(DeviceNameSearch, FoldsTheLetterIAsTurkishDoes) {
    useUserLocale("tr_TR");
    expectSearches({
        {"I pairs with dotless ı", "DIŞ HOPARLÖR", "dış", true},
        {"I does not pair with i", "DIŞ HOPARLÖR", "diş", false},
        {"İ pairs with i", "İZMİR HOPARLÖR", "izmir", true},
        {"full folding still", "Straße Lautsprecher", "STRASSE", true},
    });
}

TEST(SystemOutput, ReadsAndSetsTheDefaultOutput) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    const AudioDevice speakers(*hw.deviceWithUID("BuiltInSpeakerDevice"));
    const AudioDevice dac(*hw.deviceWithUID("usb-dac-0001"));
    EXPECT_EQ(SystemOutput::current(), speakers);
    EXPECT_EQ(SystemOutput::systemSounds(), speakers);
    // Changes only the default output; the device for system sounds is a separate setting and
    // stays on the speakers.
    SystemOutput::set(dac);
    EXPECT_EQ(SystemOutput::current(), dac);
    EXPECT_EQ(SystemOutput::systemSounds(), speakers);

    // The default output is a property of the system object, not of a device, so the fault has to
    // name the system object.
    hw.inject(Fault{HALCall::setPropertyData, kAudioObjectSystemObject,
                    kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwareBadObjectError});
    expectError([&] { SystemOutput::set(speakers); },
                VantrelAudioError::coreAudio("set default output", kAudioHardwareBadObjectError), "set");

    // The first simulation is still alive with the DAC as its default, so an empty answer also
    // shows that calls go to the most recently created one.
    SimulatedMac empty;
    EXPECT_FALSE(SystemOutput::current()) << "a default output id of 0 is none";
}
