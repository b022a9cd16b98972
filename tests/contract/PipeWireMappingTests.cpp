// How PipeWire's properties become what the contract answers, for the cards
// and sandboxes a test bed does not have.
#include <gtest/gtest.h>

#include <csignal>

#include "platform/pipewire/AudioApplications.h"
#include "platform/pipewire/PipeWireAudioHardware.h"
#include "tests/support/ChildProcess.h"

namespace {

using Properties = std::map<std::string, std::string>;

// Each row is a complete input: a key left out means PipeWire did not report it. The function sees
// nothing but this map, so every ranking between properties has to show in a row where two of them
// disagree.
TEST(PipeWireMapping, TransportComesFromTheDevicesAPIBusAndProfile) {
    struct Case {
        const char* name;
        Properties properties;
        UInt32 transport;
    };
    // Rows that differ in one property fix the order of the checks. On the "pci" bus,
    // "analog-stereo" is built-in but "hdmi-stereo-extra1" is HDMI, so the profile is looked at
    // before the bus decides. "jack" alone is unknown, and with node.virtual it is virtual. The
    // AirPlay receiver also carries node.virtual=true and must still come out as AirPlay, so
    // testing the virtual flag first would break that row. "bluez5" is classic Bluetooth until a
    // "bap-sink" profile makes it LE.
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
        // Before its card's properties are known, a node's factory says
        // what it is.
        {"a card's node alone", {{"factory.name", "api.alsa.pcm.sink"}, {"node.name", "alsa_output.pci-0000_00_1f.3"}},
         kAudioDeviceTransportTypeBuiltIn},
        {"a Bluetooth node alone", {{"factory.name", "api.bluez5.a2dp.sink"}}, kAudioDeviceTransportTypeBluetooth},
        {"a Bluetooth node by its address", {{"api.bluez5.address", "00:11:22:33:44:55"}},
         kAudioDeviceTransportTypeBluetooth},
        {"Bluetooth LE Audio", {{"device.api", "bluez5"}, {"api.bluez5.profile", "bap-sink"}},
         kAudioDeviceTransportTypeBluetoothLE},
        {"an AirPlay receiver module-raop-discover found",
         {{"raop.ip", "192.168.1.20"}, {"raop.hostname", "Kitchen"}, {"node.name", "raop_sink.Kitchen.local.192.168.1.20.7000"},
          {"node.virtual", "true"}},
         kAudioDeviceTransportTypeAirPlay},
        {"an AirPlay sink by its name alone", {{"node.name", "raop_sink.Kitchen.local"}}, kAudioDeviceTransportTypeAirPlay},
        {"a loopback's sink", {{"node.name", "input.loopback"}, {"node.virtual", "true"}, {"node.group", "loopback-1"}},
         kAudioDeviceTransportTypeVirtual},
    };
    // EXPECT lets the remaining rows run after one fails, and the row's name in the message tells
    // which one it was.
    for (const auto& c : cases) {
        EXPECT_EQ(pipewire::transportOf(c.properties), c.transport) << c.name;
    }
}

TEST(PipeWireMapping, TheApplicationIsNamedBySandboxThenIdThenDesktopFileThenBinary) {
    // The desktop file is given as a bare identifier, in the form desktopFileOf returns: no
    // directory and no ".desktop". An empty string means there is none.
    struct Case {
        const char* name;
        Properties properties;
        const char* desktopFile;
        const char* identifier;
    };
    // The binary and both ids are present at once, so the row using this map shows that the
    // sandbox's id wins over all the other sources, not just that it is read.
    const Properties everything{{"pipewire.access.portal.app_id", "org.example.Sandboxed"},
                                {"application.id", "org.example.Player"},
                                {"application.process.binary", "player"}};
    // Going down the table, each row loses the strongest source of the row before: first the
    // portal's id, then application.id, then the desktop file, then the binary. With nothing left
    // the identifier is empty, and no placeholder is made up that unrelated apps would share as a
    // key.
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
    // The desktop file is an argument of its own because it comes from the process's environment
    // and not from PipeWire's properties.
    for (const auto& c : cases) {
        EXPECT_EQ(pipewire::applicationIdentifierOf(c.properties, c.desktopFile), c.identifier) << c.name;
    }
}

// Real clients as the daemon reports them: the name is what a person
// sees, the identifier is the key the app's saved routes use, the same run
// after run.
TEST(PipeWireMapping, AnAppIsKeyedByIdThenDesktopFileThenBinaryAndNamedAsItCallsItself) {
    struct Case {
        const char* name;
        Properties properties;  // the stream's over its client's
        const char* desktopFile;
        const char* key;
        const char* shown;
    };
    // The telling rows are those where key and name differ: pw-play is keyed "pw-cat" but shown as
    // "pw-play". The ALSA plugin's wrapping is taken off the name, so "PipeWire ALSA [aplay]" is
    // shown as "aplay"; with empty brackets there is nothing to take out and the whole text stays.
    // Without application.name the binary serves as the name too.
    const Case cases[] = {
        {"pw-play, whose binary is pw-cat",
         {{"application.name", "pw-play"}, {"application.process.binary", "pw-cat"}}, "", "pw-cat", "pw-play"},
        {"paplay through pipewire-pulse, whose binary is pacat",
         {{"application.name", "paplay"}, {"application.process.binary", "pacat"}, {"client.api", "pipewire-pulse"}},
         "", "pacat", "paplay"},
        {"aplay through the ALSA plugin",
         {{"application.name", "PipeWire ALSA [aplay]"}, {"application.process.binary", "aplay"}, {"client.api", "alsa"}},
         "", "aplay", "aplay"},
        {"an ALSA client the plugin could not name", {{"application.name", "PipeWire ALSA []"}}, "", "",
         "PipeWire ALSA []"},
        {"a GStreamer pipeline",
         {{"application.name", "gst-launch-1.0"}, {"application.process.binary", "gst-launch-1.0"}}, "",
         "gst-launch-1.0", "gst-launch-1.0"},
        {"a browser launched from its desktop file",
         {{"application.name", "Firefox"}, {"application.process.binary", "firefox-esr"}}, "firefox-esr", "firefox-esr",
         "Firefox"},
        {"an app that gives its id",
         {{"application.id", "org.gnome.Totem"}, {"application.name", "Videos"}, {"application.process.binary", "totem"}},
         "", "org.gnome.Totem", "Videos"},
        {"a sandboxed app",
         {{"pipewire.access.portal.app_id", "org.example.Player"}, {"application.name", "Player"},
          {"application.process.binary", "player"}},
         "", "org.example.Player", "Player"},
        {"only a binary", {{"application.process.binary", "speaker-test"}}, "", "speaker-test", "speaker-test"},
        {"nothing said", {}, "", "", ""},
    };
    for (const auto& c : cases) {
        // Routes are saved under this key, so a change in the order of its sources would leave
        // existing users' routes unmatched.
        EXPECT_EQ(pipewire::applicationIdentifierOf(c.properties, c.desktopFile), c.key) << c.name;
        // No desktop file is passed here, so Firefox is shown by what it calls itself;
        // personsNameOf is what puts a desktop entry's name above that.
        EXPECT_EQ(pipewire::applicationNameOf(c.properties), c.shown) << c.name;
    }
}

// What the panel shows: the desktop entry's name when one is found, else
// what the app calls itself, else its key.
TEST(PipeWireMapping, APersonKnowsAnAppByItsDesktopEntryThenItsOwnNameThenItsKey) {
    // The entry's name, the app's own name and the key are spelled differently ("Firefox ESR",
    // "Firefox", "firefox-esr"), so taking the wrong one fails the test.
    const pipewire::DesktopEntry firefox{"/usr/share/applications/firefox-esr.desktop", "Firefox ESR", "firefox-esr"};
    struct Case {
        const char* name;
        std::optional<pipewire::DesktopEntry> entry;
        const char* ownName;
        const char* key;
        const char* shown;
    };
    // The two sources are absent in different ways: no desktop entry is nullopt, while an app that
    // says nothing of itself has an empty name. Both must fall through to the next source.
    const Case cases[] = {
        {"with a desktop entry", firefox, "Firefox", "firefox-esr", "Firefox ESR"},
        {"with none", std::nullopt, "paplay", "pacat", "paplay"},
        {"saying nothing of itself", std::nullopt, "", "speaker-test", "speaker-test"},
    };
    for (const auto& c : cases) EXPECT_EQ(pipewire::personsNameOf(c.entry, c.ownName, c.key), c.shown) << c.name;
}

TEST(PipeWireMapping, ASinksChannelsAreBelievedUpToWhatPipeWireCarries) {
    std::string many;
    // Runs from AUX0 to AUX64, which makes 65 positions, each followed by a comma.
    for (int i = 0; i < 65; ++i) many += "AUX" + std::to_string(i) + ",";
    // A value out of range is dropped, not clamped. A count of 100 gives way to the positions
    // FL,FR,LFE and yields 3, and the list of 65 positions yields the stereo default of 2.
    // Brackets and spaces only separate: "[ FL FR ]" is two channels, not four.
    const struct {
        const char* name;
        Properties properties;
        UInt32 channels;
    } cases[] = {
        {"counted", {{"audio.channels", "6"}}, 6},
        {"positions", {{"audio.position", "FL,FR,FC"}}, 3},
        {"positions in brackets", {{"audio.position", "[ FL FR ]"}}, 2},
        {"a count beyond PipeWire's", {{"audio.channels", "100"}, {"audio.position", "FL,FR,LFE"}}, 3},
        {"more positions than PipeWire carries", {{"audio.position", many}}, 2},
        {"nothing said", {}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(pipewire::channelsOf(c.properties), c.channels) << c.name;
}

// Every stream of pipewire-pulse comes through pipewire-pulse's own socket:
// taking that PID would make all such apps one process, and routing one of
// them would move them all.
TEST(PipeWireMapping, AStreamsProcessIsTheSocketsPeerOrWhatPipewirePulseSaysOfIt) {
    struct Case {
        const char* name;
        Properties properties;
        std::optional<long> pid;
    };
    // For a native client the socket's PID wins over the client's own claim, 400 over 2. For
    // pipewire-pulse it is the other way round, 39540 over 5825, with the socket's PID left as the
    // fallback. Zero and negative numbers are refused from either source, and "12x" is refused
    // whole instead of being read as 12.
    const Case cases[] = {
        {"a native client", {{"pipewire.sec.pid", "400"}, {"application.process.id", "2"}}, 400},
        {"a native client that says nothing of itself", {{"pipewire.sec.pid", "400"}}, 400},
        {"a stream of pipewire-pulse",
         {{"pipewire.sec.pid", "5825"}, {"application.process.id", "39540"}, {"client.api", "pipewire-pulse"}},
         39540},
        {"a stream of pipewire-pulse that gives no PID",
         {{"pipewire.sec.pid", "5825"}, {"client.api", "pipewire-pulse"}}, 5825},
        {"only what the app says", {{"application.process.id", "77"}}, 77},
        {"no valid PID", {{"pipewire.sec.pid", "0"}, {"application.process.id", "-3"}}, std::nullopt},
        {"a PID that is no number", {{"pipewire.sec.pid", "12x"}}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pipewire::processIDOf(c.properties), c.pid) << c.name;
}

// GLib leaves the desktop file in the environment of what it launches and of
// everything that program starts in turn; only the process it names was
// launched from it.
TEST(PipeWireMapping, ADesktopFileNamesOnlyTheProcessLaunchedFromIt) {
    // samePid says whether the PID variable names the child itself or another process.
    struct Case {
        const char* name;
        const char* file;
        bool samePid;
        const char* identifier;
    };
    // Only the directory and the final ".desktop" go; the dots within "org.example.Player" stay.
    // An empty file name gives an empty identifier even when the PID matches.
    const Case cases[] = {
        {"launched from it", "/usr/share/applications/org.example.Player.desktop", true, "org.example.Player"},
        {"a bare file name", "mpv.desktop", true, "mpv"},
        {"inherited from the launched program", "/usr/share/applications/org.gnome.Terminal.desktop", false, ""},
        {"empty", "", true, ""},
    };
    for (const auto& c : cases) {
        // The inner shell, with both variables in its environment, keeps
        // the outer shell's PID, and runs on after "ready" (an exec then
        // would leave its environment unreadable for a moment).
        const std::string pid = c.samePid ? "$$" : "1";
        // The outer shell expands $$ to its own PID, and exec keeps that PID, so the variable
        // matches child.pid(). The second exec is needed because an exported variable shows up
        // only in the environment a newly executed program starts with. With "1" the variable
        // names another process, as it would for a program that inherited it.
        ChildProcess child("/bin/sh", {"-c", "export GIO_LAUNCHED_DESKTOP_FILE_PID=" + pid +
                                                 "; exec /bin/sh -c 'echo ready >&2; while :; do sleep 1; done'"},
                           {{"GIO_LAUNCHED_DESKTOP_FILE", c.file}});
        // Before "ready" the child may still be the outer shell, whose starting environment lacks
        // the PID variable, so reading it then would test the wrong state.
        ASSERT_TRUE(child.waitForLine("ready")) << c.name;
        EXPECT_EQ(pipewire::desktopFileOf(child.pid()), c.identifier) << c.name;
        // The inner shell loops forever, so without the signal the wait below would not return.
        child.signal(SIGTERM);
        child.wait();
    }
    // Neither number can be a process of its own, so the answer is the same empty string as for a
    // process without a desktop file, and callers need no separate check.
    EXPECT_EQ(pipewire::desktopFileOf(0), "");
    EXPECT_EQ(pipewire::desktopFileOf(-5), "");
}

}  // namespace
