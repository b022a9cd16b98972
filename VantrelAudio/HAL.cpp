#include "VantrelAudio/HAL.h"

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SystemLog.h"
#include "platform/hal/AudioHardwareImplementation.h"

namespace HAL {

std::optional<PropertyList> objectValue(AudioObjectID object,
                                        const AudioObjectPropertyAddress& address) {
    CFTypeRef reference = nullptr;
    UInt32 size = sizeof(reference);
    const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &reference);
    if (status != 0 || reference == nullptr) {
        // A failed read that still handed over a reference must not leak it.
        if (reference) CFRelease(reference);
        return std::nullopt;
    }
    PropertyList value = CFValue(reference);
    CFRelease(reference);
    return value;
}

std::optional<std::string> string(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    auto value = objectValue(object, address);
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

namespace detail {

std::vector<unsigned char> arrayBytes(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address,
                                      std::size_t elementSize, const void* zero) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        UInt32 size = 0;
        if (AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != 0) return {};
        if (size == 0 || size % elementSize != 0 || size > kMaxListBytes) return {};
        const std::size_t count = size / elementSize;
        std::vector<unsigned char> buffer(size);
        for (std::size_t i = 0; i < count; ++i) {
            std::memcpy(buffer.data() + i * elementSize, zero, elementSize);
        }
        UInt32 returned = size;
        const OSStatus status =
            AudioObjectGetPropertyData(object, &address, 0, nullptr, &returned, buffer.data());
        if (status == kAudioHardwareBadPropertySizeError) continue;  // it grew: ask again
        if (status != 0 || returned % elementSize != 0) return {};
        if (returned > size) continue;  // it grew and only part was read
        buffer.resize(returned);        // keep only the elements that were filled
        return buffer;
    }
    return {};
}

}  // namespace detail

int channelCount(AudioObjectID device, AudioObjectPropertyScope scope) {
    const auto where = address(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size) != 0 || size == 0 ||
        size > detail::kMaxListBytes) {
        return 0;
    }
    // The list is read into raw storage of exactly the reported size, aligned
    // for the list's fields.
    auto storage = std::make_unique<std::max_align_t[]>(
        (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    UInt32 returned = size;
    if (AudioObjectGetPropertyData(device, &where, 0, nullptr, &returned, storage.get()) != 0) {
        return 0;
    }
    const auto* list = reinterpret_cast<const AudioBufferList*>(storage.get());
    // Never trust a count that would read past what was returned, nor a
    // return larger than the room given.
    if (returned < offsetof(AudioBufferList, mBuffers) || returned > size) return 0;
    const std::size_t fits =
        (returned - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
    // Counts add up in 64 bits, so no sum of 32-bit counts wraps.
    std::int64_t channels = 0;
    for (std::size_t i = 0; i < list->mNumberBuffers && i < fits; ++i) channels += list->mBuffers[i].mNumberChannels;
    return channels > kMaxChannels ? 0 : static_cast<int>(channels);
}

namespace {

std::mutex refusedMutex;
RefusedRemovals refused;
// The audio system the refused objects belong to: IDs mean nothing on
// another (tests install one after another).
std::weak_ptr<AudioHardwareImplementation> refusedBy;

bool retryScheduled = false;
int retriesLeft = 0;
// Every 3 s for a minute: long enough for anything the audio system is busy
// with, short enough not to try for ever.
constexpr int kRetries = 20;
constexpr double kRetryInterval = 3;

// The refused objects of the audio system installed now. Under the lock.
RefusedRemovals& current() {
    const auto installed = AudioHardwareImplementation::installed();
    if (refusedBy.lock() != installed) {
        refused = {};
        refusedBy = installed;
    }
    return refused;
}

void retryLater();

void retryNow() {
    const bool done = retryRefusedRemovals();
    const std::lock_guard lock(refusedMutex);
    retryScheduled = false;
    if (done) return;
    if (--retriesLeft > 0) {
        retryLater();
        return;
    }
    auto& kept = current();
    SystemLog::log("[audio] The audio system keeps refusing to remove " +
                   std::to_string(kept.ioBlocks.size() + kept.aggregates.size() + kept.taps.size()) +
                   " objects of ours; they are left to it");
    kept = {};
}

// Under the lock.
void retryLater() {
    if (retryScheduled) return;
    retryScheduled = true;
    DispatchQueue::main()->asyncAfter(fromSeconds(kRetryInterval), retryNow);
}

}  // namespace

bool removalDone(OSStatus status) noexcept {
    return status == kAudioHardwareNoError || status == kAudioHardwareBadObjectError ||
           status == kAudioHardwareBadDeviceError;
}

void closeTapDevice(bool& running, AudioDeviceIOProcID& proc, AudioObjectID& aggregate, AudioObjectID& tap) noexcept {
    if (running && proc) AudioDeviceStop(aggregate, proc);
    running = false;
    const std::lock_guard lock(refusedMutex);
    // Keeping a refused object allocates; without memory it is let go as
    // before.
    try {
        auto& kept = current();
        if (proc) {
            if (!removalDone(AudioDeviceDestroyIOProcID(aggregate, proc))) kept.ioBlocks.emplace_back(aggregate, proc);
            proc = nullptr;
        }
        if (aggregate != 0) {
            if (!removalDone(AudioHardwareDestroyAggregateDevice(aggregate))) kept.aggregates.push_back(aggregate);
            aggregate = 0;
        }
        if (tap != 0) {
            if (!removalDone(AudioHardwareDestroyProcessTap(tap))) kept.taps.push_back(tap);
            tap = 0;
        }
        if (!kept.empty() && !retryScheduled) {
            retriesLeft = kRetries;
            retryLater();
        }
    } catch (const std::bad_alloc&) {
        proc = nullptr;
        aggregate = 0;
        tap = 0;
    }
}

bool retryRefusedRemovals() noexcept {
    const std::lock_guard lock(refusedMutex);
    auto& kept = current();
    std::erase_if(kept.ioBlocks,
                  [](const auto& block) { return removalDone(AudioDeviceDestroyIOProcID(block.first, block.second)); });
    std::erase_if(kept.aggregates, [](AudioObjectID id) { return removalDone(AudioHardwareDestroyAggregateDevice(id)); });
    std::erase_if(kept.taps, [](AudioObjectID id) { return removalDone(AudioHardwareDestroyProcessTap(id)); });
    return kept.empty();
}

RefusedRemovals refusedRemovalsForTesting() {
    const std::lock_guard lock(refusedMutex);
    return current();
}

}  // namespace HAL
