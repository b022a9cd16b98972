#pragma once
// The IO of one route device on PipeWire: a capture stream reads the monitor
// of the sink that carries the tap's sound, and one playback stream per
// sub-device plays to that device's sink. Each cycle of the capture stream
// calls the IO block once, with the tap's frames as the last (here the only)
// input buffer and one output buffer per sub-device, in order, each as wide
// as its device; what the block writes goes to each playback stream through
// a ring of its own, since the devices may run on other clocks than the tap.
//
// Threads: start() and stop() are called with PipeWire's thread loop locked
// (never from its data thread). The process callbacks, and so the IO block,
// run on the context's data thread, one at a time for every stream of the
// connection; they follow the real-time rules (VantrelAudio/RealTime.h): the
// buffers and rings are made in start() and never resized, nothing there
// allocates, locks or logs. After stop() returns the block runs no more.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/hal/CoreAudioTypes.h"

struct pw_context;
struct pw_core;
struct pw_thread_loop;
struct spa_loop;

namespace pipewire {

class PipeWireRouteIO {
public:
    /// A sink to play to, by node name, and how many channels it has.
    struct Output {
        std::string sink;
        UInt32 channels = 2;
    };
    struct Layout {
        /// The sink whose monitor carries the tap's sound.
        std::string source;
        UInt32 sourceChannels = 2;
        std::vector<Output> outputs;
        Float64 rate = 48000;
    };
    /// The most frames one cycle hands the block; a longer cycle is cut.
    static constexpr UInt32 kMaxFrames = 8192;

    /// `loop` is the thread loop `context` runs on.
    PipeWireRouteIO(pw_thread_loop* loop, pw_context* context, pw_core* core, AudioDeviceIOBlock block);
    ~PipeWireRouteIO();
    PipeWireRouteIO(const PipeWireRouteIO&) = delete;
    PipeWireRouteIO& operator=(const PipeWireRouteIO&) = delete;

    /// Makes the streams and returns once every one is linked and running
    /// (the block is called from then on); false, with nothing running, when
    /// PipeWire refused a stream or one was not linked within a few seconds,
    /// so that the caller tries again rather than keep a route that plays
    /// nothing.
    bool start(const Layout& layout);
    /// Ends the streams and waits for a cycle under way; harmless when
    /// stopped.
    void stop();
    bool isRunning() const { return !streams_.empty(); }

    struct Stream;

private:
    void capture() noexcept;
    void play(Stream& stream) noexcept;
    static void onCapture(void* data);
    static void onPlay(void* data);
    // Waits, with the loop locked, until every stream runs or one failed.
    bool waitUntilStreaming();
    static int detach(spa_loop* loop, bool async, uint32_t sequence, const void* data, size_t size, void* self);

    pw_thread_loop* loop_;
    pw_context* context_;
    pw_core* core_;
    AudioDeviceIOBlock block_;
    // The capture stream first, then one per output.
    std::vector<std::unique_ptr<Stream>> streams_;
    std::atomic<bool> active_{false};
    // What the block is handed each cycle, made in start().
    std::unique_ptr<std::byte[]> inputList_;
    std::unique_ptr<std::byte[]> outputList_;
    std::vector<float> inputSamples_;
    Float64 sampleTime_ = 0;
};

}  // namespace pipewire
