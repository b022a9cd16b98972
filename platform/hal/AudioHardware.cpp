/*
 * Forwards the C-style audio calls to whichever implementation is installed in the process. Each
 * call fetches that implementation through callee(), which also clears the failure words of this
 * thread, then checks the pointers it needs and passes the rest on. While it runs, the
 * implementation may leave a sentence with explainFailure(), which AudioHardwareFailureReason()
 * gives back on the same thread until the next call clears it.
 */
#include "platform/hal/AudioHardware.h"

#include <mutex>
#include <string>
#include <utility>

#include "platform/hal/AudioHardwareImplementation.h"

namespace {

// A function-local static is built on first use, so install() also works from the initializers of
// other static objects.
std::mutex& installMutex() {
    static std::mutex m;
    return m;
}

// Hands out a bare reference to the shared slot, so installMutex() must be held for as long as the
// reference is used.
std::shared_ptr<AudioHardwareImplementation>& current() {
    static std::shared_ptr<AudioHardwareImplementation> implementation;
    return implementation;
}

// Why the last call on this thread failed, as its implementation said.
struct Failure {
    OSStatus status = kAudioHardwareNoError;
    std::string words;
};

// One record per thread, so a failure on one thread neither overwrites nor answers for a call made
// on another.
Failure& lastFailure() {
    thread_local Failure failure;
    return failure;
}

// Each call starts with no words of an earlier one's.
std::shared_ptr<AudioHardwareImplementation> callee() {
    // Cleared before the lookup, so a call that finds nothing installed also drops the older
    // words.
    lastFailure() = {};
    // The caller's shared pointer keeps the implementation alive until its call returns, even if
    // another thread installs a different one meanwhile.
    return AudioHardwareImplementation::installed();
}

}  // namespace

void AudioHardwareImplementation::explainFailure(OSStatus status, std::string sentence) {
    lastFailure() = {status, std::move(sentence)};
}

// The words are given only for the status they were recorded with: if the implementation explained
// one code but the call returned another, asking about the returned code yields an empty string.
// Asking does not clear the record, so it can be repeated.
std::string AudioHardwareFailureReason(OSStatus status) {
    const auto& failure = lastFailure();
    return status != kAudioHardwareNoError && failure.status == status ? failure.words : std::string();
}

std::shared_ptr<AudioHardwareImplementation> AudioHardwareImplementation::install(
    std::shared_ptr<AudioHardwareImplementation> implementation) {
    std::lock_guard lock(installMutex());
    // The old implementation is handed to the caller instead of being dropped here, so its
    // destructor does not run under installMutex().
    return std::exchange(current(), std::move(implementation));
}

std::shared_ptr<AudioHardwareImplementation> AudioHardwareImplementation::installed() {
    std::lock_guard lock(installMutex());
    return current();
}

// The qualifier parameters are unnamed because they are ignored here and in the two calls below;
// the implementation does not receive them. A missing implementation is reported before a bad
// argument.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* outDataSize) {
    auto hal = callee();
    if (!hal) return kAudioHardwareNotRunningError;
    if (!address || !outDataSize) return kAudioHardwareIllegalOperationError;
    return hal->getPropertyDataSize(object, *address, outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32, const void*, UInt32* ioDataSize, void* outData) {
    auto hal = callee();
    if (!hal) return kAudioHardwareNotRunningError;
    if (!address || !ioDataSize || !outData) return kAudioHardwareIllegalOperationError;
    return hal->getPropertyData(object, *address, ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32, const void*, UInt32 dataSize, const void* data) {
    auto hal = callee();
    if (!hal) return kAudioHardwareNotRunningError;
    if (!address || !data) return kAudioHardwareIllegalOperationError;
    return hal->setPropertyData(object, *address, dataSize, data);
}

Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    auto hal = callee();
    // The return type has no room for an error, so a null address or a missing implementation
    // reads the same as a property that does not exist.
    if (!hal || !address) return 0;
    return hal->hasProperty(object, *address) ? 1 : 0;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID object,
                                       const AudioObjectPropertyAddress* address,
                                       Boolean* outIsSettable) {
    auto hal = callee();
    if (!hal) return kAudioHardwareNotRunningError;
    if (!address || !outIsSettable) return kAudioHardwareIllegalOperationError;
    // The implementation writes a bool and the caller expects a Boolean, hence the local. The
    // caller's flag is written even when the status is an error, and is then 0 unless the
    // implementation set it.
    bool settable = false;
    const OSStatus status = hal->isPropertySettable(object, *address, &settable);
    *outIsSettable = settable ? 1 : 0;
    return status;
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object,
                                             const AudioObjectPropertyAddress* address,
                                             std::shared_ptr<DispatchQueue> queue,
                                             AudioObjectPropertyListenerBlock listener) {
    auto hal = callee();
    if (!hal) return kAudioHardwareNotRunningError;
    if (!address || !queue || !listener) return kAudioHardwareIllegalOperationError;
    return hal->addListener(object, *address, std::move(queue), std::move(listener));
}

// Only the address is checked here, unlike when adding; an empty queue or listener is passed on
// for the implementation to judge.
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object,
                                                const AudioObjectPropertyAddress* address,
                                                std::shared_ptr<DispatchQueue> queue,
                                                AudioObjectPropertyListenerBlock listener) {
    auto hal = callee();
    if (!hal) return kAudioHardwareNotRunningError;
    if (!address) return kAudioHardwareIllegalOperationError;
    return hal->removeListener(object, *address, queue, listener);
}

OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description, AudioObjectID* outTap) {
    auto hal = callee();
    if (!hal) return kAudioHardwareNotRunningError;
    if (!outTap) return kAudioHardwareIllegalOperationError;
    return hal->createProcessTap(description, outTap);
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) {
    auto hal = callee();
    return hal ? hal->destroyProcessTap(tap) : kAudioHardwareNotRunningError;
}

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef description, AudioObjectID* outDevice) {
    auto hal = callee();
    if (!hal) return kAudioHardwareNotRunningError;
    // The null check has to come first, since CFValue() requires an object. The implementation
    // gets a reference to the value inside it, so the caller must keep its own reference to the
    // description until the call returns.
    if (!description || !outDevice) return kAudioHardwareIllegalOperationError;
    return hal->createAggregateDevice(CFValue(description), outDevice);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) {
    auto hal = callee();
    return hal ? hal->destroyAggregateDevice(device) : kAudioHardwareNotRunningError;
}

// The out parameter comes first here but last in the implementation's createIOProc().
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outProc, AudioObjectID device,
                                            std::shared_ptr<DispatchQueue> queue,
                                            AudioDeviceIOBlock block) {
    auto hal = callee();
    if (!hal) return kAudioHardwareNotRunningError;
    if (!outProc || !queue || !block) return kAudioHardwareIllegalOperationError;
    return hal->createIOProc(device, std::move(queue), std::move(block), outProc);
}

// Neither the device nor the proc is checked here or in the two calls below; an unknown one is for
// the implementation to answer.
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc) {
    auto hal = callee();
    return hal ? hal->startDevice(device, proc) : kAudioHardwareNotRunningError;
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc) {
    auto hal = callee();
    return hal ? hal->stopDevice(device, proc) : kAudioHardwareNotRunningError;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) {
    auto hal = callee();
    return hal ? hal->destroyIOProc(device, proc) : kAudioHardwareNotRunningError;
}
