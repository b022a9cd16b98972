/*
 * Defines the vocabulary that callers and the hardware layer share: an object id plus a three-part
 * address picks a property, and an OSStatus tells how the call went. Selectors, scopes, transport
 * types and errors are packed from four letters into one integer, so they can be compared and
 * switched on as plain numbers. The structures below are copied through untyped buffers as raw
 * bytes, so both sides must agree on their layout. Taps, listener blocks and IO blocks use C++
 * types on top of that.
 */
#pragma once
// The audio hardware contract: the types, selectors and status codes the
// program uses, declared here for our own hardware layer. Selector and status
// values are four-character codes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using UInt64 = std::uint64_t;
using Float32 = float;
using Float64 = double;
using Boolean = unsigned char;
using OSStatus = std::int32_t;

using AudioObjectID = UInt32;
using AudioDeviceID = AudioObjectID;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

// Packs four characters with the first in the top byte: "dev#" gives 0x64657623. The parameter
// type admits only four letters and the terminator, so a code of another length does not compile.
// Going through unsigned char keeps a negative char from spreading its sign bits over the other
// bytes.
constexpr UInt32 FourCC(const char (&code)[5]) {
    return (static_cast<UInt32>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<UInt32>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<UInt32>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<UInt32>(static_cast<unsigned char>(code[3]));
}

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
    // Compares all three fields literally, without regard to wildcards.
    // PipeWireAudioHardware::removeListener relies on it, so a listener added with a wildcard is
    // removed with that same wildcard.
    bool operator==(const AudioObjectPropertyAddress&) const = default;
};

// Objects, scopes, elements.
constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = FourCC("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = FourCC("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = FourCC("outp");
// Wildcards are for listener addresses: PipeWire's matches() accepts any changed scope, selector
// or element against them. A property read compares scopes literally.
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = FourCC("****");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFF;
constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = FourCC("****");

// Object properties.
constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = FourCC("clas");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = FourCC("lnam");
constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = FourCC("ownd");

// System object properties.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = FourCC("dev#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = FourCC("dOut");
// The PipeWire layer keeps one default sink, so it answers this and the default output with the
// same id and announces both together.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultSystemOutputDevice =
    FourCC("sOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = FourCC("prs#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslatePIDToProcessObject =
    FourCC("id2p");

// Device properties.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = FourCC("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = FourCC("tran");
// Read as an AudioBufferList with one buffer per stream, where only mNumberChannels carries
// information and mData is null. The PipeWire layer answers it for the input or output scope, not
// for global.
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = FourCC("slay");
// When a PipeWire device leaves, the change is announced under this selector, but a read then
// fails with kAudioHardwareBadObjectError, since the object is no longer in the model. Listeners
// should take that error as "gone".
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = FourCC("livn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = FourCC("hidn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = FourCC("dflt");
// True while the device is running, whatever the letters of its code suggest.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunningSomewhere = FourCC("gone");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = FourCC("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = FourCC("ltnc");
constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = FourCC("saft");
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = FourCC("fsiz");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = FourCC("stm#");
// A Float32 from 0 to 1. The PipeWire layer treats it as a cubic scale: 0.5 is sent to the sink as
// 0.5 * 0.5 * 0.5 = 0.125 linear, and the cube root is taken on the way back.
constexpr AudioObjectPropertySelector kAudioDevicePropertyVolumeScalar = FourCC("volm");
constexpr AudioObjectPropertySelector kAudioDevicePropertyMute = FourCC("mute");
// Has the same value as kAudioDevicePropertyLatency, so the object decides which is meant, and one
// switch cannot have a case for each.
constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = FourCC("ltnc");

// Process object properties.
constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = FourCC("ppid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyBundleID = FourCC("pbid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunning = FourCC("pir?");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput = FourCC("piro");

// Aggregate device and tap properties.
constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyFullSubDeviceList =
    FourCC("grup");
constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyActiveSubDeviceList =
    FourCC("agrp");
constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyComposition = FourCC("acom");
constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyTapList = FourCC("tap#");
constexpr AudioObjectPropertySelector kAudioTapPropertyUID = FourCC("tuid");
constexpr AudioObjectPropertySelector kAudioTapPropertyDescription = FourCC("tdsc");
constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = FourCC("tfmt");

// Transport types.
constexpr UInt32 kAudioDeviceTransportTypeUnknown = 0;
constexpr UInt32 kAudioDeviceTransportTypeBuiltIn = FourCC("bltn");
constexpr UInt32 kAudioDeviceTransportTypeAggregate = FourCC("grup");
constexpr UInt32 kAudioDeviceTransportTypeVirtual = FourCC("virt");
constexpr UInt32 kAudioDeviceTransportTypePCI = FourCC("pci ");
constexpr UInt32 kAudioDeviceTransportTypeUSB = FourCC("usb ");
constexpr UInt32 kAudioDeviceTransportTypeFireWire = FourCC("1394");
constexpr UInt32 kAudioDeviceTransportTypeBluetooth = FourCC("blue");
constexpr UInt32 kAudioDeviceTransportTypeBluetoothLE = FourCC("blea");
constexpr UInt32 kAudioDeviceTransportTypeHDMI = FourCC("hdmi");
constexpr UInt32 kAudioDeviceTransportTypeDisplayPort = FourCC("dprt");
constexpr UInt32 kAudioDeviceTransportTypeAirPlay = FourCC("airp");
constexpr UInt32 kAudioDeviceTransportTypeThunderbolt = FourCC("thun");

// Status codes.
constexpr OSStatus kAudioHardwareNoError = 0;
// Error codes built from ASCII letters are positive numbers, because the top byte stays below
// 0x80. Test a status against zero; a check for a negative value would miss every one of them.
constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(FourCC("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(FourCC("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(FourCC("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(FourCC("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(FourCC("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(FourCC("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(FourCC("!dev"));
constexpr OSStatus kAudioHardwareBadStreamError = static_cast<OSStatus>(FourCC("!str"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(FourCC("unop"));
constexpr OSStatus kAudioDevicePermissionsError = static_cast<OSStatus>(FourCC("!hog"));
constexpr OSStatus kAudioDeviceUnsupportedFormatError = static_cast<OSStatus>(FourCC("!dat"));

// Buffers. A list holds mNumberBuffers buffers; it is allocated with room
// for all of them, so its size is offsetof(mBuffers) + n * sizeof(AudioBuffer).
struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};

// The array is declared with one element but stands for mNumberBuffers of them, which may be zero.
// Copying the struct by value would carry over the first buffer at most.
struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};

// With 8-byte pointers mBuffers starts at byte 8 and a buffer takes 16, so two buffers need 40
// bytes. Zero buffers need 8, less than sizeof(AudioBufferList), so don't use sizeof as a minimum.
constexpr UInt32 AudioBufferListSize(UInt32 buffers) {
    return static_cast<UInt32>(offsetof(AudioBufferList, mBuffers) + buffers * sizeof(AudioBuffer));
}

constexpr UInt32 kAudioFormatLinearPCM = FourCC("lpcm");
constexpr UInt32 kAudioFormatFlagIsFloat = 1u << 0;
constexpr UInt32 kAudioFormatFlagIsPacked = 1u << 3;
// When this is not set, the channels alternate within one buffer, which is how the PipeWire layer
// describes its taps.
constexpr UInt32 kAudioFormatFlagIsNonInterleaved = 1u << 5;

// The size fields depend on each other. Packed interleaved stereo Float32 has 32 bits per channel,
// 4 * 2 = 8 bytes per frame and, with one frame per packet, 8 bytes per packet.
struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    UInt32 mFormatID;
    UInt32 mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};

struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
};

// What a process tap captures and how.
struct CATapDescription {
    enum class MuteBehavior { unmuted, muted, mutedWhenTapped };

    std::string name;
    // An aggregate's description refers to its taps by this text, not by object id.
    // PipeWireAudioHardware::createProcessTap refuses an empty one.
    std::string uuid;
    /// Process objects to capture (or to leave out, for a global tap).
    std::vector<AudioObjectID> processes;
    /// true: capture everything except `processes`.
    bool isExclusive = false;
    bool isMixdown = true;
    bool isMono = false;
    bool isPrivate = true;
    // The factories below leave this at unmuted. For a tap of listed processes the PipeWire layer
    // answers that with kAudioHardwareUnsupportedOperationError, since it can hear them only by
    // moving their streams away, so callers must choose another value first.
    MuteBehavior muteBehavior = MuteBehavior::unmuted;
    /// A tap of one device's output stream instead of processes.
    std::optional<std::string> deviceUID;
    std::optional<UInt32> stream;

    /// A stereo mixdown of `processes`, with a fresh UUID.
    static CATapDescription stereoMixdownOfProcesses(std::vector<AudioObjectID> processes);
    /// A stereo mixdown of every process except `processes`, with a fresh
    /// UUID.
    static CATapDescription stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes);
    /// Everything the system plays to stream `stream` of the device
    /// `deviceUID`, except `processes`, with a fresh UUID.
    static CATapDescription excludingProcesses(std::vector<AudioObjectID> processes,
                                               std::string deviceUID, UInt32 stream);
};

using AudioObjectPropertyListenerBlock =
    std::shared_ptr<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>;

// Each call allocates a new block, and listeners are matched by that pointer. Wrapping the same
// function a second time gives a block that removes nothing.
inline AudioObjectPropertyListenerBlock makeListenerBlock(
    std::function<void(UInt32, const AudioObjectPropertyAddress*)> block) {
    return std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
        std::move(block));
}

/// Runs once per IO cycle on its queue. Real-time rules apply inside.
using AudioDeviceIOBlock =
    std::function<void(const AudioTimeStamp* now, const AudioBufferList* input,
                       const AudioTimeStamp* inputTime, AudioBufferList* output,
                       const AudioTimeStamp* outputTime)>;

// Left incomplete so that callers can hold the handle but not look inside. PipeWireAudioHardware
// puts the address of its own IOProc record in it and looks that address up before using it.
struct VantrelIOProc;
using AudioDeviceIOProcID = VantrelIOProc*;
