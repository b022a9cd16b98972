// One IO cycle of TapCopy::render for the common shapes, each beside a
// memcpy of the same output bytes timed in the same run. The "vs_memcpy"
// counter is render time / memcpy time: the unity stereo cases should stay
// within 1.5, the ramps within 3.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "VantrelAudio/TapCopy.h"

namespace {

// Every buffer is sized from this: a stereo one holds 512 * 2 floats, 4096 bytes.
constexpr std::size_t kFrames = 512;

// One benchmark case: the tap's channel count, one entry per output buffer, and whether the gain
// is retargeted before rendering. {2, {2, 2}, false} is a stereo tap feeding two stereo buffers at
// steady gain.
struct Shape {
    UInt32 tapChannels;
    std::vector<UInt32> devices;  // channels of each output buffer
    bool ramp;
};

// Owns the sample memory and the two buffer lists that point into it. The vectors behind those
// pointers must keep their size after construction, and a copy's lists would still point at the
// original's samples.
class Buffers {
public:
    explicit Buffers(const Shape& shape) : tap_(kFrames * shape.tapChannels) {
        // A repeating pattern of 97 values from -0.5 up to about 0.49, so the input is not
        // silence.
        for (std::size_t i = 0; i < tap_.size(); ++i) tap_[i] = static_cast<float>(i % 97) / 97.0F - 0.5F;
        inputs_.mNumberBuffers = 1;
        inputs_.mBuffers[0] = {shape.tapChannels, static_cast<UInt32>(tap_.size() * sizeof(float)), tap_.data()};
        // AudioBufferList declares room for a single buffer, so longer lists need extra storage
        // behind the header; max_align_t elements keep that storage suitably aligned for the cast
        // in outputs().
        header_.resize(AudioBufferListSize(static_cast<UInt32>(shape.devices.size())));
        out_.resize(shape.devices.size());
        auto* list = outputs();
        list->mNumberBuffers = static_cast<UInt32>(shape.devices.size());
        for (std::size_t b = 0; b < shape.devices.size(); ++b) {
            out_[b].assign(kFrames * shape.devices[b], 0.0F);
            list->mBuffers[b] = {shape.devices[b], static_cast<UInt32>(out_[b].size() * sizeof(float)), out_[b].data()};
            bytes_ += out_[b].size() * sizeof(float);
        }
        // Each buffer's channels count from 0 again, so {2, 2} gives the map 0, 1, 0, 1. A single
        // buffer leaves the map empty, and map() then returns null.
        if (shape.devices.size() > 1) {
            for (auto channels : shape.devices) {
                for (UInt32 c = 0; c < channels; ++c) map_.push_back(static_cast<int>(c));
            }
        }
    }
    const AudioBufferList* inputs() const { return &inputs_; }
    AudioBufferList* outputs() { return reinterpret_cast<AudioBufferList*>(header_.data()); }
    const std::vector<int>* map() const { return map_.empty() ? nullptr : &map_; }
    std::size_t bytes() const { return bytes_; }

    // The memcpy baseline: the same output bytes, copied from a source.
    void copy() {
        std::size_t at = 0;
        for (auto& buffer : out_) {
            const std::size_t n = buffer.size();
            // Grows on the first copy only; later copies reuse it, so they allocate nothing.
            if (source_.size() < n) source_.resize(n, 0.25F);
            std::memcpy(buffer.data(), source_.data(), n * sizeof(float));
            at += n;
        }
        benchmark::DoNotOptimize(at);
    }

private:
    std::vector<float> tap_;
    AudioBufferList inputs_{};
    std::vector<std::max_align_t> header_;
    std::vector<std::vector<float>> out_;
    std::vector<float> source_;
    std::vector<int> map_;
    std::size_t bytes_ = 0;
};

// Mean wall-clock time of one copy() in nanoseconds. The 1000 untimed rounds first let source_
// grow and the caches warm, so neither cost enters the average.
double memcpyNanoseconds(Buffers& buffers) {
    constexpr int kReps = 20000;
    for (int i = 0; i < 1000; ++i) buffers.copy();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReps; ++i) {
        buffers.copy();
        // Makes the compiler treat the copied bytes as observed, so repeated identical copies are
        // not dropped.
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kReps;
}

void render(benchmark::State& state, const Shape& shape) {
    Buffers buffers(shape);
    GainRamp ramp = GainRamp::complete(480, 1.0F);
    if (shape.ramp) ramp.retarget(0.5F);
    // Measured on the very buffers render() uses, and before the state loop, so it adds nothing to
    // the benchmark's own time.
    const double baseline = memcpyNanoseconds(buffers);
    for (auto _ : state) {
        benchmark::DoNotOptimize(TapCopy::render(buffers.inputs(), buffers.outputs(), buffers.map(), ramp));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffers.bytes()));
    state.counters["memcpy_ns"] = baseline;
    // kIsRate divides by the loop's seconds and kInvert flips the result, giving render time over
    // memcpy time. With a 100 ns baseline and 1,000,000 iterations the value is 0.1; a loop of
    // 0.15 s makes it 0.667, shown inverted as 1.5.
    state.counters["vs_memcpy"] = benchmark::Counter(
        baseline * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same copy timed by the benchmark library itself, which gives a throughput figure to set
// beside render's for the same shape.
void memcpyOnly(benchmark::State& state, const Shape& shape) {
    Buffers buffers(shape);
    for (auto _ : state) {
        buffers.copy();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffers.bytes()));
}

const Shape kStereoToOne{2, {2}, false};
const Shape kStereoToTwo{2, {2, 2}, false};
const Shape kStereoToOneRamp{2, {2}, true};
const Shape kStereoToTwoRamp{2, {2, 2}, true};
const Shape kMonoToStereo{1, {2}, false};
// Six channels in a single buffer, so no map is passed; the baseline copies 512 * 6 * 4 = 12288
// bytes.
const Shape kStereoToSix{2, {6}, false};

}  // namespace

// Each render case is followed by memcpyOnly under the same case name and shape; keep the two in
// step when adding one.
BENCHMARK_CAPTURE(render, stereo_to_one_unity, kStereoToOne);
BENCHMARK_CAPTURE(memcpyOnly, stereo_to_one_unity, kStereoToOne);
BENCHMARK_CAPTURE(render, stereo_to_two_unity, kStereoToTwo);
BENCHMARK_CAPTURE(memcpyOnly, stereo_to_two_unity, kStereoToTwo);
BENCHMARK_CAPTURE(render, stereo_to_one_ramp, kStereoToOneRamp);
BENCHMARK_CAPTURE(memcpyOnly, stereo_to_one_ramp, kStereoToOneRamp);
BENCHMARK_CAPTURE(render, stereo_to_two_ramp, kStereoToTwoRamp);
BENCHMARK_CAPTURE(memcpyOnly, stereo_to_two_ramp, kStereoToTwoRamp);
BENCHMARK_CAPTURE(render, mono_to_stereo, kMonoToStereo);
BENCHMARK_CAPTURE(memcpyOnly, mono_to_stereo, kMonoToStereo);
BENCHMARK_CAPTURE(render, stereo_to_six_channels, kStereoToSix);
BENCHMARK_CAPTURE(memcpyOnly, stereo_to_six_channels, kStereoToSix);

BENCHMARK_MAIN();
