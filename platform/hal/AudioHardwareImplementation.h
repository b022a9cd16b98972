#pragma once
// The interface behind the audio hardware calls. One implementation is
// installed per process: the simulated hardware (platform/sim) in the
// program and in tests. Implementations are called from any thread and must
// be safe for that.

#include <memory>
#include <string>

#include "platform/hal/AudioHardware.h"

class AudioHardwareImplementation {
public:
    virtual ~AudioHardwareImplementation() = default;

    /// Installs `implementation` for the whole process and returns the one
    /// it replaces. Passing null uninstalls.
    static std::shared_ptr<AudioHardwareImplementation> install(
        std::shared_ptr<AudioHardwareImplementation> implementation);
    static std::shared_ptr<AudioHardwareImplementation> installed();

    /// Says why the call running on this thread fails with `status`, in one
    /// plain sentence for the user (AudioHardwareFailureReason hands it on).
    static void explainFailure(OSStatus status, std::string sentence);

    // Gives the buffer size for a following getPropertyData. A list may grow or shrink between the
    // two calls, so the size is a hint that the read must still check.
    virtual OSStatus getPropertyDataSize(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         UInt32* outSize) = 0;
    // `ioSize` is the buffer's capacity on the way in and the bytes written on the way out; 12
    // bytes of object ids are three entries.
    virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32* ioSize, void* outData) = 0;
    virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32 size, const void* data) = 0;
    virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
    virtual OSStatus isPropertySettable(AudioObjectID object,
                                        const AudioObjectPropertyAddress& address,
                                        bool* outSettable) = 0;
    virtual OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::shared_ptr<DispatchQueue> queue,
                                 AudioObjectPropertyListenerBlock listener) = 0;
    // Takes the same queue and block pointers that addListener got. Functions cannot be compared,
    // so the caller has to keep the block it registered.
    virtual OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    const std::shared_ptr<DispatchQueue>& queue,
                                    const AudioObjectPropertyListenerBlock& listener) = 0;

    virtual OSStatus createProcessTap(const CATapDescription& description, AudioObjectID* outTap) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
    virtual OSStatus createAggregateDevice(const PropertyList& description,
                                           AudioObjectID* outDevice) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;

    virtual OSStatus createIOProc(AudioObjectID device, std::shared_ptr<DispatchQueue> queue,
                                  AudioDeviceIOBlock block, AudioDeviceIOProcID* outProc) = 0;
    virtual OSStatus startDevice(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
    virtual OSStatus stopDevice(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
    virtual OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
};
