#pragma once
// AudioOutputMeter: how loud everything the system plays is, measured
// without changing it — a private, unmuted, global stereo tap of all
// processes, alone in a private aggregate whose IO block records each
// cycle's peak into a Meter. The owner reads the meter (each read gives the
// peak since the previous one) and releases the object to end it all.
//
// Created and released on the main thread; the IO block runs on the meter's
// own queue and only records into the Meter's atomic cell.

#include <memory>

#include "VantrelAudio/Meter.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/hal/CoreAudioTypes.h"

class AudioOutputMeter {
public:
    /// Creates and starts everything; throws VantrelAudioError and leaves
    /// nothing behind.
    AudioOutputMeter();
    ~AudioOutputMeter();
    AudioOutputMeter(const AudioOutputMeter&) = delete;
    AudioOutputMeter& operator=(const AudioOutputMeter&) = delete;

    Meter& meter() const { return *meter_; }

    /// One IO cycle: the largest absolute sample of the inputs (a NaN never
    /// wins) and the frames, recorded into `meter`.
    static void record(Meter& meter, const AudioBufferList* inputs) noexcept;

    AudioObjectID tapIDForTesting() const { return tapID_; }
    AudioObjectID aggregateIDForTesting() const { return aggregateID_; }
    bool hasIOBlockForTesting() const { return procID_ != nullptr; }

private:
    void close() noexcept;

    std::shared_ptr<Meter> meter_;
    AudioObjectID tapID_ = 0;
    AudioObjectID aggregateID_ = 0;
    AudioDeviceIOProcID procID_ = nullptr;
    bool running_ = false;
    std::shared_ptr<DispatchQueue> queue_;
};

/// Reports when the meter has stayed silent for `threshold` consecutive
/// calls (one a second) while the source says it plays: true exactly once per
/// silent stretch.
struct SilenceWatch {
    explicit SilenceWatch(int limit) : threshold(limit) {}

    bool feed(float peak, bool sourceIsPlaying) noexcept {
        if (!sourceIsPlaying || peak != 0.0F) {  // a NaN is not 0
            silentSeconds = 0;
            return false;
        }
        return ++silentSeconds == threshold;
    }

    const int threshold;
    int silentSeconds = 0;
};
