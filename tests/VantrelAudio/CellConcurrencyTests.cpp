// The cells shared between an IO thread and the main thread, hammered from
// two threads at once (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <thread>

#include "VantrelAudio/AtomicGain.h"
#include "VantrelAudio/Meter.h"

// Reading the meter must also clear it in one step with recording. Each callback then shows up in
// exactly one reading, and the sums come to 200000 callbacks and 600000 frames.
TEST(CellConcurrency, MeterNeitherLosesNorDoublesFramesAndCallbacks) {
    Meter meter;
    constexpr int kCycles = 200000;
    std::atomic<bool> done{false};
    std::thread io([&] {
        for (int i = 0; i < kCycles; ++i) {
            const float peak = static_cast<float>(i % 1000) / 1000.0F;
            vantrel_meter_record(meter.storage(), std::bit_cast<std::uint32_t>(peak), 3);
        }
        done = true;
    });
    std::int64_t frames = 0;
    std::int64_t callbacks = 0;
    float largest = 0;
    while (!done.load()) {
        const auto reading = meter.read();
        frames += reading.frames;
        callbacks += reading.callbacks;
        largest = std::max(largest, reading.peak);
    }
    io.join();
    // Picks up what was recorded after the loop's last reading. It comes after join(), when no
    // more can arrive.
    const auto last = meter.read();
    frames += last.frames;
    callbacks += last.callbacks;
    largest = std::max(largest, last.peak);
    EXPECT_EQ(callbacks, kCycles);
    EXPECT_EQ(frames, 3 * kCycles);
    // The peaks run from 0 to 999 thousandths, over and over.
    EXPECT_FLOAT_EQ(largest, 0.999F);
}

TEST(CellConcurrency, GainIsAlwaysOneOfTheStoredValues) {
    AtomicGain gain(1.0F);
    std::atomic<bool> done{false};
    std::thread io([&] {
        bool unity = false;
        while (!done.load()) {
            const float g = gain.load();
            // 1.0 is the initial gain, seen until the first store arrives. Any other number would
            // mean a torn or invented value.
            EXPECT_TRUE(g == 1.0F || g == 0.25F || g == 0.5F) << g;
            unity = !unity;
            gain.reportUnity(unity);
        }
    });
    for (int i = 0; i < 100000; ++i) {
        gain.store(i % 2 ? 0.25F : 0.5F);
        (void)gain.renderedUnity();
    }
    done = true;
    io.join();
}
