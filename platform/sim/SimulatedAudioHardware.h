#pragma once
// The simulated Mac's audio hardware: a faithful in-process model of the
// audio hardware layer behind the contract in platform/hal.
//
// It keeps the behaviour the engine relies on — reads of vanished objects
// fail, a list may grow between the size query and the read, property
// changes are announced asynchronously on each listener's queue — and lets
// tests inject faults: any call can fail with a chosen status, and code can
// run right after a chosen call (to make a list grow or a device vanish
// between two reads).
//
// Audio: processes play signals to the default output. A process tap mixes
// the processes it captures down to stereo (or mono) and, when asked, mutes
// them at their own output while an aggregate device that lists the tap runs
// its IO. Aggregates take their sub-devices in the given order, deliver their
// taps as the last input buffers of each IO cycle, and pass what their IO
// block writes on to the sub-devices. Every physical device records what it
// played, per channel (the most recent frames, bounded). runCycles() steps
// every device one IO cycle at a time, deterministically; the running program
// drives the same cycles from a real-time clock instead.
//
// Thread safety: every method may be called from any thread. Listener blocks
// are never called with the model's lock held.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hal/AudioHardwareImplementation.h"
#include "platform/sim/Signal.h"

namespace sim {

struct VolumeControl {
    Float32 value = 1.0F;
    bool settable = true;
};

struct MuteControl {
    bool muted = false;
    bool settable = true;
};

/// The AirPlay receiver behind a device: a stable identity and its name.
struct AirPlayReceiver {
    std::string id;  // UUID text
    std::string name;
};

/// Everything the model knows about one device.
struct DeviceSpec {
    std::string uid;
    std::string name;
    UInt32 transport = kAudioDeviceTransportTypeBuiltIn;
    std::vector<UInt32> outputStreams{2};  // channels per output stream
    std::vector<UInt32> inputStreams;      // channels per input stream
    bool alive = true;
    bool hidden = false;
    bool canBeDefaultOutput = true;
    Float64 sampleRate = 48000;
    UInt32 latency = 0;
    UInt32 safetyOffset = 0;
    UInt32 bufferFrameSize = 512;
    UInt32 streamLatency = 0;
    /// Volume controls in the output scope by element (0 is the main element).
    std::map<UInt32, VolumeControl> volumes;
    std::optional<MuteControl> mute;
    std::optional<AirPlayReceiver> airPlayReceiver;
};

/// One audio process object: a process that has opened audio.
struct ProcessSpec {
    SInt32 pid = 0;
    std::string bundleID;
    bool playing = false;  // running output
    Signal signal;
};

enum class HALCall {
    getPropertyDataSize,
    getPropertyData,
    setPropertyData,
    hasProperty,
    isPropertySettable,
    addListener,
    removeListener,
    createProcessTap,
    destroyProcessTap,
    createAggregateDevice,
    destroyAggregateDevice,
    createIOProc,
    startDevice,
    stopDevice,
    destroyIOProc,
};

/// Makes matching calls fail with `status`. Unset fields match everything;
/// `times` < 0 means for ever.
struct Fault {
    HALCall call;
    std::optional<AudioObjectID> object;
    std::optional<AudioObjectPropertySelector> selector;
    OSStatus status = kAudioHardwareUnspecifiedError;
    int times = -1;
};

/// What a list read does when the caller's buffer is too small for the list
/// (the list grew after the caller asked for its size).
enum class ShortListRead {
    badSizeStatus,   // fail with kAudioHardwareBadPropertySizeError
    reportFullSize,  // fill what fits and report the full size, status 0
};

class SimulatedAudioHardware final : public AudioHardwareImplementation {
public:
    SimulatedAudioHardware() = default;
    ~SimulatedAudioHardware() override;
    SimulatedAudioHardware(const SimulatedAudioHardware&) = delete;
    SimulatedAudioHardware& operator=(const SimulatedAudioHardware&) = delete;

    // The world.
    AudioObjectID addDevice(DeviceSpec spec);
    /// Unplugs a device: it leaves the device list, stops being alive, and
    /// every read of it fails from now on. A default output that leaves is
    /// replaced by the first remaining device that can be the default.
    void removeDevice(AudioObjectID device);
    std::optional<AudioObjectID> deviceWithUID(const std::string& uid) const;
    /// Disconnects an AirPlay device and connects it again: it comes back as
    /// a new device with a new session UID ("<UUID>-<digits>-Audio"), as a
    /// receiver does each time it connects. Returns the new device.
    AudioObjectID reconnectAirPlay(AudioObjectID device);
    std::vector<AudioObjectID> deviceIDs() const;
    /// Changes the default output (or alert-sound output) as the user would
    /// in the system's settings, with its notification. Choosing a device
    /// with an AirPlay receiver logs the switch as Control Center and the
    /// audio server do.
    void setDefaultOutput(AudioObjectID device);
    void setDefaultSystemOutput(AudioObjectID device);
    std::optional<Float32> volumeOf(AudioObjectID device, UInt32 element) const;
    /// Volume and mute changed from outside (keys, another program), with
    /// their notifications.
    void setVolume(AudioObjectID device, UInt32 element, Float32 value);
    void setMuted(AudioObjectID device, bool muted);

    // Processes: each change is announced as the audio system announces it
    // (the process list on the system object, running output on the process).
    AudioObjectID addProcess(ProcessSpec spec);
    void removeProcess(AudioObjectID process);
    void setProcessPlaying(AudioObjectID process, bool playing);
    std::optional<AudioObjectID> processWithPID(SInt32 pid) const;
    std::vector<AudioObjectID> processIDs() const;

    // Audio.
    void setProcessSignal(AudioObjectID process, Signal signal);
    /// Frames per IO cycle for every device (512 unless changed).
    void setCycleFrames(UInt32 frames);
    UInt32 cycleFrames() const;
    /// How many of the most recent frames each device keeps per channel.
    void setRecordLimit(std::size_t frames);
    /// Runs `count` IO cycles of the whole system. IO blocks run on their
    /// queues; each cycle waits for them. Call it from one thread at a time.
    void runCycles(int count = 1);
    /// What `device` played on `channel`, oldest first.
    std::vector<float> played(AudioObjectID device, UInt32 channel) const;
    void clearRecordings();
    /// Also writes what each device plays to "<folder>/<uid>.wav" from the
    /// next IO cycle on, so that a person can listen to it.
    void recordTo(const std::filesystem::path& folder);
    /// Drives IO cycles in real time (one every cycleFrames / 48 kHz) on a
    /// thread of its own, until stopped or destroyed.
    void startRealTimeClock();
    void stopRealTimeClock();
    /// True on a thread while it runs an IO block.
    static bool isInsideIOBlock() noexcept;

    std::vector<AudioObjectID> tapIDs() const;
    std::optional<CATapDescription> tapDescription(AudioObjectID tap) const;
    /// Every aggregate device, private ones included.
    std::vector<AudioObjectID> aggregateIDs() const;
    std::optional<PropertyList::Dictionary> aggregateDescription(AudioObjectID device) const;
    int ioProcCount() const;

    // Fault injection.
    void inject(Fault fault);
    void clearFaults();
    /// Runs `action` right after the next `times` calls of `call` for
    /// `selector` have returned (outside the model's lock).
    void afterCall(HALCall call, AudioObjectPropertySelector selector, std::function<void()> action,
                   int times = 1);
    void setShortListRead(ShortListRead behaviour);
    /// How many calls of `call` (for `selector`, when given) were made.
    int callCount(HALCall call, std::optional<AudioObjectPropertySelector> selector = {}) const;
    /// How many property listeners are registered (on `object`, when given).
    int listenerCount(std::optional<AudioObjectID> object = {}) const;

    // AudioHardwareImplementation.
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

private:
    struct Aggregate {
        PropertyList::Dictionary description;
        std::string master;
        std::vector<std::string> subdeviceUIDs;
        std::vector<std::string> tapUIDs;
        bool isPrivate = true;
        bool stacked = false;
        std::vector<AudioObjectID> active;  // present sub-devices, in order
    };
    struct Device {
        DeviceSpec spec;
        std::vector<AudioObjectID> outputStreamIDs;
        std::vector<AudioObjectID> inputStreamIDs;
        std::optional<Aggregate> aggregate;
        std::vector<std::vector<float>> played;  // per output channel
        std::shared_ptr<WavWriter> wav;
    };
    struct Tap {
        CATapDescription description;
    };
    struct Process {
        ProcessSpec spec;
        SignalPlayer player;
        std::vector<float> block;  // this cycle's stereo frames
    };
    struct Stream {
        AudioObjectID device;
        UInt32 latency;
    };
    struct Listener {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        std::shared_ptr<DispatchQueue> queue;
        AudioObjectPropertyListenerBlock block;
    };
    struct Hook {
        HALCall call;
        AudioObjectPropertySelector selector;
        std::function<void()> action;
        int times;
    };
    struct Notification {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
    };
    // A property's value as the model holds it.
    struct Value;
    class Call;

    std::optional<OSStatus> takeFault(HALCall call, AudioObjectID object,
                                      AudioObjectPropertySelector selector);
    std::vector<std::function<void()>> takeHooks(HALCall call, AudioObjectPropertySelector selector);
    OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address, Value& out) const;
    bool settable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                  OSStatus& status) const;
    void changed(AudioObjectID object, AudioObjectPropertySelector selector,
                 AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                 AudioObjectPropertyElement element = kAudioObjectPropertyElementMain);
    void deliver(std::vector<Notification> notifications);
    AudioObjectID replacementDefault() const;
    void runCycle();
    void refreshAggregates();
    std::optional<AudioObjectID> findDevice(const std::string& uid) const;
    std::vector<AudioObjectID> capturedBy(const CATapDescription& tap) const;
    // Runs `change` under the lock and then delivers what it announced.
    template <class Change>
    void mutate(Change&& change);

    mutable std::mutex mutex_;
    AudioObjectID nextID_ = 100;
    std::map<AudioObjectID, Device> devices_;
    std::vector<AudioObjectID> deviceOrder_;
    std::map<AudioObjectID, Stream> streams_;
    std::map<AudioObjectID, Process> processes_;
    std::map<AudioObjectID, Tap> taps_;
    std::map<AudioDeviceIOProcID, std::shared_ptr<VantrelIOProc>> procs_;
    UInt32 cycleFrames_ = 512;
    std::size_t recordLimit_ = 1 << 16;
    std::mutex ioMutex_;  // held by a running cycle; stopping IO waits for it
    std::thread clock_;
    std::optional<std::filesystem::path> recordFolder_;
    std::atomic<bool> clockRunning_{false};
    std::vector<AudioObjectID> processOrder_;
    AudioObjectID defaultOutput_ = kAudioObjectUnknown;
    AudioObjectID defaultSystemOutput_ = kAudioObjectUnknown;
    std::vector<Listener> listeners_;
    std::vector<Notification> pending_;  // filled under the lock, delivered after it
    std::vector<Fault> faults_;
    std::vector<Hook> hooks_;
    ShortListRead shortListRead_ = ShortListRead::badSizeStatus;
    std::map<std::pair<HALCall, AudioObjectPropertySelector>, int> calls_;
};

}  // namespace sim
