/*
 * Registers callbacks for property changes with the audio hardware and takes them back again. The
 * constructor adds one registration or throws, and cancel() removes it; the stored block marks
 * whether one is held. The single-listener factories go through onMain and let that exception pass
 * to the caller, while aggregateMembers and volume go through tryEach and return whatever could be
 * registered. Handlers get no arguments, so they must read the new value themselves.
 */
#include "VantrelAudio/HALListener.h"

#include <algorithm>

#include "VantrelAudio/HAL.h"
#include "VantrelAudio/VantrelAudioError.h"

HALListener::HALListener(AudioObjectID object, AudioObjectPropertySelector selector,
                         AudioObjectPropertyScope scope, AudioObjectPropertyElement element,
                         std::shared_ptr<DispatchQueue> queue, Handler handler)
    : object_(object), address_{selector, scope, element}, queue_(std::move(queue)) {
    auto block = makeListenerBlock(
        [handler = std::move(handler)](UInt32, const AudioObjectPropertyAddress*) { handler(); });
    VantrelAudioError::check(AudioObjectAddPropertyListenerBlock(object_, &address_, queue_, block),
                             "listen for a property change");
    // Stored only once the hardware has accepted it. When the check above throws, the destructor
    // does not run for the half-built object, and there is no registration to remove.
    block_ = std::move(block);
}

HALListener::~HALListener() { cancel(); }

// Removal has to name the same object, address, queue and block as the registration, which is why
// all four are kept as members.
void HALListener::cancel() {
    if (!block_) return;
    // A failed removal leaves nothing the program could do; it is ignored.
    AudioObjectRemovePropertyListenerBlock(object_, &address_, queue_, block_);
    // Emptied whatever the removal answered, so isRegistered() turns false and the destructor does
    // not remove a second time.
    block_.reset();
}

std::shared_ptr<HALListener> HALListener::onMain(AudioObjectID object,
                                                 AudioObjectPropertySelector selector, Handler handler) {
    return std::make_shared<HALListener>(object, selector, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain, DispatchQueue::main(),
                                         std::move(handler));
}

std::shared_ptr<HALListener> HALListener::systemOutput(Handler handler) {
    return onMain(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, std::move(handler));
}

std::shared_ptr<HALListener> HALListener::devices(Handler handler) {
    return onMain(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, std::move(handler));
}

std::shared_ptr<HALListener> HALListener::processes(Handler handler) {
    return onMain(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, std::move(handler));
}

std::shared_ptr<HALListener> HALListener::isAlive(const AudioDevice& device, Handler handler) {
    return onMain(device.id(), kAudioDevicePropertyDeviceIsAlive, std::move(handler));
}

std::shared_ptr<HALListener> HALListener::isPlaying(const AudioProcess& process, Handler handler) {
    return onMain(process.id(), kAudioProcessPropertyIsRunningOutput, std::move(handler));
}

// Each listener gets its own copy of the handler, so state the copies should share must be
// captured by pointer or reference. The list can be shorter than addresses, even empty, so
// positions in the two need not match.
HALListener::List HALListener::tryEach(AudioObjectID object,
                                       const std::vector<AudioObjectPropertyAddress>& addresses,
                                       const Handler& handler) {
    List listeners;
    for (const auto& address : addresses) {
        try {
            listeners.push_back(std::make_shared<HALListener>(object, address.mSelector, address.mScope,
                                                              address.mElement, DispatchQueue::main(),
                                                              handler));
        } catch (const VantrelAudioError&) {
            // Left out: the caller watches what could be watched.
        }
    }
    return listeners;
}

HALListener::List HALListener::aggregateMembers(const AudioDevice& device, Handler handler) {
    return tryEach(device.id(),
                   {HAL::address(kAudioAggregateDevicePropertyActiveSubDeviceList),
                    HAL::address(kAudioAggregateDevicePropertyFullSubDeviceList),
                    HAL::address(kAudioAggregateDevicePropertyComposition)},
                   handler);
}

HALListener::List HALListener::volume(const AudioDevice& device, Handler handler) {
    constexpr auto kOutput = kAudioObjectPropertyScopeOutput;
    std::vector<AudioObjectPropertyAddress> wanted{HAL::address(kAudioDevicePropertyMute, kOutput)};
    // Element 0 is the main volume and channels count from 1. Six channels give elements 0 to 6,
    // eight addresses with mute; a device reporting no channels is still asked for 0, 1 and 2.
    const UInt32 last = static_cast<UInt32>(std::max(device.outputChannels(), 2));
    for (UInt32 element = 0; element <= last; ++element) {
        wanted.push_back(HAL::address(kAudioDevicePropertyVolumeScalar, kOutput, element));
    }
    std::erase_if(wanted, [&](const AudioObjectPropertyAddress& address) {
        return !AudioObjectHasProperty(device.id(), &address);
    });
    return tryEach(device.id(), wanted, handler);
}
