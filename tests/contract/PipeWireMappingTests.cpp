// How PipeWire's properties become what the contract answers, for the cards
// and sandboxes a test bed does not have.
#include <gtest/gtest.h>

#include <csignal>

#include "platform/pipewire/PipeWireAudioHardware.h"
#include "tests/support/ChildProcess.h"

namespace {

using Properties = std::map<std::string, std::string>;

// The rows fix which property wins when several are present. A profile that names HDMI or
// DisplayPort outranks the pci bus: pci with hdmi-stereo-extra1 is HDMI, pci with analog-stereo is
// built in. node.virtual outranks the API: jack alone is unknown, jack with it is virtual.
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
    // EXPECT, not ASSERT, so that one wrong row does not hide the rows after it.
    for (const auto& c : cases) {
        EXPECT_EQ(pipewire::transportOf(c.properties), c.transport) << c.name;
    }
}

// Each row takes away the source that answered in the row before, so that the next in line has to
// answer. In the third row the application id is gone, and the desktop file's example-player wins
// over the binary's player. With nothing left the answer is an empty string.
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

// A value that is too large is dropped whole rather than cut down: the count of 100 gives way to
// the three positions FL,FR,LFE, while 65 positions with no count beside them leave only the
// default, 2.
TEST(PipeWireMapping, ASinksChannelsAreBelievedUpToWhatPipeWireCarries) {
    std::string many;
    // i runs from 0 to 64, which makes 65 names. The string has to be complete before the table
    // below, which copies it.
    for (int i = 0; i < 65; ++i) many += "AUX" + std::to_string(i) + ",";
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
    // In these rows application.process.id counts when client.api is pipewire-pulse, so 39540 wins
    // over 5825, or when there is no socket PID, as with 77. Otherwise the socket's PID wins, 400
    // over 2. Zero and negative numbers are no PID, and 12x is not read as 12.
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
    struct Case {
        const char* name;
        const char* file;
        bool samePid;
        const char* identifier;
    };
    // The identifier is the file name without its directory and .desktop ending; the other dots
    // stay, as in org.example.Player. An empty variable names nothing, even when the PID matches.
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
        // The outer shell expands $$ to its own PID and exec keeps that PID, so the variable
        // equals child.pid(); 1 stands for some other process. The exec is needed: an export alone
        // does not change the environment that Linux shows for a running process.
        ChildProcess child("/bin/sh", {"-c", "export GIO_LAUNCHED_DESKTOP_FILE_PID=" + pid +
                                                 "; exec /bin/sh -c 'echo ready >&2; while :; do sleep 1; done'"},
                           {{"GIO_LAUNCHED_DESKTOP_FILE", c.file}});
        ASSERT_TRUE(child.waitForLine("ready")) << c.name;
        EXPECT_EQ(pipewire::desktopFileOf(child.pid()), c.identifier) << c.name;
        // The inner shell loops until a signal ends it, so the signal has to come before wait().
        child.signal(SIGTERM);
        child.wait();
    }
    // Numbers that cannot be a process's PID give the same empty string as a process without a
    // desktop file.
    EXPECT_EQ(pipewire::desktopFileOf(0), "");
    EXPECT_EQ(pipewire::desktopFileOf(-5), "");
}

}  // namespace
