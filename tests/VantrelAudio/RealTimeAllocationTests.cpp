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
std::atomic<int> allocationsInIO{0};
}

// The replacement pairs malloc with free on purpose; GCC cannot see that the
// two replaced operators belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (sim::SimulatedAudioHardware::isInsideIOBlock()) ++allocationsInIO;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using RealTime = RouteFixture;

TEST_F(RealTime, RenderPathNeverAllocates) {
    auto route = AppRoute::start("com.example.music", {device("hdmi-display-0003"), dac(), headphones()},
                                 CapturePermission::Status::authorized, 1.0F);
    hw().runCycles(3);
    route->setGain(0.3F);
    hw().runCycles(3);
    route->setGain(1.0F);
    hw().runCycles(3);
    EXPECT_EQ(allocationsInIO.load(), 0);
    EXPECT_EQ(route->meter().read().callbacks, 9);
}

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
                                                     delete kept.exchange(new int(1));
                                                 }),
              0);
    ASSERT_EQ(AudioDeviceStart(device, proc), 0);
    const int before = allocationsInIO.load();
    hw().runCycles(2);
    EXPECT_EQ(allocationsInIO.load() - before, 2);
    AudioDeviceStop(device, proc);
    AudioDeviceDestroyIOProcID(device, proc);
    AudioHardwareDestroyAggregateDevice(device);
}
