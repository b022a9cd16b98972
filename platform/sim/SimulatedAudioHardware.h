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
// Audio: processes play signals at 48 kHz to the default output. Every
// device runs on a clock of its own, at its sample rate and buffer size, and
// what reaches it from another rate is converted (libsamplerate). A process tap
// mixes the processes it captures down to stereo (or mono) and, when asked,
// mutes them at their own output while an aggregate device that lists the
// tap runs its IO; a device tap hears what is sent to one stream of a device,
// routes included, except the processes it leaves out. An aggregate runs its
// IO on its clock device's clock, takes its sub-devices in the given order,
// delivers its taps as the last input buffers of each IO cycle, and passes
// what its IO block writes on to the sub-devices. Every physical device keeps
// what it played, per channel (the most recent frames, bounded), and can
// write it to a sound file. runCycles() and runFor() step the clocks in
// virtual time, deterministically; the running program drives them in real
// time instead, and only while some IO runs or a recording is on.
//
// An aggregate's sub-devices change in place when its
// kAudioAggregateDevicePropertyComposition is set (to a CFDictionaryRef of
// the same UID and privacy), announced on the composition and the sub-device
// lists. Tests can have that change, or one of a default output, made and
// announced late or never (reportLate).
//
// The audio system outlives the process, as the real audio server does: with
// keepStateIn(), the public aggregates that programs create, the default
// outputs and the volumes and mutes that are set are written through to a
// state file that every process of the user shares (AudioSystemStateFile.h),
// and a hardware that starts on it creates and sets them again. Private
// aggregates, taps and IO blocks belong to the process that made them.
//
// Thread safety: every method may be called from any thread. Listener blocks
// are never called with the model's lock held.
//
// Its implementation, file by file: the world (SimulatedDevicesAndProcesses),
// properties and their listeners (SimulatedProperties), taps, aggregates and
// IO blocks (SimulatedTapsAndAggregates), the IO cycle and what devices
// played (SimulatedIOCycle), the clocks (SimulatedClocks), faults and late
// changes (SimulatedFaultsAndLateChanges), the lasting state
// (SimulatedAudioSystemState).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Time.h"
#include "platform/hal/AudioHardwareImplementation.h"
#include "platform/sim/AudioSystemStateFile.h"
#include "platform/sim/Recording.h"
#include "platform/sim/Signal.h"
#include "platform/sim/SoundFeed.h"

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

/// A change that setting a property accepts (status 0) while the audio
/// system makes it, and announces it, only later or never: until then reads
/// give the old value and listeners hear nothing. A later change of the same
/// property of the same object waits for it and follows it at once. (A
/// change refused outright is a Fault on HALCall::setPropertyData with the
/// property's selector.)
struct LateReport {
    /// kAudioAggregateDevicePropertyComposition (of an aggregate),
    /// kAudioHardwarePropertyDefaultOutputDevice or
    /// kAudioHardwarePropertyDefaultSystemOutputDevice (of the system object).
    AudioObjectPropertySelector selector;
    /// The object set; unset matches every object.
    std::optional<AudioObjectID> object;
    /// How much later, on the main run loop's clock (virtual in tests); unset:
    /// never, the call "succeeds" and nothing changes.
    std::optional<Nanos> delay;
    /// How many changes it applies to; < 0 means for ever.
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
    SimulatedAudioHardware();
    ~SimulatedAudioHardware() override;
    SimulatedAudioHardware(const SimulatedAudioHardware&) = delete;
    SimulatedAudioHardware& operator=(const SimulatedAudioHardware&) = delete;

    // The world.
    /// Plugs a device in. While there is no default output (or alert-sound
    /// output), the first device that can be one becomes it.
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
    /// Connects the AirPlay device `spec` describes under a new session UID,
    /// as a receiver that was away does. Returns the new device.
    AudioObjectID connectAirPlay(DeviceSpec spec);
    std::vector<AudioObjectID> deviceIDs() const;
    /// What the model knows of a device that is plugged in.
    std::optional<DeviceSpec> deviceSpec(AudioObjectID device) const;
    AudioObjectID defaultOutput() const;
    /// Changes the default output (or alert-sound output) as the user would
    /// in the system's settings, with its notification. Choosing a device
    /// with an AirPlay receiver logs the switch as Control Center and the
    /// audio server do. Both are kept in the state file; a default that
    /// moves because its device was unplugged is not (the device may come
    /// back), one that moves because its aggregate was destroyed is.
    void setDefaultOutput(AudioObjectID device);
    void setDefaultSystemOutput(AudioObjectID device);
    std::optional<Float32> volumeOf(AudioObjectID device, UInt32 element) const;
    /// Volume and mute changed from outside (keys, another program), with
    /// their notifications.
    void setVolume(AudioObjectID device, UInt32 element, Float32 value);
    void setMuted(AudioObjectID device, bool muted);

    // The lasting state.
    /// Keeps the audio system's lasting state in the state file at `path`
    /// from now on, writing each change through before the call that made it
    /// returns. Unless `fresh`, what the file holds is applied first: its
    /// public aggregates are created again (with new object IDs; one whose
    /// UID a device here already has is left out with a log line), its
    /// defaults, volumes and mutes are set where their devices and controls
    /// exist. With `fresh` the file is replaced by this hardware's own state:
    /// its public aggregates and default outputs, no volumes or mutes. A file
    /// that cannot be read is moved aside (AudioSystemStateFile.h). Call it
    /// once, after the world's devices are in place and before anyone else
    /// uses the hardware.
    void keepStateIn(const std::filesystem::path& path, bool fresh);
    /// The state file in use, if any.
    std::optional<std::filesystem::path> stateFile() const;

    // Processes: each change is announced as the audio system announces it
    // (the process list on the system object, running output on the process).
    AudioObjectID addProcess(ProcessSpec spec);
    void removeProcess(AudioObjectID process);
    void setProcessPlaying(AudioObjectID process, bool playing);
    std::optional<AudioObjectID> processWithPID(SInt32 pid) const;
    std::vector<AudioObjectID> processIDs() const;
    /// A process as the model knows it, but for its signal's samples (a
    /// whole sound file may be behind them).
    std::optional<ProcessSpec> processSpec(AudioObjectID process) const;

    // Audio.
    void setProcessSignal(AudioObjectID process, Signal signal);
    /// How many of the most recent frames each device keeps per channel.
    void setRecordLimit(std::size_t frames);
    /// Runs the clocks for `count` periods of 512 frames at 48 kHz: every
    /// device plays what falls in that time at its own rate and buffer size,
    /// and IO blocks run on their queues (each cycle waits for them). Call it
    /// from one thread at a time.
    void runCycles(int count = 1);
    void runFor(std::chrono::nanoseconds duration);
    /// What `device` played on `channel`, oldest first.
    std::vector<float> played(AudioObjectID device, UInt32 channel) const;
    void clearRecordings();
    /// Also writes what each device plays to a sound file from its next IO
    /// cycle on (see Recording.h for `target`: a folder or "folder/*.flac"),
    /// each file at most `limit` long. A target that cannot be used is
    /// logged and nothing is written; so is a file that cannot be created.
    void recordTo(const std::filesystem::path& target,
                  std::chrono::seconds limit = std::chrono::hours(1));
    /// Whether recordTo() was given a target it can write to.
    bool isRecording() const;
    /// While on, each physical device keeps the peak of what it plays, and
    /// the real-time clock runs as it does for a recording, so that a
    /// person can watch the levels with no route playing.
    void setLevelMetering(bool on);
    /// The highest absolute sample `device` played on any channel since the
    /// last call (0 when metering is off or the device is gone), and starts
    /// the next peak.
    float takePeakLevel(AudioObjectID device);
    /// Drives the clocks in real time on a thread of its own, until stopped
    /// or destroyed. The thread sleeps while no IO runs and nothing records.
    void startRealTimeClock();
    void stopRealTimeClock();
    /// Whether the real-time clock has cycles to run (else it sleeps).
    bool needsRealTimeClockForTesting() const;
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
    /// Runs `action` right before the next `times` calls of `call` for
    /// `selector` do anything (outside the model's lock).
    void beforeCall(HALCall call, AudioObjectPropertySelector selector, std::function<void()> action,
                    int times = 1);
    void setShortListRead(ShortListRead behaviour);
    /// The format every tap reports from now on, for code that must refuse
    /// others; unset: 32-bit float PCM at 48 kHz.
    void setTapFormat(std::optional<AudioStreamBasicDescription> format);
    /// Makes matching accepted changes take effect late or never (see
    /// LateReport). clearFaults() removes these too; changes already waiting
    /// still happen at their time.
    void reportLate(LateReport report);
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
    friend struct ::VantrelIOProc;
    /// A clock ticks every `frames` at `rate` on a grid that starts at time
    /// zero, so that clocks of one rate and size tick together.
    struct Clock {
        std::uint64_t rate = 0;
        UInt32 frames = 0;
        std::uint64_t next = 0;  // the next cycle on the grid
        bool valid() const { return rate > 0 && frames > 0; }
        std::int64_t timeOf(std::uint64_t cycle) const;
        std::int64_t nextTime() const { return timeOf(next); }
        /// Follows a new rate or size from `now` on.
        void set(Float64 sampleRate, UInt32 bufferFrames, std::int64_t now);
    };
    /// Reads the processes' 48 kHz frames at another clock's rate.
    struct ProcessReader {
        std::uint64_t position = 0;  // the next process frame
        SoundFeed feed;
    };
    struct Aggregate {
        PropertyList::Dictionary description;
        std::string master;
        std::vector<std::string> subdeviceUIDs;
        std::vector<std::string> tapUIDs;
        std::set<std::string> uncorrected;  // sub-devices and taps without drift compensation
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
        Clock clock;
        std::optional<ProcessReader> system;  // what the system plays to it
        std::unique_ptr<Recording> recording;
        bool recordingEnded = false;
        float peak = 0;  // while metering
    };
    struct Tap {
        CATapDescription description;
    };
    struct Process {
        ProcessSpec spec;
        SignalPlayer player;
        // Stereo frames from historyStart_ on: as rendered, and as heard at
        // the process's own output (silent while a tap mutes it).
        std::vector<float> rendered;
        std::vector<float> heard;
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
        bool before = false;
    };
    struct Notification {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
    };
    // An accepted change that takes effect at `due` on the main run loop's
    // clock: a default output, or an aggregate's composition.
    struct PendingChange {
        AudioObjectID object = kAudioObjectUnknown;
        AudioObjectPropertySelector selector = 0;
        AudioObjectID device = kAudioObjectUnknown;
        PropertyList::Dictionary composition;
        Nanos due{0};
    };
    using StateChange = std::function<void(AudioSystemState&)>;
    // A property's value as the model holds it.
    struct Value;
    class Call;

    std::optional<OSStatus> takeFault(HALCall call, AudioObjectID object,
                                      AudioObjectPropertySelector selector);
    std::vector<std::function<void()>> takeHooks(HALCall call, AudioObjectPropertySelector selector, bool before);
    OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address, Value& out) const;
    bool settable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                  OSStatus& status) const;
    void changed(AudioObjectID object, AudioObjectPropertySelector selector,
                 AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                 AudioObjectPropertyElement element = kAudioObjectPropertyElementMain);
    void deliver(std::vector<Notification> notifications);
    /// A physical device the system may pick as a default by itself.
    static bool canBeDefaultOutput(const Device& device);
    AudioObjectID replacementDefault() const;
    void runUntil(std::int64_t end);
    bool step(std::int64_t end);
    std::optional<std::int64_t> nextEventTime() const;
    bool needsClock() const;
    void wakeClock();
    void renderProcesses(std::uint64_t upTo);
    std::optional<std::uint64_t> slowestReader() const;
    void dropIOProcs(AudioObjectID device);
    void readProcesses(ProcessReader& reader, std::uint64_t upTo, const std::vector<AudioObjectID>& from,
                       bool heard, bool mono);
    void record(Device& device, const std::vector<float>& mix, std::size_t frames);
    /// Every aggregate follows its members again (after a change of any
    /// device), or only those that name `uid` as a member, clock or tap.
    void refreshAggregates(const std::optional<std::string>& uid = std::nullopt);
    void refreshAggregate(AudioObjectID id, Device& device);
    void addDeviceEntry(AudioObjectID id, Device device);
    void eraseDeviceEntry(std::map<AudioObjectID, Device>::iterator entry);
    static Aggregate aggregateFrom(const PropertyList::Dictionary& description);
    OSStatus addAggregate(const PropertyList::Dictionary& description, AudioObjectID& outDevice);
    void setComposition(AudioObjectID device, const PropertyList::Dictionary& description);
    void setDefault(AudioObjectPropertySelector selector, AudioObjectID device);
    // Late changes: which report applies (unset: none; an unset delay:
    // never), making a change now or later, and making those that are due.
    std::optional<std::optional<Nanos>> takeLateReport(AudioObjectID object, AudioObjectPropertySelector selector);
    void requestChange(PendingChange change, std::optional<std::optional<Nanos>> late);
    void applyChange(const PendingChange& change);
    void applyDueChanges();
    // The lasting state: `change` is queued under the lock and written by
    // saveState() after it, in the order of the changes.
    void persist(StateChange change);
    void saveState();
    AudioSystemState lastingState() const;
    void restore(const AudioSystemState& state);
    std::optional<AudioObjectID> findDevice(const std::string& uid) const;
    std::vector<AudioObjectID> capturedBy(const CATapDescription& tap) const;
    // Runs `change` under the lock and then delivers what it announced.
    template <class Change>
    void mutate(Change&& change);

    mutable std::mutex mutex_;
    AudioObjectID nextID_ = 100;
    std::map<AudioObjectID, Device> devices_;
    /// Device UID → the devices with it (lowest id first), and tap UUID →
    /// the taps with it, so that lookups by UID cost no search.
    std::unordered_map<std::string, std::set<AudioObjectID>> deviceUIDs_;
    std::unordered_map<std::string, std::set<AudioObjectID>> tapUUIDs_;
    std::vector<AudioObjectID> deviceOrder_;
    std::map<AudioObjectID, Stream> streams_;
    std::map<AudioObjectID, Process> processes_;
    std::map<AudioObjectID, Tap> taps_;
    std::map<AudioDeviceIOProcID, std::shared_ptr<VantrelIOProc>> procs_;
    std::size_t recordLimit_ = 1 << 16;
    bool metering_ = false;
    std::mutex ioMutex_;  // held by a running cycle; stopping IO waits for it
    std::int64_t now_ = 0;  // virtual nanoseconds
    std::uint64_t historyStart_ = 0;  // the process frame each history starts at
    std::uint64_t rendered_ = 0;      // process frames rendered so far
    std::optional<RecordingTarget> recordTarget_;
    std::chrono::seconds recordingLimit_{0};
    std::set<std::filesystem::path> recordingFiles_;
    std::thread clock_;
    std::mutex clockMutex_;
    std::condition_variable clockWake_;
    std::atomic<bool> clockRunning_{false};
    std::vector<AudioObjectID> processOrder_;
    AudioObjectID defaultOutput_ = kAudioObjectUnknown;
    AudioObjectID defaultSystemOutput_ = kAudioObjectUnknown;
    std::vector<Listener> listeners_;
    std::vector<Notification> pending_;  // filled under the lock, delivered after it
    std::vector<Fault> faults_;
    std::vector<Hook> hooks_;
    ShortListRead shortListRead_ = ShortListRead::badSizeStatus;
    std::optional<AudioStreamBasicDescription> tapFormat_;
    std::map<std::pair<HALCall, AudioObjectPropertySelector>, int> calls_;
    std::vector<LateReport> lateReports_;
    std::vector<PendingChange> pendingChanges_;  // in the order they were asked for
    // Held while the state file is written, so that changes reach it in order.
    std::mutex stateMutex_;
    std::unique_ptr<AudioSystemStateFile> stateFile_;  // set under both locks
    std::vector<StateChange> unsaved_;
    // What work scheduled on the main run loop holds weakly: it may run after
    // the hardware is gone.
    std::shared_ptr<SimulatedAudioHardware*> self_;
};

}  // namespace sim
