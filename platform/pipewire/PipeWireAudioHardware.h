#pragma once
// The audio hardware contract on the user's PipeWire: real output devices
// and real applications on a Linux desktop.
//
// What PipeWire has and what the program sees:
//  - devices are the Audio/Sink nodes: UID node.name, name node.description,
//    transport from the device's API, bus and profile, channels and sample
//    rate from the node's properties, volume (on the cubic scale PipeWire's
//    tools show) and mute from its Props, alive while the node exists;
//  - the default output (and default system output) is the sink named by
//    default.audio.sink in the "default" metadata; setting it writes
//    default.configured.audio.sink, which the session manager acts on, so the
//    change is announced only once it has made it;
//  - a process is every application whose client plays Stream/Output/Audio
//    streams, one object per process id: running output while one of its
//    streams runs.
// Object IDs are the program's own, never PipeWire's: PipeWire reuses ids,
// and a read of an object that left must fail rather than answer for a
// newcomer.
//
// Threads: PipeWire's events run on a thread loop of this object's own; it
// keeps a snapshot of the model under a mutex, so every contract call may
// come from any thread and reads never wait for PipeWire. Listener blocks are
// handed to their queues, never called on the loop's thread or under a lock.
//
// Routing:
//  - a tap of processes is a null sink of its own, gone with the program,
//    into which the processes' streams are moved (target.object in the
//    "default" metadata); streams they open later follow, and each goes
//    back where it was when it leaves the tap or the tap goes. A tap of a
//    device reads that device's sink, a tap of everything the default sink;
//  - a private aggregate is the program's own record of its sub-devices,
//    clock and taps;
//  - a public stacked aggregate (several devices at once as the system's
//    output) is a null sink that lingers, as a sound card's sink stays, with
//    links that linger from its monitor to each sub-device's sink: it plays
//    on after the program ends (or is killed) until someone removes it, and
//    the next start finds it by its UID. Its composition changes in place:
//    links to sub-devices that left the list go, links to new ones (and to
//    ones that come back) are made. Each channel goes to the sub-device's
//    channel of the same name (a mono device gets the left one), and
//    PipeWire's own clocking (priority.driver) decides which device drives;
//  - an IO block runs on one filter node of the program's own, which the
//    program links from the tap's sink to each sub-device channel by
//    channel name, so that the devices play in the same cycle what the tap
//    took (PipeWireRouteIO);
//  - should the program be killed, a stream guardian puts the streams it
//    moved back where they were (StreamGuardian).

#include <map>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/hal/AudioHardwareImplementation.h"

namespace pipewire {

/// PipeWire could not be reached or set up; the message says why in one line.
class PipeWireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PipeWireAudioHardware final : public AudioHardwareImplementation {
public:
    /// Connects to the PipeWire of this session (PIPEWIRE_REMOTE, else the
    /// runtime folder's "pipewire-0") and returns once the first view of its
    /// objects is complete. Throws PipeWireError when it is not reachable.
    static std::shared_ptr<PipeWireAudioHardware> connect();
    ~PipeWireAudioHardware() override;
    PipeWireAudioHardware(const PipeWireAudioHardware&) = delete;
    PipeWireAudioHardware& operator=(const PipeWireAudioHardware&) = delete;

    /// "PipeWire <version> at <socket>", for the launch line.
    std::string serverDescription() const;

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32* outSize) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             UInt32* ioSize, void* outData) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             UInt32 size, const void* data) override;
    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
    OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                bool* outSettable) override;
    OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         std::shared_ptr<DispatchQueue> queue,
                         AudioObjectPropertyListenerBlock listener) override;
    OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                            const std::shared_ptr<DispatchQueue>& queue,
                            const AudioObjectPropertyListenerBlock& listener) override;
    OSStatus createProcessTap(const CATapDescription& description, AudioObjectID* outTap) override;
    OSStatus destroyProcessTap(AudioObjectID tap) override;
    OSStatus createAggregateDevice(const PropertyList& description,
                                   AudioObjectID* outDevice) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;
    OSStatus createIOProc(AudioObjectID device, std::shared_ptr<DispatchQueue> queue,
                          AudioDeviceIOBlock block, AudioDeviceIOProcID* outProc) override;
    OSStatus startDevice(AudioObjectID device, AudioDeviceIOProcID proc) override;
    OSStatus stopDevice(AudioObjectID device, AudioDeviceIOProcID proc) override;
    OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) override;

    struct Connection;

private:
    PipeWireAudioHardware();
    OSStatus setTapDescription(AudioObjectID tap, UInt32 size, const void* data);
    OSStatus setDeviceControl(AudioObjectID device, AudioObjectPropertySelector selector, UInt32 size,
                              const void* data);
    OSStatus setComposition(AudioObjectID device, UInt32 size, const void* data);
    OSStatus createMultiOutput(const PropertyList::Dictionary& description, AudioObjectID* outDevice);
    OSStatus destroyMultiOutput(AudioObjectID device);
    std::unique_ptr<Connection> connection_;
};

/// The transport a sink's properties describe (its own over its device's):
/// Bluetooth for bluez5 (Bluetooth LE for its LE Audio profiles), AirPlay
/// for the sinks of module-raop-sink, USB on the USB bus, HDMI or
/// DisplayPort by the card profile, built-in for other ALSA and PCI devices,
/// virtual for sinks with no device behind them (null sinks, combine sinks,
/// loopbacks). A node's factory (api.alsa.*, api.bluez5.*) tells its API
/// while its device's properties are not known yet.
UInt32 transportOf(const std::map<std::string, std::string>& properties);

/// The desktop file (without folder or ".desktop") that the process `pid`
/// was launched from, as GLib records it in the environment of what it
/// launches; empty when unknown, unreadable, or inherited from a parent.
std::string desktopFileOf(long pid);

/// A sink's channels: audio.channels, else the count of audio.position;
/// 2 when neither says, or says more than PipeWire carries (64).
UInt32 channelsOf(const std::map<std::string, std::string>& properties);

/// The process a stream comes from. For a native client, the PID the server
/// saw on its socket (what an app says of itself is its sandbox's numbering
/// inside Flatpak); for a stream of pipewire-pulse, whose socket is the one
/// pipewire-pulse holds for all its clients, the PID it gives the stream.
/// Nothing when neither is a valid PID. `properties` are the stream's over
/// its client's.
std::optional<long> processIDOf(const std::map<std::string, std::string>& properties);

/// The identifier that stands for a bundle identifier: the Flatpak app id
/// when sandboxed, else application.id, else the desktop file the process
/// was launched from (`desktopFile`, without folder or ".desktop"), else the
/// process's binary. `properties` are the stream's over its client's.
std::string applicationIdentifierOf(const std::map<std::string, std::string>& properties,
                                    const std::string& desktopFile);

/// What an application calls itself: application.name (without the ALSA
/// plugin's "PipeWire ALSA [...]" around it), else its binary; empty when
/// neither is said. `properties` are the stream's over its
/// client's, so pw-play is "pw-play" though its binary is pw-cat. Only
/// what is shown: the key of its saved routes is applicationIdentifierOf.
std::string applicationNameOf(const std::map<std::string, std::string>& properties);

}  // namespace pipewire
