// A PipeWire client the contract tests start and stop, standing for an
// application or a sound card:
//
//   pipewire_test_client play APPLICATION_ID [tone=HZ] [right=HZ] [click=PERIOD] [KEY=VALUE]...
//       plays silence (or a sine of amplitude 0.5 at HZ on both channels,
//       or with "right" on the left channel only and one at right's HZ on
//       the right channel, or a click of 0.5 on both channels at every
//       frame of the graph's clock that is a multiple of PERIOD) on a
//       stream of that application, with those further properties,
//       until SIGTERM or SIGINT; SIGUSR1 closes the stream, or opens a new
//       one when closed, as an app does between two sounds (it says
//       "closed" or "ready");
//   pipewire_test_client record SINK SECONDS HZ...
//       records SECONDS of the monitor of SINK (after a quarter of a
//       second it lets go by) and prints, on standard
//       output, one line "HZ LEFT RIGHT" per frequency: the amplitude of the
//       sine at HZ on the left and on the right channel (0.5 for what
//       "play" plays there), each
//       the median over the 50 ms pieces of the recording that sound at
//       all, so that neither the gaps nor the clicks a busy machine leaves
//       change it;
//   pipewire_test_client clicks SINK SECONDS PERIOD
//       records as "record" does and prints one line "PHASE COUNT" per place
//       in the PERIOD frames of the graph's clock where clicks (samples
//       above 0.25 on the left channel) were heard, and "quantum FRAMES",
//       the commonest cycle, and "driver ID", the node that drove the
//       last cycle: what "play" clicks at 0 is heard at PHASE frames later,
//       a frame count that the machine's load does not change (what the
//       driver itself plays comes to its monitor's readers in the next
//       cycle, a cycle later than what any other sink plays);
//   pipewire_test_client sink NODE_NAME DESCRIPTION [KEY=VALUE]...
//       keeps a null sink with those properties until SIGTERM or SIGINT;
//       it goes with the client, as a sound card goes when unplugged;
//   pipewire_test_client portless NODE_NAME DESCRIPTION
//       keeps a sink with no ports at all (nothing can be linked to it)
//       until SIGTERM or SIGINT.
//
// Says "ready" on standard error once PipeWire has taken the request.

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numbers>
#include <string>
#include <vector>

// PipeWire's macros and inline helpers cast in C's way.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct Client {
    pw_main_loop* loop = nullptr;
    pw_core* core = nullptr;
    std::string applicationID;
    std::vector<std::pair<std::string, std::string>> properties;
    double tone = 0;
    double phase = 0;
    // The right channel's sine, when it differs from the left's.
    double right = 0;
    double rightPhase = 0;
    // Clicks, by the frames of the graph's clock: every `clickPeriod`
    // frames (0: none); what a recording heard of them, by place in the
    // period, and the cycles' lengths.
    uint64_t clickPeriod = 0;
    std::map<uint64_t, long> clicksHeard;
    std::map<uint32_t, long> cycles;
    spa_io_position* position = nullptr;
    // Recording: the left channel and the right, how many frames make it
    // whole, and how many to let go by first, while the links are being
    // made.
    std::vector<float> recorded;
    std::vector<float> recordedRight;
    std::size_t wanted = 0;
    std::size_t skip = 0;
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    bool saidReady = false;
};

void ready(Client& client) {
    if (client.saidReady) return;
    client.saidReady = true;
    std::fputs("ready\n", stderr);
}

void quit(void* data, int) { pw_main_loop_quit(static_cast<Client*>(data)->loop); }

// The frame of the graph's clock that the cycle under way starts at: the
// driver's own count, which every node it drives sees alike (a stream's
// time counts from when that stream started).
uint64_t cycleStart(const Client& client) {
    return client.position ? client.position->clock.position : 0;
}

void onIOChanged(void* data, uint32_t id, void* area, uint32_t) {
    if (id == SPA_IO_Position) static_cast<Client*>(data)->position = static_cast<spa_io_position*>(area);
}

void onProcess(void* data) {
    auto* client = static_cast<Client*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(client->stream);
    if (!buffer) return;
    const uint64_t start = client->clickPeriod > 0 ? cycleStart(*client) : 0;
    spa_buffer* b = buffer->buffer;
    if (b->datas[0].data) {
        constexpr uint32_t kFrameBytes = 2 * sizeof(float);
        uint32_t frames = b->datas[0].maxsize / kFrameBytes;
        if (buffer->requested > 0 && buffer->requested < frames) frames = static_cast<uint32_t>(buffer->requested);
        auto* samples = static_cast<float*>(b->datas[0].data);
        for (uint32_t j = 0; j < frames; ++j) {
            auto value = client->tone > 0 ? static_cast<float>(0.5 * std::sin(client->phase)) : 0.0F;
            if (client->clickPeriod > 0) value = (start + j) % client->clickPeriod == 0 ? 0.5F : 0.0F;
            samples[2 * j] = samples[2 * j + 1] = value;
            if (client->right > 0) samples[2 * j + 1] = static_cast<float>(0.5 * std::sin(client->rightPhase));
            client->phase = std::fmod(client->phase + 2 * std::numbers::pi * client->tone / 48000, 2 * std::numbers::pi);
            client->rightPhase =
                std::fmod(client->rightPhase + 2 * std::numbers::pi * client->right / 48000, 2 * std::numbers::pi);
        }
        b->datas[0].chunk->offset = 0;
        b->datas[0].chunk->stride = static_cast<int32_t>(kFrameBytes);
        b->datas[0].chunk->size = frames * kFrameBytes;
    }
    pw_stream_queue_buffer(client->stream, buffer);
}

void onRecord(void* data) {
    auto* client = static_cast<Client*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(client->stream);
    if (!buffer) return;
    const spa_data& d = buffer->buffer->datas[0];
    if (d.data && d.chunk && client->recorded.size() < client->wanted) {
        const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        const auto* samples = static_cast<const float*>(SPA_PTROFF(d.data, offset, void));
        const uint32_t frames = size / (2 * sizeof(float));
        const uint64_t start = client->clickPeriod > 0 ? cycleStart(*client) : 0;
        if (client->skip == 0) ++client->cycles[frames];
        for (uint32_t j = 0; j < frames && client->recorded.size() < client->wanted; ++j) {
            if (client->skip > 0) {
                --client->skip;
                continue;
            }
            client->recorded.push_back(samples[2 * j]);
            client->recordedRight.push_back(samples[2 * j + 1]);
            if (client->clickPeriod > 0 && samples[2 * j] > 0.25F) ++client->clicksHeard[(start + j) % client->clickPeriod];
        }
    }
    pw_stream_queue_buffer(client->stream, buffer);
    if (client->recorded.size() >= client->wanted) pw_main_loop_quit(client->loop);
}

// The amplitude of the sine at `hz` in `count` samples at 48 kHz
// (Goertzel).
double amplitudeAt(const float* samples, std::size_t count, double hz) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / 48000);
    double previous = 0;
    double beforeThat = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double current = samples[i] + coefficient * previous - beforeThat;
        beforeThat = previous;
        previous = current;
    }
    const double power = previous * previous + beforeThat * beforeThat - coefficient * previous * beforeThat;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

// The median amplitude of the sine at `hz` over the 50 ms pieces of
// `samples` that sound at all (0 when none does). Each test tone makes
// whole periods in 50 ms, so none leaks into the others' measure.
double typicalAt(const std::vector<float>& samples, double hz) {
    constexpr std::size_t kWindow = 2400;
    constexpr double kSilence = 0.001;  // root mean square
    std::vector<double> amplitudes;
    for (std::size_t start = 0; start + kWindow <= samples.size(); start += kWindow) {
        double energy = 0;
        for (std::size_t i = start; i < start + kWindow; ++i) energy += double{samples[i]} * samples[i];
        if (std::sqrt(energy / kWindow) < kSilence) continue;
        amplitudes.push_back(amplitudeAt(samples.data() + start, kWindow, hz));
    }
    if (amplitudes.empty()) return 0;
    const auto middle = amplitudes.begin() + static_cast<std::ptrdiff_t>(amplitudes.size() / 2);
    std::nth_element(amplitudes.begin(), middle, amplitudes.end());
    return *middle;
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* client = static_cast<Client*>(data);
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) ready(*client);
    if (state == PW_STREAM_STATE_ERROR) {
        std::fprintf(stderr, "stream failed: %s\n", error ? error : "?");
        pw_main_loop_quit(client->loop);
    }
}

void openStream(Client& client) {
    static const pw_stream_events streamEvents = {
        .version = PW_VERSION_STREAM_EVENTS,
        .state_changed = onStateChanged,
        .io_changed = onIOChanged,
        .process = onProcess,
    };
    const char* id = client.applicationID.c_str();
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_APP_ID, id, PW_KEY_APP_NAME, id, PW_KEY_NODE_NAME, id, nullptr);
    for (const auto& [key, value] : client.properties) pw_properties_set(props, key.c_str(), value.c_str());
    client.saidReady = false;
    client.stream = pw_stream_new(client.core, id, props);
    pw_stream_add_listener(client.stream, &client.streamListener, &streamEvents, &client);
    uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = 48000;
    info.channels = 2;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    pw_stream_connect(client.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
}

void toggleStream(void* data, int) {
    auto* client = static_cast<Client*>(data);
    if (!client->stream) {
        openStream(*client);
        return;
    }
    pw_stream_destroy(client->stream);
    client->stream = nullptr;
    std::fputs("closed\n", stderr);
}

int usage() {
    std::fputs("usage: pipewire_test_client play APPLICATION_ID [tone=HZ] [right=HZ] [click=PERIOD] [KEY=VALUE]...\n"
               "       pipewire_test_client record SINK SECONDS HZ...\n"
               "       pipewire_test_client clicks SINK SECONDS PERIOD\n"
               "       pipewire_test_client sink NODE_NAME DESCRIPTION [KEY=VALUE]...\n"
               "       pipewire_test_client portless NODE_NAME DESCRIPTION\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    const bool recording = mode == "record" || mode == "clicks";
    if (mode != "play" && !((mode == "sink" || mode == "portless") && argc >= 4) && !(recording && argc >= 5)) {
        return usage();
    }
    pw_init(&argc, &argv);
    Client client;
    client.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(client.loop);
    pw_loop_add_signal(loop, SIGTERM, quit, &client);
    pw_loop_add_signal(loop, SIGINT, quit, &client);
    // Before PipeWire starts threads of its own, which would otherwise take
    // the signal and die of it.
    if (mode == "play") pw_loop_add_signal(loop, SIGUSR1, toggleStream, &client);

    pw_context* context = pw_context_new(loop, nullptr, 0);
    pw_core* core = pw_context_connect(context, nullptr, 0);
    if (!core) {
        std::fprintf(stderr, "PipeWire is not reachable: %s\n", std::strerror(errno));
        return 1;
    }
    pw_proxy* sink = nullptr;
    pw_filter* portless = nullptr;
    spa_hook portlessListener{};
    if (mode == "portless") {
        static const pw_filter_events portlessEvents = {
            .version = PW_VERSION_FILTER_EVENTS,
            .state_changed =
                [](void* data, pw_filter_state, pw_filter_state state, const char*) {
                    if (state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING) {
                        ready(*static_cast<Client*>(data));
                    }
                },
        };
        // Never anyone's default: a sink like no other.
        portless = pw_filter_new(core, argv[2],
                                 pw_properties_new(PW_KEY_NODE_NAME, argv[2], PW_KEY_NODE_DESCRIPTION, argv[3],
                                                   PW_KEY_MEDIA_CLASS, "Audio/Sink", "priority.session", "0",
                                                   "priority.driver", "0", nullptr));
        pw_filter_add_listener(portless, &portlessListener, &portlessEvents, &client);
        if (pw_filter_connect(portless, PW_FILTER_FLAG_NONE, nullptr, 0) < 0) {
            std::fputs("the sink could not be made\n", stderr);
            return 1;
        }
    } else if (mode == "play") {
        client.core = core;
        client.applicationID = argv[2];
        for (int i = 3; i < argc; ++i) {
            const std::string pair = argv[i];
            const auto equals = pair.find('=');
            if (equals == std::string::npos) return usage();
            if (pair.substr(0, equals) == "tone") {
                client.tone = std::atof(pair.c_str() + equals + 1);
            } else if (pair.substr(0, equals) == "right") {
                client.right = std::atof(pair.c_str() + equals + 1);
            } else if (pair.substr(0, equals) == "click") {
                client.clickPeriod = std::strtoull(pair.c_str() + equals + 1, nullptr, 10);
            } else {
                client.properties.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
            }
        }
        openStream(client);
    } else if (recording) {
        if (mode == "clicks") {
            client.clickPeriod = std::strtoull(argv[4], nullptr, 10);
            if (client.clickPeriod == 0) return usage();
        }
        static const pw_stream_events recordEvents = {
            .version = PW_VERSION_STREAM_EVENTS,
            .state_changed = onStateChanged,
            .io_changed = onIOChanged,
            .process = onRecord,
        };
        client.core = core;
        client.wanted = static_cast<std::size_t>(std::atof(argv[3]) * 48000);
        client.recorded.reserve(client.wanted);
        client.recordedRight.reserve(client.wanted);
        client.skip = 48000 / 4;
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_NODE_NAME, "pipewire_test_recorder", PW_KEY_TARGET_OBJECT,
                                                 argv[2], PW_KEY_STREAM_CAPTURE_SINK, "true",
                                                 PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
        client.stream = pw_stream_new(core, "pipewire_test_recorder", props);
        pw_stream_add_listener(client.stream, &client.streamListener, &recordEvents, &client);
        uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = 48000;
        info.channels = 2;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        pw_stream_connect(client.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                       PW_STREAM_FLAG_RT_PROCESS),
                          params, 1);
    } else {
        pw_properties* props = pw_properties_new("factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, argv[2],
                                                 PW_KEY_NODE_DESCRIPTION, argv[3], PW_KEY_MEDIA_CLASS, "Audio/Sink",
                                                 "audio.position", "[ FL FR ]", nullptr);
        for (int i = 4; i < argc; ++i) {
            const std::string pair = argv[i];
            const auto equals = pair.find('=');
            if (equals == std::string::npos) return usage();
            pw_properties_set(props, pair.substr(0, equals).c_str(), pair.substr(equals + 1).c_str());
        }
        sink = static_cast<pw_proxy*>(
            pw_core_create_object(core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
        pw_properties_free(props);
        if (!sink) {
            std::fputs("the sink could not be made\n", stderr);
            return 1;
        }
        ready(client);
    }
    pw_main_loop_run(client.loop);
    if (mode == "clicks") {
        for (const auto& [phase, count] : client.clicksHeard) std::printf("%llu %ld\n", static_cast<unsigned long long>(phase), count);
        const auto commonest = std::max_element(client.cycles.begin(), client.cycles.end(),
                                                [](const auto& a, const auto& b) { return a.second < b.second; });
        if (commonest != client.cycles.end()) std::printf("quantum %u\n", commonest->first);
        if (client.position) std::printf("driver %u\n", client.position->clock.id);
    } else if (mode == "record") {
        for (int i = 4; i < argc; ++i) {
            const double hz = std::atof(argv[i]);
            std::printf("%s %.4f %.4f\n", argv[i], typicalAt(client.recorded, hz), typicalAt(client.recordedRight, hz));
        }
    }
    if (client.stream) pw_stream_destroy(client.stream);
    if (sink) pw_proxy_destroy(sink);
    if (portless) pw_filter_destroy(portless);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(client.loop);
    return 0;
}
