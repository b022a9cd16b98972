/*
 * Carries sound from one captured sink to several playback sinks through an IO block. start()
 * builds the sample buffers, lists and rings, creates all the streams, connects them and waits for
 * them to run. From then on each capture cycle copies its frames in, runs the block and appends
 * the block's output to one ring per device, which that device's own cycle drains. The data thread
 * walks streams_ without a lock, so the vector is filled before the first connect and emptied only
 * after the callbacks are detached. stop() undoes any stage of this, which is why the failure
 * paths of start() go through it.
 */
#include "platform/pipewire/PipeWireRouteIO.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/ringbuffer.h>

#include <algorithm>
#include <chrono>
#include <cstring>

// PipeWire's inline helpers and macros cast in C's way and leave fields to
// their defaults.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#ifdef __clang__
#pragma GCC diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace pipewire {

namespace {

constexpr UInt32 kSampleBytes = sizeof(float);
// Each ring holds this many of the longest cycles: enough for a device
// whose cycles are longer than the tap's, or that runs a little late.
constexpr UInt32 kRingCycles = 4;

}  // namespace

// One PipeWire stream and what its callbacks need. It is held by unique_ptr because PipeWire keeps
// the address of both the hook and the object, and these must not move when streams_ grows.
struct PipeWireRouteIO::Stream {
    PipeWireRouteIO* owner = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    UInt32 channels = 2;
    // Outputs only: what the block wrote this cycle, and the ring that
    // carries it to the device's cycle.
    std::vector<float> samples;
    std::vector<float> ring;
    spa_ringbuffer ringIndex{};
    // A device starts (and starts again after running dry) only once a whole
    // cycle of it is waiting, so that it does not play in crumbs.
    bool primed = false;
    // Set on the loop's thread, which `loop` runs.
    pw_stream_state state = PW_STREAM_STATE_CONNECTING;
    pw_thread_loop* loop = nullptr;
};

PipeWireRouteIO::PipeWireRouteIO(pw_thread_loop* loop, pw_context* context, pw_core* core, AudioDeviceIOBlock block)
    : loop_(loop), context_(context), core_(core), block_(std::move(block)) {}

// Destruction follows the same rule as stop(): the thread loop is locked, and the caller is not on
// the data thread.
PipeWireRouteIO::~PipeWireRouteIO() { stop(); }

namespace {

// The returned pod lies in the builder's storage, so it can be used only as long as that storage
// lives. The format is interleaved floats, matching the single buffer per stream that the block
// sees.
const spa_pod* formatOf(spa_pod_builder& builder, UInt32 channels, Float64 rate) {
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<uint32_t>(rate);
    info.channels = std::min<UInt32>(channels, SPA_AUDIO_MAX_CHANNELS);
    if (channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else if (channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
        // Other channel counts go without positions, and the flag says so, since the position
        // array is left at its defaults here.
        info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    return spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
}

// Streams of the program's own: they go exactly where they are sent and
// nowhere else when that sink leaves, and the session manager remembers
// nothing of them.
// All of one route's streams are in one group, which PipeWire runs on one
// driver: the tap and the devices then take their turns in the same cycles,
// and the rings hold a steady cycle instead of running dry whenever two
// clocks drift by a little.
pw_properties* ownStreamProperties(const char* name, const char* category, const std::string& target,
                                   const std::string& group) {
    // The strings are copied, so the c_str() pointers need to last only for this call. The result
    // is handed to pw_stream_new, which takes ownership of it.
    return pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, category, PW_KEY_NODE_NAME, name,
                             PW_KEY_NODE_DESCRIPTION, "Vantrel", PW_KEY_TARGET_OBJECT, target.c_str(),
                             PW_KEY_NODE_GROUP, group.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true",
                             "state.restore-target", "false", "state.restore-props", "false", "vantrel.io", "true",
                             nullptr);
}

// Gives each start() a group name of its own, such as vantrel.route.1 and then vantrel.route.2, so
// that two routes do not end up in one group. A start that fails uses up its number too.
std::atomic<unsigned> routeGroups{0};

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* stream = static_cast<PipeWireRouteIO::Stream*>(data);
    stream->state = state;
    // Wakes waitUntilStreaming(), which then looks at all the states again; false means the
    // signaller does not wait for the waiter to answer.
    pw_thread_loop_signal(stream->loop, false);
}

}  // namespace

// Runs on the data thread through the blocking invoke in stop(). Each stream in streams_ has had
// its listener added before it was pushed, so each hook here can be removed.
int PipeWireRouteIO::detach(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
    for (auto& stream : static_cast<PipeWireRouteIO*>(data)->streams_) spa_hook_remove(&stream->listener);
    return 0;
}

void PipeWireRouteIO::onCapture(void* data) {
    static_cast<Stream*>(data)->owner->capture();
}

void PipeWireRouteIO::onPlay(void* data) {
    auto* stream = static_cast<Stream*>(data);
    stream->owner->play(*stream);
}

bool PipeWireRouteIO::waitUntilStreaming() {
    // Generous: a busy session manager links new streams late.
    constexpr auto kLinkTime = std::chrono::seconds(5);
    const auto deadline = std::chrono::steady_clock::now() + kLinkTime;
    for (;;) {
        bool streaming = true;
        for (const auto& stream : streams_) {
            // A stream begins as CONNECTING, so UNCONNECTED means it went down, not that it has
            // yet to begin.
            if (stream->state == PW_STREAM_STATE_ERROR || stream->state == PW_STREAM_STATE_UNCONNECTED) return false;
            streaming = streaming && stream->state == PW_STREAM_STATE_STREAMING;
        }
        if (streaming) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The wait gives up the loop's lock, without which the loop's thread could not deliver the
        // state changes awaited here. It ends on a signal or after one second, so the deadline is
        // noticed even when nothing happens.
        pw_thread_loop_timed_wait(loop_, 1);
    }
}

bool PipeWireRouteIO::start(const Layout& layout) {
    // A running route keeps its layout: the new one is ignored until stop() has been called.
    if (isRunning()) return true;
    static const pw_stream_events captureEvents = {
        .version = PW_VERSION_STREAM_EVENTS, .state_changed = onStateChanged, .process = onCapture};
    static const pw_stream_events playEvents = {
        .version = PW_VERSION_STREAM_EVENTS, .state_changed = onStateChanged, .process = onPlay};
    // RT_PROCESS puts the process callbacks on the data thread, and MAP_BUFFERS gives them buffer
    // memory they can address directly.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT);

    const UInt32 outputs = static_cast<UInt32>(layout.outputs.size());
    inputList_.reset(new std::byte[AudioBufferListSize(1)]);
    outputList_.reset(new std::byte[AudioBufferListSize(std::max<UInt32>(outputs, 1))]);
    // Sized before the list below takes its pointer, because assign may move the samples when a
    // route is started again with more channels.
    inputSamples_.assign(static_cast<std::size_t>(kMaxFrames) * layout.sourceChannels, 0.0F);
    auto* input = reinterpret_cast<AudioBufferList*>(inputList_.get());
    input->mNumberBuffers = 1;
    input->mBuffers[0] = AudioBuffer{layout.sourceChannels, 0, inputSamples_.data()};
    auto* output = reinterpret_cast<AudioBufferList*>(outputList_.get());
    output->mNumberBuffers = outputs;
    sampleTime_ = 0;

    auto capture = std::make_unique<Stream>();
    capture->owner = this;
    capture->loop = loop_;
    capture->channels = layout.sourceChannels;
    const std::string group = "vantrel.route." + std::to_string(++routeGroups);
    pw_properties* captureProperties = ownStreamProperties("vantrel.route.tap", "Capture", layout.source, group);
    // Makes the target a sink whose monitor is read, rather than a source.
    pw_properties_set(captureProperties, PW_KEY_STREAM_CAPTURE_SINK, "true");
    capture->stream = pw_stream_new(core_, "vantrel.route.tap", captureProperties);
    // Nothing is in streams_ yet, so there is nothing for stop() to undo.
    if (!capture->stream) return false;
    pw_stream_add_listener(capture->stream, &capture->listener, &captureEvents, capture.get());
    streams_.push_back(std::move(capture));

    for (UInt32 i = 0; i < outputs; ++i) {
        const Output& out = layout.outputs[i];
        auto stream = std::make_unique<Stream>();
        stream->owner = this;
        stream->loop = loop_;
        stream->channels = std::max<UInt32>(out.channels, 1);
        stream->samples.assign(static_cast<std::size_t>(kMaxFrames) * stream->channels, 0.0F);
        stream->ring.assign(static_cast<std::size_t>(kMaxFrames) * kRingCycles * stream->channels, 0.0F);
        spa_ringbuffer_init(&stream->ringIndex);
        output->mBuffers[i] = AudioBuffer{stream->channels, 0, stream->samples.data()};
        const std::string name = "vantrel.route.out." + std::to_string(i);
        stream->stream = pw_stream_new(core_, name.c_str(), ownStreamProperties(name.c_str(), "Playback", out.sink, group));
        if (!stream->stream) {
            // The stream that failed was not pushed, so stop() meets only those that have a stream
            // and a listener.
            stop();
            return false;
        }
        pw_stream_add_listener(stream->stream, &stream->listener, &playEvents, stream.get());
        streams_.push_back(std::move(stream));
    }

    // Set before connecting because cycles can begin while start() is still waiting for the
    // remaining streams.
    active_.store(true, std::memory_order_release);
    // Index 0 is the capture stream because it was pushed first; capture() relies on the same
    // order when it pairs stream i with output buffer i - 1.
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        Stream& stream = *streams_[i];
        uint8_t storage[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, storage, sizeof(storage));
        const spa_pod* params[1] = {formatOf(builder, stream.channels, layout.rate)};
        if (pw_stream_connect(stream.stream, i == 0 ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags,
                              params, 1) < 0) {
            stop();
            return false;
        }
    }
    if (!waitUntilStreaming()) {
        stop();
        return false;
    }
    return true;
}

void PipeWireRouteIO::stop() {
    active_.store(false, std::memory_order_release);
    if (streams_.empty()) return;
    // The callbacks are taken off on the data thread itself, between two
    // cycles, so that none is under way or starts once this returns.
    pw_data_loop_invoke(pw_context_get_data_loop(context_), detach, 0, nullptr, 0, true, this);
    // With the hooks gone, destroying a stream calls nothing here. The PipeWire stream goes before
    // the Stream object and the buffers it owns.
    for (auto& stream : streams_) pw_stream_destroy(stream->stream);
    streams_.clear();
}

void PipeWireRouteIO::capture() noexcept {
    Stream& source = *streams_.front();
    pw_buffer* buffer = pw_stream_dequeue_buffer(source.stream);
    if (!buffer) return;
    const UInt32 frameBytes = source.channels * kSampleBytes;
    UInt32 frames = 0;
    const spa_data& data = buffer->buffer->datas[0];
    if (data.data && data.chunk) {
        // Offset and size are held within the mapped memory before the copy. With stereo floats a
        // frame is 8 bytes, so a chunk of 8192 bytes gives 1024 frames; a trailing part of a frame
        // is dropped.
        const UInt32 offset = std::min(data.chunk->offset, data.maxsize);
        const UInt32 size = std::min(data.chunk->size, data.maxsize - offset);
        frames = std::min(size / frameBytes, kMaxFrames);
        std::memcpy(inputSamples_.data(), SPA_PTROFF(data.data, offset, void), std::size_t{frames} * frameBytes);
    }
    // The samples have been copied, so the buffer goes back before the block runs, and it goes
    // back even when the cycle is empty or the route is stopping.
    pw_stream_queue_buffer(source.stream, buffer);
    if (!active_.load(std::memory_order_acquire) || frames == 0) return;

    auto* input = reinterpret_cast<AudioBufferList*>(inputList_.get());
    input->mBuffers[0].mDataByteSize = frames * frameBytes;
    auto* output = reinterpret_cast<AudioBufferList*>(outputList_.get());
    for (std::size_t i = 1; i < streams_.size(); ++i) {
        Stream& out = *streams_[i];
        AudioBuffer& b = output->mBuffers[i - 1];
        // The fields are set anew each cycle, so whatever the block did to them last time does not
        // carry over. The zeroing below makes an output the block leaves alone silent instead of
        // repeating the previous cycle.
        b.mData = out.samples.data();
        b.mNumberChannels = out.channels;
        b.mDataByteSize = frames * out.channels * kSampleBytes;
        std::memset(b.mData, 0, b.mDataByteSize);
    }
    const AudioTimeStamp now{sampleTime_, 0};
    block_(&now, input, &now, output, &now);
    // Counts only frames handed to the block, so cycles without frames leave no gap in its time.
    sampleTime_ += frames;

    for (std::size_t i = 1; i < streams_.size(); ++i) {
        Stream& out = *streams_[i];
        const auto ringBytes = static_cast<UInt32>(out.ring.size() * kSampleBytes);
        uint32_t index = 0;
        const int32_t filled = spa_ringbuffer_get_write_index(&out.ringIndex, &index);
        // A device that does not take what it is given (it left, or stalls)
        // loses the newest frames rather than growing the ring.
        const UInt32 room = filled < 0 ? ringBytes : ringBytes - std::min(static_cast<UInt32>(filled), ringBytes);
        const UInt32 bytes = std::min(frames * out.channels * kSampleBytes, room);
        // Only whole frames are written, or the channels would shift against each other. For
        // example, a stereo ring of 262144 bytes holding 258048 has room for 4096, so of a
        // 1024-frame cycle the first 512 frames go in and the rest are lost.
        const UInt32 whole = bytes - bytes % (out.channels * kSampleBytes);
        if (whole == 0) continue;
        spa_ringbuffer_write_data(&out.ringIndex, out.ring.data(), ringBytes, index % ringBytes, out.samples.data(),
                                  whole);
        spa_ringbuffer_write_update(&out.ringIndex, static_cast<int32_t>(index + whole));
    }
}

void PipeWireRouteIO::play(Stream& stream) noexcept {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream.stream);
    if (!buffer) return;
    spa_data& data = buffer->buffer->datas[0];
    if (!data.data || !data.chunk) {
        pw_stream_queue_buffer(stream.stream, buffer);
        return;
    }
    const UInt32 frameBytes = stream.channels * kSampleBytes;
    UInt32 frames = data.maxsize / frameBytes;
    // PipeWire may ask for fewer frames than the buffer holds; a request of 0 means it gave no
    // figure, and the whole buffer is filled.
    if (buffer->requested > 0) frames = static_cast<UInt32>(std::min<uint64_t>(buffer->requested, frames));
    const UInt32 wanted = frames * frameBytes;
    const auto ringBytes = static_cast<UInt32>(stream.ring.size() * kSampleBytes);
    uint32_t index = 0;
    const int32_t filled = spa_ringbuffer_get_read_index(&stream.ringIndex, &index);
    const UInt32 available = filled > 0 ? static_cast<UInt32>(filled) : 0;
    // If 1024 frames are wanted and 512 are waiting, this cycle is silent and the 512 stay in the
    // ring; playing begins once 1024 or more are there.
    if (!stream.primed && available >= wanted) stream.primed = true;
    UInt32 taken = 0;
    if (stream.primed && active_.load(std::memory_order_acquire)) {
        taken = std::min(available, wanted);
        spa_ringbuffer_read_data(&stream.ringIndex, stream.ring.data(), ringBytes, index % ringBytes, data.data,
                                 taken);
        spa_ringbuffer_read_update(&stream.ringIndex, static_cast<int32_t>(index + taken));
        // Running short plays what is left, then holds the device silent until a whole cycle has
        // gathered again.
        if (taken < wanted) stream.primed = false;
    }
    // Fills whatever the ring did not supply, which is the whole cycle while unprimed or stopping,
    // so the device gets silence rather than old buffer contents.
    std::memset(SPA_PTROFF(data.data, taken, void), 0, wanted - taken);
    data.chunk->offset = 0;
    data.chunk->stride = static_cast<int32_t>(frameBytes);
    data.chunk->size = wanted;
    pw_stream_queue_buffer(stream.stream, buffer);
}

}  // namespace pipewire
