#pragma once
// The audio hardware calls the program makes. Each forwards to the
// implementation installed in the process (AudioHardwareImplementation); with
// none installed every call answers kAudioHardwareNotRunningError.
//
// Any thread may call them except the real-time IO thread. Reads may race
// with changes: a list may grow between the size query and the read.

#include <string>

#include "platform/hal/CFType.h"
#include "platform/hal/CoreAudioTypes.h"

// A forward declaration is enough, as the queue is only named inside a shared_ptr here.
class DispatchQueue;

// Gives the size in bytes, not elements: a list of four 4-byte object ids answers 16.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierSize, const void* qualifier,
                                        UInt32* outDataSize);
// `ioDataSize` carries the buffer's capacity in and the number of bytes written out, so work out
// the element count from its value after the call.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier,
                                    UInt32* ioDataSize, void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                    const void* data);
Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);
OSStatus AudioObjectIsPropertySettable(AudioObjectID object,
                                       const AudioObjectPropertyAddress* address,
                                       Boolean* outIsSettable);

// Needs a non-null queue and listener. Passing the queue as a shared_ptr lets the implementation
// share ownership of it while the listener is registered.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object,
                                             const AudioObjectPropertyAddress* address,
                                             std::shared_ptr<DispatchQueue> queue,
                                             AudioObjectPropertyListenerBlock listener);
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object,
                                                const AudioObjectPropertyAddress* address,
                                                std::shared_ptr<DispatchQueue> queue,
                                                AudioObjectPropertyListenerBlock listener);

OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description, AudioObjectID* outTap);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap);
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef description, AudioObjectID* outDevice);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device);

// Keep both the device and the id written to `outProc`: starting, stopping and destroying take the
// pair.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outProc, AudioObjectID device,
                                            std::shared_ptr<DispatchQueue> queue,
                                            AudioDeviceIOBlock block);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc);
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc);

/// What the audio system said, in one plain sentence, of why the last of the
/// calls above made on this thread failed with `status`; empty when it said
/// nothing, when that call ended otherwise, or for status 0. A status code
/// alone tells the user nothing of a limit the audio system sets (on
/// PipeWire, an app that asks never to be moved).
std::string AudioHardwareFailureReason(OSStatus status);
