// Every allocation made while an IO block runs is counted; a route's render
// path must make none.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "VantrelAudio/AppRoute.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/RouteFixture.h"

namespace {
// Nothing resets this count: the first test below reads it as an absolute number, the second as a
// difference from an earlier value. It is atomic because operator new may be called on any thread.
std::atomic<int> allocationsInIO{0};
}

// The replacement pairs malloc with free on purpose; GCC cannot see that the
// two replaced operators belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Alignment 0 stands for an ordinary request. A size of 0 becomes 1 because malloc(0) may return
// null, which allocateOrThrow would take for exhausted memory. For larger alignments the size is
// rounded up to a multiple, as aligned_alloc expects: 40 bytes at alignment 32 become (40 + 31) /
// 32 * 32 = 64.
void* allocate(std::size_t size, std::size_t alignment) {
    // This runs inside operator new, so nothing on this line may allocate through new itself, or
    // the call would recurse.
    if (sim::SimulatedAudioHardware::isInsideIOBlock()) ++allocationsInIO;
    size = size ? size : 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
    if (void* p = allocate(size, alignment)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Every form of the global allocation functions is replaced, so that the
// sanitizers' own replacements never pair with ours.
void* operator new(std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, 0); }
// The nothrow forms call allocate directly: they are noexcept, so failure has to come back as null
// and not as bad_alloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(a));
}
// Memory from malloc and from aligned_alloc is both released with free, so every form below can
// ignore the size and alignment it is given.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

using RealTime = RouteFixture;

TEST_F(RealTime, RenderPathNeverAllocates) {
    auto route = AppRoute::start("com.example.music", {device("hdmi-display-0003"), dac(), headphones()},
                                 CapturePermission::Status::authorized, 1.0F);
    hw().runCycles(3);
    // Leaving 1.0 and returning to it takes the route through fades as well as steady gain, since
    // each may use different code.
    route->setGain(0.3F);
    hw().runCycles(3);
    route->setGain(1.0F);
    hw().runCycles(3);
    EXPECT_EQ(allocationsInIO.load(), 0);
    // Three runs of three cycles give nine callbacks. Without this check a route that never
    // rendered would pass with zero allocations.
    EXPECT_EQ(route->meter().read().callbacks, 9);
}

// The counterpart of the test above: it shows that the counter does notice an allocation inside an
// IO block, so a count of zero means something.
TEST_F(RealTime, AnAllocatingBlockIsCaught) {
    const CFDictionaryRef description = CFCreate(PropertyList(PropertyList::Dictionary{
        {"uid", "allocating"}, {"private", 1},
        {"subdevices", PropertyList::Array{PropertyList::Dictionary{{"uid", "usb-dac-0001"}}}}}));
    AudioObjectID device = 0;
    ASSERT_EQ(AudioHardwareCreateAggregateDevice(description, &device), 0);
    CFRelease(description);
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, device, DispatchQueue::makeSerial("allocating"),
                                                 [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                    AudioBufferList*, const AudioTimeStamp*) {
                                                     static std::atomic<int*> kept{nullptr};
                                                     // Handing the new int to a static atomic keeps the
                                                     // compiler from removing the allocation. Each cycle
                                                     // makes one int and deletes the one before; the
                                                     // first deletes null, which does nothing.
                                                     delete kept.exchange(new int(1));
                                                 }),
              0);
    ASSERT_EQ(AudioDeviceStart(device, proc), 0);
    // Taken after the device has started, so that only the two cycles below are measured, at one
    // allocation each.
    const int before = allocationsInIO.load();
    hw().runCycles(2);
    EXPECT_EQ(allocationsInIO.load() - before, 2);
    AudioDeviceStop(device, proc);
    AudioDeviceDestroyIOProcID(device, proc);
    AudioHardwareDestroyAggregateDevice(device);
}
