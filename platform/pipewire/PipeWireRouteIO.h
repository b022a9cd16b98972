#pragma once
// The IO of one route device on PipeWire: one filter node of the program's
// own, with a port per channel of the tap's sink in (linked from that
// sink's monitor) and a port per channel of every sub-device out (linked to
// that device's sink). The graph runs it once per cycle, after the tap's
// sink and before the devices, which wait for it: what the app plays in a
// cycle is heard on every device in that same cycle, as when the app plays
// to a device directly. Each run calls the IO block once (a longer cycle
// than kMaxFrames, in pieces), with the tap's frames interleaved as the
// last (here the only) input buffer and one interleaved output buffer per
// sub-device, in order, each as wide as its device; the ports are mono, so
// the frames are interleaved before the block and spread out after it.
//
// Why one filter and not a capture stream and a playback stream per
// device, even with the capture driving the playback (the trigger way of
// pw-loopback): a stream has a queue of buffers between the program and
// the graph, and a playback stream that the graph, not the capture, runs
// plays what was captured a cycle before; streams also mean 1 + N nodes,
// each with a converter of its own, woken in turn, and rings between them
// to cover a late capture, which then linger a cycle behind. The filter is
// one node, woken once per cycle, with no ring and no converter (its ports
// carry the graph's own 32-bit float samples at the graph's rate), ordered
// by its links, so that the devices wait for it rather than play without
// it. The price: the session manager links no filter, so the program links
// its ports itself (Connection::reconcileRoutes), as it links a sink of
// several devices.
//
// Threads: start() and stop() are called with PipeWire's thread loop locked
// (never from its data thread). The process callback, and so the IO block,
// runs on the context's data thread; it follows the real-time rules
// (VantrelAudio/RealTime.h): its buffers are made in start() and never
// resized, nothing there allocates, locks or logs. After stop() returns the
// block runs no more.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/hal/CoreAudioTypes.h"

struct pw_context;
struct pw_core;
struct pw_filter;
struct pw_thread_loop;
struct spa_io_position;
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
        /// The route's rate; the ports run at the graph's, which PipeWire
        /// sets to the devices' when they agree.
        Float64 rate = 48000;
    };
    /// The most frames one call of the block is handed; a longer cycle is
    /// played in pieces.
    static constexpr UInt32 kMaxFrames = 8192;

    /// `loop` is the thread loop `context` runs on.
    PipeWireRouteIO(pw_thread_loop* loop, pw_context* context, pw_core* core, AudioDeviceIOBlock block);
    ~PipeWireRouteIO();
    PipeWireRouteIO(const PipeWireRouteIO&) = delete;
    PipeWireRouteIO& operator=(const PipeWireRouteIO&) = delete;

    /// Makes the filter node and its ports; false, with nothing made, when
    /// PipeWire refused them. The block is called once the ports are linked
    /// and the node runs (isStreaming()).
    bool start(const Layout& layout);
    /// Ends the node and waits for a cycle under way; harmless when
    /// stopped.
    void stop();
    bool isRunning() const { return filter_ != nullptr; }
    /// Whether the node runs in the graph's cycles; false once PipeWire
    /// took it away or refused it (failed()).
    bool isStreaming() const;
    bool failed() const;
    /// The node's global id once PipeWire made it, else SPA_ID_INVALID.
    uint32_t node() const;
    const Layout& layout() const { return layout_; }

    /// The ports' names: channel `channel` of the tap's sink in, and of
    /// the sub-device `output` out.
    static std::string inputPortName(UInt32 channel);
    static std::string outputPortName(UInt32 output, UInt32 channel);

    struct State;

private:
    void process(spa_io_position* position) noexcept;
    static void onProcess(void* data, spa_io_position* position);
    static int detach(spa_loop* loop, bool async, uint32_t sequence, const void* data, size_t size, void* self);

    pw_thread_loop* loop_;
    pw_context* context_;
    pw_core* core_;
    AudioDeviceIOBlock block_;
    Layout layout_;
    pw_filter* filter_ = nullptr;
    std::unique_ptr<State> state_;
    std::atomic<bool> active_{false};
    // Made in start(): the ports (the tap's channels, then every output's
    // in order), their buffers in the cycle under way, and what the block
    // is handed.
    std::vector<void*> inputPorts_;
    std::vector<void*> outputPorts_;
    struct PortBuffer {
        float* data = nullptr;
        UInt32 frames = 0;  // of the cycle under way it has room for
    };
    std::vector<PortBuffer> inputBuffers_;
    std::vector<PortBuffer> outputBuffers_;
    std::unique_ptr<std::byte[]> inputList_;
    std::unique_ptr<std::byte[]> outputList_;
    std::vector<float> inputSamples_;
    std::vector<std::vector<float>> outputSamples_;
    Float64 sampleTime_ = 0;
};

}  // namespace pipewire
