/*
 * Runs an audio IO block inside the PipeWire graph through a single filter node. start() sizes
 * every buffer, creates the mono ports and connects the filter; from then on process() gathers the
 * input ports into one interleaved buffer, calls the block, and spreads its interleaved results
 * over the output ports. The port order built in start() is the order process() walks, so the two
 * must change together. stop() first clears active_, then removes the listener on the data thread,
 * and only then destroys the filter and the State that holds the listener's hook.
 */
#include "platform/pipewire/PipeWireRouteIO.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

// PipeWire's inline helpers and macros cast in C's way and leave fields to
// their defaults.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pipewire {

namespace {

constexpr UInt32 kSampleBytes = sizeof(float);

// What a port carries: the graph's own samples, one channel.
constexpr const char* kDSPFormat = "32 bit float mono audio";

// Counted up before use, so the first route of a process gets group number 1 and no two routes
// share a group.
std::atomic<unsigned> routeGroups{0};

}  // namespace

// Set on the loop's thread, which `loop` runs.
struct PipeWireRouteIO::State {
    PipeWireRouteIO* owner = nullptr;
    pw_thread_loop* loop = nullptr;
    spa_hook listener{};
    // Starts as connecting rather than unconnected, because failed() counts unconnected as a
    // failure and would report one before the first state event.
    pw_filter_state state = PW_FILTER_STATE_CONNECTING;
};

namespace {

// Records the new state for isStreaming() and failed(), then wakes whoever waits on the thread
// loop for it; the false means the signal does not wait to be accepted.
void onStateChanged(void* data, pw_filter_state, pw_filter_state state, const char*) {
    auto* owner = static_cast<PipeWireRouteIO::State*>(data);
    owner->state = state;
    pw_thread_loop_signal(owner->loop, false);
}

}  // namespace

PipeWireRouteIO::PipeWireRouteIO(pw_thread_loop* loop, pw_context* context, pw_core* core, AudioDeviceIOBlock block)
    : loop_(loop), context_(context), core_(core), block_(std::move(block)) {}

PipeWireRouteIO::~PipeWireRouteIO() { stop(); }

std::string PipeWireRouteIO::inputPortName(UInt32 channel) { return "input_" + std::to_string(channel); }

// Both numbers count from zero: the first channel of the second sub-device is "output_1_0".
std::string PipeWireRouteIO::outputPortName(UInt32 output, UInt32 channel) {
    return "output_" + std::to_string(output) + "_" + std::to_string(channel);
}

bool PipeWireRouteIO::isStreaming() const { return state_ && state_->state == PW_FILTER_STATE_STREAMING; }

// Without a State, before start() or after stop(), this is false just as isStreaming() is, so a
// stopped route does not count as failed.
bool PipeWireRouteIO::failed() const {
    return state_ && (state_->state == PW_FILTER_STATE_ERROR || state_->state == PW_FILTER_STATE_UNCONNECTED);
}

uint32_t PipeWireRouteIO::node() const { return filter_ ? pw_filter_get_node_id(filter_) : SPA_ID_INVALID; }

// Invoked by stop() on the data loop with the route itself as data, unlike the listener's
// callbacks, which get the State.
int PipeWireRouteIO::detach(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
    spa_hook_remove(&static_cast<PipeWireRouteIO*>(data)->state_->listener);
    return 0;
}

void PipeWireRouteIO::onProcess(void* data, spa_io_position* position) {
    static_cast<State*>(data)->owner->process(position);
}

bool PipeWireRouteIO::start(const Layout& layout) {
    // A second start() keeps the running layout and ignores the new one; changing it takes a
    // stop() first.
    if (isRunning()) return true;
    // Static because the listener keeps a pointer to this table for as long as it is attached.
    static const pw_filter_events events = {
        .version = PW_VERSION_FILTER_EVENTS, .state_changed = onStateChanged, .process = onProcess};
    layout_ = layout;
    const UInt32 outputs = static_cast<UInt32>(layout.outputs.size());
    // Raw bytes, since an AudioBufferList ends in an array of variable length; room for at least
    // one buffer is kept even when there are no outputs.
    inputList_.reset(new std::byte[AudioBufferListSize(1)]);
    outputList_.reset(new std::byte[AudioBufferListSize(std::max<UInt32>(outputs, 1))]);
    inputSamples_.assign(static_cast<std::size_t>(kMaxFrames) * layout.sourceChannels, 0.0F);
    auto* input = reinterpret_cast<AudioBufferList*>(inputList_.get());
    input->mNumberBuffers = 1;
    input->mBuffers[0] = AudioBuffer{layout.sourceChannels, 0, inputSamples_.data()};
    auto* output = reinterpret_cast<AudioBufferList*>(outputList_.get());
    output->mNumberBuffers = outputs;
    outputSamples_.assign(outputs, {});
    for (UInt32 i = 0; i < outputs; ++i) {
        // An output that claims no channels is given one. The corrected width goes into layout_,
        // which the port loop and process() read, so buffers and ports agree.
        const UInt32 channels = std::max<UInt32>(layout.outputs[i].channels, 1);
        layout_.outputs[i].channels = channels;
        outputSamples_[i].assign(static_cast<std::size_t>(kMaxFrames) * channels, 0.0F);
        output->mBuffers[i] = AudioBuffer{channels, 0, outputSamples_[i].data()};
    }
    sampleTime_ = 0;

    // The node is the program's own: no session manager links it, moves it
    // or remembers it. Its group names this process, so that no other
    // program's route is ever tied to the same driver by a name alike.
    const std::string group =
        "vantrel.route." + std::to_string(::getpid()) + "." + std::to_string(++routeGroups);
    // pw_filter_new takes ownership of these properties, so they are not freed here.
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Filter", PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_NAME,
        "vantrel.route", PW_KEY_NODE_DESCRIPTION, "Vantrel", PW_KEY_NODE_GROUP, group.c_str(),
        PW_KEY_NODE_DONT_RECONNECT, "true", "state.restore-props", "false", "vantrel.io", "true", nullptr);
    state_ = std::make_unique<State>();
    state_->owner = this;
    state_->loop = loop_;
    filter_ = pw_filter_new(core_, "vantrel.route", properties);
    if (!filter_) {
        state_.reset();
        return false;
    }
    pw_filter_add_listener(filter_, &state_->listener, &events, state_.get());

    const auto addPort = [&](pw_direction direction, const std::string& name) {
        // The returned pointer is the port's handle, which process() passes back to dequeue and
        // queue buffers; mapping the buffers is what gives it a data pointer to read and write.
        return pw_filter_add_port(filter_, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(void*),
                                  pw_properties_new(PW_KEY_FORMAT_DSP, kDSPFormat, PW_KEY_PORT_NAME, name.c_str(),
                                                    nullptr),
                                  nullptr, 0);
    };
    inputPorts_.clear();
    outputPorts_.clear();
    for (UInt32 c = 0; c < layout_.sourceChannels; ++c) inputPorts_.push_back(addPort(PW_DIRECTION_INPUT, inputPortName(c)));
    for (UInt32 i = 0; i < outputs; ++i) {
        for (UInt32 c = 0; c < layout_.outputs[i].channels; ++c) {
            outputPorts_.push_back(addPort(PW_DIRECTION_OUTPUT, outputPortName(i, c)));
        }
    }
    inputBuffers_.assign(inputPorts_.size(), {});
    outputBuffers_.assign(outputPorts_.size(), {});
    const bool made = std::none_of(inputPorts_.begin(), inputPorts_.end(), [](void* p) { return p == nullptr; }) &&
                      std::none_of(outputPorts_.begin(), outputPorts_.end(), [](void* p) { return p == nullptr; });
    // Set before connecting, as the first cycle may run on the data thread before
    // pw_filter_connect returns.
    active_.store(true, std::memory_order_release);
    if (!made || pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
        stop();
        return false;
    }
    return true;
}

void PipeWireRouteIO::stop() {
    // A cycle that runs before the listener is detached sees this and plays silence instead of
    // calling the block.
    active_.store(false, std::memory_order_release);
    if (!filter_) return;
    // The callback is taken off on the data thread itself, between two
    // cycles, so that none is under way or starts once this returns.
    pw_data_loop_invoke(pw_context_get_data_loop(context_), detach, 0, nullptr, 0, true, this);
    pw_filter_destroy(filter_);
    filter_ = nullptr;
    // Last, because the hook and the callbacks' data live in the State.
    state_.reset();
}

void PipeWireRouteIO::process(spa_io_position* position) noexcept {
    // The ports' buffers hold the graph's longest cycle (its quantum limit,
    // 8192 frames unless set higher); none is longer than this.
    constexpr uint64_t kLongestCycle = 8 * uint64_t{kMaxFrames};
    // Limited before the cast, so a huge duration cannot wrap; without a position the cycle has no
    // frames and the block is not called.
    const auto total = static_cast<UInt32>(position ? std::min(position->clock.duration, kLongestCycle) : 0);
    // Each port's buffer in this cycle, and how many of the cycle's frames
    // it has room for: never more than its memory holds, whatever the
    // cycle's length says.
    const auto take = [total](void* port, bool output) {
        // Stays empty when the port has no buffer or no mapped memory; its zero frames keep the
        // loops below from touching the null pointer.
        PortBuffer taken;
        pw_buffer* buffer = pw_filter_dequeue_buffer(port);
        if (!buffer) return taken;
        spa_data& d = buffer->buffer->datas[0];
        if (d.data) {
            taken.data = static_cast<float*>(d.data);
            taken.frames = std::min<UInt32>(total, d.maxsize / kSampleBytes);
            if (output) {
                // Tells the reader how much is valid: 1024 frames make 4096 bytes with a stride of
                // 4.
                d.chunk->offset = 0;
                d.chunk->size = taken.frames * kSampleBytes;
                d.chunk->stride = static_cast<int32_t>(kSampleBytes);
                d.chunk->flags = 0;
            }
        }
        pw_filter_queue_buffer(port, buffer);
        return taken;
    };
    for (std::size_t p = 0; p < inputPorts_.size(); ++p) inputBuffers_[p] = take(inputPorts_[p], false);
    for (std::size_t p = 0; p < outputPorts_.size(); ++p) outputBuffers_[p] = take(outputPorts_[p], true);
    // Checked after the buffers are taken, so that an inactive route still hands on silence rather
    // than old samples.
    if (!active_.load(std::memory_order_acquire)) {
        for (const PortBuffer& out : outputBuffers_) {
            if (out.data) std::memset(out.data, 0, std::size_t{out.frames} * kSampleBytes);
        }
        return;
    }
    auto* input = reinterpret_cast<AudioBufferList*>(inputList_.get());
    auto* output = reinterpret_cast<AudioBufferList*>(outputList_.get());
    const UInt32 sourceChannels = layout_.sourceChannels;
    for (UInt32 offset = 0; offset < total;) {
        // A cycle of 10000 frames gives pieces of 8192 and 1808.
        const UInt32 frames = std::min(kMaxFrames, total - offset);
        for (UInt32 c = 0; c < sourceChannels; ++c) {
            const PortBuffer& in = inputBuffers_[c];
            // A port with room for 9000 frames of those 10000 gives 808 to the second piece; the
            // remaining 1000 are filled with zeros.
            const UInt32 held = in.frames > offset ? std::min(frames, in.frames - offset) : 0;
            for (UInt32 f = 0; f < held; ++f) inputSamples_[f * sourceChannels + c] = in.data[offset + f];
            for (UInt32 f = held; f < frames; ++f) inputSamples_[f * sourceChannels + c] = 0.0F;
        }
        input->mBuffers[0].mDataByteSize = frames * sourceChannels * kSampleBytes;
        for (std::size_t i = 0; i < outputSamples_.size(); ++i) {
            AudioBuffer& b = output->mBuffers[i];
            // Set anew for each piece, so nothing the block changed in the list carries over, and
            // cleared so that an output it leaves alone is silent.
            b.mData = outputSamples_[i].data();
            b.mNumberChannels = layout_.outputs[i].channels;
            b.mDataByteSize = frames * b.mNumberChannels * kSampleBytes;
            std::memset(b.mData, 0, b.mDataByteSize);
        }
        const AudioTimeStamp now{sampleTime_, 0};
        block_(&now, input, &now, output, &now);
        // Counts frames since start(), so the second piece of a first long cycle is stamped 8192.
        sampleTime_ += frames;
        // Runs on across outputs, matching the flat port list: with outputs of two channels and
        // one, the second output's channel is port 2.
        std::size_t port = 0;
        for (std::size_t i = 0; i < outputSamples_.size(); ++i) {
            const UInt32 channels = layout_.outputs[i].channels;
            const float* samples = outputSamples_[i].data();
            for (UInt32 c = 0; c < channels; ++c, ++port) {
                const PortBuffer& out = outputBuffers_[port];
                const UInt32 room = out.frames > offset ? std::min(frames, out.frames - offset) : 0;
                for (UInt32 f = 0; f < room; ++f) out.data[offset + f] = samples[f * channels + c];
            }
        }
        offset += frames;
    }
}

}  // namespace pipewire
