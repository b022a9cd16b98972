// The simulated hardware's IO cycle: what the processes play, read at each
// clock's rate; the cycle that runs the IO blocks and hands what they write
// to the devices; and what the physical devices played: the recent frames
// each keeps, the sound files they are recorded to, and their peak levels.

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <unistd.h>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SystemLog.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedIOProc.h"

namespace sim {

namespace {

// Kept per thread, because step() sets it on whichever thread the queue runs the block on: another
// thread that asks at the same moment gets false.
thread_local bool insideIOBlock = false;

// An AudioBufferList with room for its buffers, and the buffers' samples.
class BufferListStorage {
public:
    // Room is made for at least one buffer, as an AudioBufferList is declared with one even when
    // its count is 0. Channels {2, 1} at 512 frames give buffers of 1024 samples (4096 bytes) and
    // 512 samples (2048 bytes), all zero. Moving the storage into a job keeps the mData pointers
    // good, since a moved vector hands over its heap memory.
    BufferListStorage(const std::vector<UInt32>& channels, UInt32 frames)
        : header_(new std::byte[AudioBufferListSize(static_cast<UInt32>(std::max<std::size_t>(channels.size(), 1)))]),
          samples_(channels.size()) {
        auto* list = this->list();
        list->mNumberBuffers = static_cast<UInt32>(channels.size());
        for (std::size_t b = 0; b < channels.size(); ++b) {
            samples_[b].assign(static_cast<std::size_t>(channels[b]) * frames, 0.0F);
            list->mBuffers[b] = AudioBuffer{channels[b], static_cast<UInt32>(samples_[b].size() * sizeof(float)),
                                            samples_[b].data()};
        }
    }
    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(header_.get()); }
    // Whoever assigns to this vector must keep its size: mData points at its memory and
    // mDataByteSize gives its length, and a longer vector would move to other memory.
    std::vector<float>& samples(std::size_t buffer) { return samples_[buffer]; }

private:
    std::unique_ptr<std::byte[]> header_;
    std::vector<std::vector<float>> samples_;
};

UInt32 totalChannels(const std::vector<UInt32>& streams) {
    UInt32 sum = 0;
    for (auto c : streams) sum += c;
    return sum;
}

// Process frames read by every reader are dropped in batches of this many.
constexpr std::uint64_t kTrimFrames = 4800;
// What a converting feed holds back beyond a consumer's buffer: the
// converter's delay varies by a few frames from buffer to buffer.
constexpr std::size_t kConverterSlack = 64;

// The first 48 kHz process frame at or after `time`.
std::uint64_t processFrameAt(std::int64_t time) {
    // Takes nanoseconds, not negative, and rounds up: 1,000,000 gives frame 48 and 1,000,001 gives
    // frame 49. One buffer's end and the next one's start come from the same time, so successive
    // reads neither overlap nor leave a gap.
    return (static_cast<std::uint64_t>(time) * 48 + 999'999) / 1'000'000;
}

// What a feed between two clocks holds back once its consumer runs short:
// nothing between clocks that tick together, one buffer of the producer's
// between clocks of one rate, and that plus the converter's jitter between
// rates.
std::size_t slackFor(double fromRate, UInt32 fromFrames, double toRate, UInt32 toFrames) {
    // The consumer's buffer size counts only at equal rates: 512 frames feeding 256 hold back 512,
    // and 512 feeding 512 hold back none.
    if (fromRate == toRate) return fromFrames == toFrames ? 0 : fromFrames;
    // Counted in the consumer's frames: 512 frames from 44,100 to 48,000 Hz become 557.3, rounded
    // up to 558, plus 64 is 622.
    return static_cast<std::size_t>(std::ceil(fromFrames * toRate / fromRate)) + kConverterSlack;
}

}  // namespace

bool SimulatedAudioHardware::isInsideIOBlock() noexcept { return insideIOBlock; }

// An unknown process is ignored. Frames already rendered keep the old signal; the new one begins
// at the next frame rendered.
void SimulatedAudioHardware::setProcessSignal(AudioObjectID process, Signal signal) {
    std::lock_guard lock(mutex_);
    if (auto it = processes_.find(process); it != processes_.end()) it->second.spec.signal = std::move(signal);
}

// ---------------------------------------------------------------------------
// Processes.

std::optional<std::uint64_t> SimulatedAudioHardware::slowestReader() const {
    // Gives the earliest frame that somebody still has to read, or nothing when nobody reads. A
    // stopped proc doesn't count, so it can't hold the history back. The caller holds mutex_.
    std::optional<std::uint64_t> slowest;
    const auto consider = [&](const std::optional<ProcessReader>& reader) {
        if (reader && (!slowest || reader->position < *slowest)) slowest = reader->position;
    };
    for (const auto& [id, device] : devices_) consider(device.system);
    for (const auto& [key, proc] : procs_) {
        if (!proc->running) continue;
        for (const auto& [uid, input] : proc->taps) {
            consider(input.processes);
            consider(input.system);
        }
    }
    return slowest;
}

// Extends each process's history, interleaved stereo for the frames from historyStart_ up to
// rendered_, as far as upTo. Two versions are kept: `rendered` is what the process plays, `heard`
// is the same with muted processes silent. A new reader must be in place with its position before
// this runs, or the frames it needs may be dropped or skipped.
void SimulatedAudioHardware::renderProcesses(std::uint64_t upTo) {
    // What lies before every reader is never read: nothing keeps it, and
    // frames nobody will read are not rendered but skipped.
    const auto slowest = slowestReader().value_or(upTo);
    // Nobody wants anything rendered so far, for instance when the first reader appears after a
    // pause. The players skip the gap, so their signals go on from the right frame, and the
    // history starts again empty at `slowest`.
    if (slowest > rendered_) {
        for (auto& [id, process] : processes_) {
            process.rendered.clear();
            process.heard.clear();
            process.player.skip(slowest - rendered_);
        }
        rendered_ = historyStart_ = slowest;
    } else if (slowest - historyStart_ >= kTrimFrames) {
        // Erasing from the front of a vector moves all that remains, hence the batches: with a
        // history from 10,000 and the slowest reader at 15,000, 5000 frames go at once.
        const std::uint64_t drop = slowest - historyStart_;
        for (auto& [id, process] : processes_) {
            // A process added since the last render may hold fewer samples than are dropped, or
            // none.
            const auto samples = static_cast<long>(std::min<std::uint64_t>(drop * 2, process.rendered.size()));
            process.rendered.erase(process.rendered.begin(), process.rendered.begin() + samples);
            process.heard.erase(process.heard.begin(), process.heard.begin() + samples);
        }
        historyStart_ = slowest;
    }
    // When several readers want the same span, the first one renders it and the others find it
    // done, so they all hear the same samples.
    if (upTo <= rendered_) return;
    // Taps that an aggregate with running IO reads, and what they mute.
    std::set<std::string> read;
    for (const auto& [key, proc] : procs_) {
        if (!proc->running) continue;
        // Relies on a running proc's device being in devices_ and being an aggregate; a missing
        // device would throw here.
        for (const auto& uid : devices_.at(proc->device).aggregate->tapUIDs) read.insert(uid);
    }
    // One muting tap is enough to silence a process, however many others capture it. The set holds
    // for the whole span rendered now, so a change to a tap takes effect from the next span.
    std::set<AudioObjectID> muted;
    for (const auto& [tapID, tap] : taps_) {
        const auto behaviour = tap.description.muteBehavior;
        const bool mutes = behaviour == CATapDescription::MuteBehavior::muted ||
                           (behaviour == CATapDescription::MuteBehavior::mutedWhenTapped &&
                            read.contains(tap.description.uuid));
        if (!mutes) continue;
        for (const auto p : capturedBy(tap.description)) muted.insert(p);
    }
    const std::size_t frames = upTo - rendered_;
    const std::size_t held = (rendered_ - historyStart_) * 2;
    for (auto& [id, process] : processes_) {
        // A process that came later has silence before it.
        process.rendered.resize(held + frames * 2, 0.0F);
        process.heard.resize(held + frames * 2, 0.0F);
        if (!process.spec.playing) {
            process.player.skip(frames);
            continue;
        }
        process.player.render(process.spec.signal, process.rendered.data() + held, frames);
        // A muted process keeps the zeros from resize in `heard`, while `rendered` has its sound.
        // That is how a process tap still hears what it mutes at the output.
        if (!muted.contains(id)) {
            std::copy_n(process.rendered.begin() + static_cast<long>(held), frames * 2,
                        process.heard.begin() + static_cast<long>(held));
        }
    }
    rendered_ = upTo;
}

// Mixes the frames from the reader's position up to upTo, from the processes in `from`, and pushes
// them to its feed. With no process to hear it pushes silence, so the feed still gets as many
// frames as time has passed. A second call for the same upTo pushes nothing.
void SimulatedAudioHardware::readProcesses(ProcessReader& reader, std::uint64_t upTo,
                                           const std::vector<AudioObjectID>& from, bool heard, bool mono) {
    renderProcesses(upTo);
    // `first` below is an unsigned distance from historyStart_, so the position may not lie before
    // it.
    reader.position = std::max(reader.position, historyStart_);
    if (reader.position >= upTo) return;
    const std::size_t frames = upTo - reader.position;
    const std::size_t first = (reader.position - historyStart_) * 2;
    std::vector<float> mix(frames * (mono ? 1 : 2), 0.0F);
    for (const auto id : from) {
        const auto it = processes_.find(id);
        if (it == processes_.end()) continue;
        const auto& history = heard ? it->second.heard : it->second.rendered;
        // A process added since the last render has no frames here yet.
        const std::size_t have = std::min(frames, history.size() > first ? (history.size() - first) / 2 : 0);
        const float* stereo = history.data() + first;
        for (std::size_t j = 0; j < have; ++j) {
            if (mono) {
                // Mono is the mean of both sides: 0.8 on the left and 0.2 on the right give 0.5.
                mix[j] += 0.5F * (stereo[j * 2] + stereo[j * 2 + 1]);
            } else {
                mix[j * 2] += stereo[j * 2];
                mix[j * 2 + 1] += stereo[j * 2 + 1];
            }
        }
    }
    reader.feed.push(mix.data(), frames);
    reader.position = upTo;
}

// ---------------------------------------------------------------------------
// The IO cycle: every clock that ticks at the earliest next time runs one
// cycle, aggregates first, so that what an aggregate plays reaches a device
// of its clock in the same cycle.

bool SimulatedAudioHardware::step(std::int64_t end) {
    // ioMutex_ is held for the whole step, so two cycles never overlap. mutex_ is held while the
    // inputs are gathered, given up while the blocks run, and taken again to hand out what they
    // wrote. One call handles one moment in time and returns false, with now_ unchanged, when
    // nothing is due before `end`.
    std::lock_guard io(ioMutex_);

    struct Job {
        // Shared, so that the proc outlives its removal from procs_ while its block runs without
        // mutex_.
        std::shared_ptr<VantrelIOProc> proc;
        BufferListStorage inputs;
        BufferListStorage outputs;
        std::vector<std::pair<AudioObjectID, UInt32>> targets;  // per output buffer: device, first channel
        AudioTimeStamp time;
    };
    std::vector<Job> jobs;
    std::int64_t now = 0;

    {
        std::lock_guard lock(mutex_);
        for (auto& [id, device] : devices_) {
            // Read from the spec at each step, so that a changed rate or buffer size reaches the
            // clock. Aggregates are left out: their procs carry the clock, set just below.
            if (!device.aggregate) device.clock.set(device.spec.sampleRate, device.spec.bufferFrameSize, now_);
        }
        for (auto& [key, proc] : procs_) {
            if (!proc->running) continue;
            const DeviceSpec& spec = devices_.at(proc->device).spec;
            const auto rate = proc->clock.rate;
            proc->clock.set(spec.sampleRate, spec.bufferFrameSize, now_);
            // A feed is built for fixed rates, so those made for the old rate are of no more use;
            // the cycles below build new ones when they need them.
            if (rate != proc->clock.rate) {
                // A new clock device: every conversion starts again.
                proc->taps.clear();
                proc->members.clear();
            }
        }
        const auto next = nextEventTime();
        if (!next || *next >= end) return false;
        now = now_ = *next;

        for (const auto& [key, proc] : procs_) {
            // Only clocks due at exactly this moment run. Several that fall on the same nanosecond
            // share the step.
            if (!proc->running || !proc->clock.valid() || proc->clock.nextTime() != now) continue;
            const Clock& clock = proc->clock;
            const UInt32 frames = clock.frames;
            const auto rate = static_cast<double>(clock.rate);
            const std::uint64_t processEnd = processFrameAt(clock.timeOf(clock.next + 1));
            const Aggregate& aggregate = *devices_.at(proc->device).aggregate;

            // Its members' inputs (silent here), then its taps.
            std::vector<UInt32> inShape;
            for (const auto member : aggregate.active) {
                for (auto c : devices_.at(member).spec.inputStreams) inShape.push_back(c);
            }
            // The buffers before this index belong to the members and stay zero; the tap at index
            // t of tapFrames goes to buffer firstTap + t.
            const std::size_t firstTap = inShape.size();
            std::vector<std::vector<float>> tapFrames;
            for (const auto& uid : aggregate.tapUIDs) {
                for (const auto& [tapID, tap] : taps_) {
                    // A UUID in the list that no tap has adds no buffer, so the taps after it move
                    // up by one.
                    if (tap.description.uuid != uid) continue;
                    const bool mono = tap.description.isMono;
                    const unsigned channels = mono ? 1 : 2;
                    auto& input = proc->taps[uid];
                    // Stays null when the tapped device is gone, is an aggregate or has no valid
                    // clock. The tap then still gets its buffer, filled with silence, so the block
                    // sees the same layout.
                    const float* heard = nullptr;
                    if (tap.description.deviceUID) {
                        const auto source = findDevice(*tap.description.deviceUID);
                        if (source && !devices_.at(*source).aggregate && devices_.at(*source).clock.valid()) {
                            const Clock& from = devices_.at(*source).clock;
                            if (!input.device) {
                                // Without drift compensation the feed is told that both rates are
                                // equal and converts nothing: a 44,100 Hz device tapped at 48,000
                                // Hz delivers 44,100 frames for each 48,000 taken.
                                const double fromRate = aggregate.uncorrected.contains(uid) ? rate
                                                                                            : static_cast<double>(from.rate);
                                input.device.emplace(fromRate, rate, channels,
                                                     slackFor(fromRate, from.frames, rate, frames));
                            }
                            // The feed is made here by its consumer and filled by the device at
                            // the end of a step, so a tap hears what the device played in earlier
                            // steps, not in this one.
                            heard = input.device->take(frames);
                        }
                    } else {
                        if (!input.processes) {
                            const double fromRate = aggregate.uncorrected.contains(uid) ? rate : kProcessSampleRate;
                            // Starts at the present moment: the tap hears nothing that was played
                            // before its first cycle.
                            input.processes.emplace(
                                ProcessReader{processFrameAt(now), SoundFeed(fromRate, rate, channels, kConverterSlack)});
                        }
                        // Asks for `rendered`, not `heard`, so a tap that mutes its processes
                        // still captures them.
                        readProcesses(*input.processes, processEnd, capturedBy(tap.description), false, mono);
                        heard = input.processes->feed.take(frames);
                    }
                    inShape.push_back(channels);
                    tapFrames.emplace_back(static_cast<std::size_t>(frames) * channels, 0.0F);
                    if (heard) std::copy_n(heard, tapFrames.back().size(), tapFrames.back().begin());
                }
            }
            std::vector<UInt32> outShape;
            std::vector<std::pair<AudioObjectID, UInt32>> outTargets;
            for (const auto member : aggregate.active) {
                UInt32 first = 0;
                for (auto c : devices_.at(member).spec.outputStreams) {
                    outShape.push_back(c);
                    // `first` is the stream's place in the member's whole frame: output streams
                    // {2, 2} give buffers that begin at channels 0 and 2.
                    outTargets.emplace_back(member, first);
                    first += c;
                }
            }
            // The time stamp is taken before sampleTime moves on, so with 512 frames the first
            // cycle has 0 and the second 512.
            Job job{proc, BufferListStorage(inShape, frames), BufferListStorage(outShape, frames),
                    std::move(outTargets), AudioTimeStamp{proc->sampleTime, 0}};
            for (std::size_t t = 0; t < tapFrames.size(); ++t) job.inputs.samples(firstTap + t) = tapFrames[t];
            proc->sampleTime += frames;
            ++proc->clock.next;
            jobs.push_back(std::move(job));
        }
    }

    // The IO blocks run on their queues, without the model's lock.
    for (auto& job : jobs) {
        // sync() waits for the block, which is why the job can be captured by reference. The flag
        // is set inside the lambda because it must belong to the thread that runs the block.
        job.proc->queue->sync([&job] {
            insideIOBlock = true;
            job.proc->block(&job.time, job.inputs.list(), &job.time, job.outputs.list(), &job.time);
            insideIOBlock = false;
        });
    }

    std::lock_guard lock(mutex_);

    // What the blocks wrote goes to each member, converted to its rate.
    for (auto& job : jobs) {
        VantrelIOProc& proc = *job.proc;
        // The block, or another thread, may have stopped or removed the proc while mutex_ was
        // free. What it wrote is then dropped.
        if (!procs_.contains(&proc) || !proc.running) continue;
        const AudioBufferList* list = job.outputs.list();
        const UInt32 frames = proc.clock.frames;
        std::map<AudioObjectID, std::vector<float>> played;
        for (std::size_t b = 0; b < job.targets.size(); ++b) {
            const auto [member, first] = job.targets[b];
            const auto it = devices_.find(member);
            if (it == devices_.end() || it->second.aggregate) continue;  // nested aggregates play nothing themselves
            const UInt32 channels = totalChannels(it->second.spec.outputStreams);
            auto& frameData = played[member];
            frameData.resize(static_cast<std::size_t>(frames) * channels, 0.0F);
            const UInt32 n = list->mBuffers[b].mNumberChannels;
            const auto* samples = static_cast<const float*>(list->mBuffers[b].mData);
            for (std::size_t j = 0; j < frames; ++j) {
                // Puts a stream's samples in their place in the member's frame. With 4 channels,
                // first 2 and n 2, samples 10 and 11 of the buffer (frame 5) go to 22 and 23. The
                // check against `channels` matters when the device's streams changed while the
                // blocks ran.
                for (UInt32 c = 0; c < n && first + c < channels; ++c) {
                    frameData[j * channels + first + c] = samples[j * n + c];
                }
            }
        }
        // The aggregate itself may have gone in the meantime; its members are then treated as
        // drift-compensated.
        const Aggregate* aggregate = devices_.contains(proc.device) ? &*devices_.at(proc.device).aggregate : nullptr;
        for (auto& [member, frameData] : played) {
            const Device& device = devices_.at(member);
            const UInt32 channels = totalChannels(device.spec.outputStreams);
            const double to = device.spec.sampleRate;
            // Without drift compensation a member at another rate plays the
            // frames as they come: too fast or too slow, with gaps or losses.
            const bool uncorrected = aggregate && aggregate->uncorrected.contains(device.spec.uid);
            // Equal rates switch conversion off: an aggregate at 48,000 Hz pushes 48,000 frames a
            // second to a 44,100 Hz member, which takes only 44,100.
            const double from = uncorrected ? to : static_cast<double>(proc.clock.rate);
            auto feed = proc.members.find(member);
            // A feed is replaced when the member's rate or channel count changed. The aggregate's
            // rate isn't compared, because a change of it has already emptied `members` above.
            if (feed == proc.members.end() || feed->second.toRate() != to || feed->second.channels() != channels) {
                proc.members.erase(member);
                feed = proc.members
                           .emplace(member, SoundFeed(from, to, channels,
                                                      slackFor(from, frames, to, device.spec.bufferFrameSize)))
                           .first;
            }
            feed->second.push(frameData.data(), frames);
        }
    }

    // Every physical device whose clock ticks now plays one buffer.
    const auto stacked = [&]() -> std::vector<AudioObjectID> {
        // Lists the devices the system plays to: the default output itself, or the active members
        // of a stacked aggregate. An aggregate that isn't stacked gives none.
        const auto it = devices_.find(defaultOutput_);
        if (it == devices_.end()) return {};
        if (!it->second.aggregate) return {defaultOutput_};
        return it->second.aggregate->stacked ? it->second.aggregate->active : std::vector<AudioObjectID>{};
    }();
    for (auto& [id, device] : devices_) {
        if (device.aggregate || !device.spec.alive || !device.clock.valid() || device.clock.nextTime() != now) continue;
        Clock& clock = device.clock;
        const UInt32 frames = clock.frames;
        const UInt32 channels = totalChannels(device.spec.outputStreams);
        const std::size_t samples = static_cast<std::size_t>(frames) * channels;
        const std::uint64_t processEnd = processFrameAt(clock.timeOf(clock.next + 1));
        const auto rate = static_cast<double>(clock.rate);
        // Moved on before devices without outputs are left, so that their clocks advance too.
        // processEnd above needs the old value.
        ++clock.next;
        if (channels == 0) continue;

        // Routes: what aggregates' IO blocks play to it.
        std::vector<float> routes(samples, 0.0F);
        for (auto& [key, proc] : procs_) {
            const auto feed = proc->members.find(id);
            if (feed == proc->members.end()) continue;
            const float* frameData = feed->second.take(frames);
            // Aggregates that play to the same device add up, with no limit on the sum.
            for (std::size_t k = 0; k < samples; ++k) routes[k] += frameData[k];
        }

        // The system: the processes heard at their own output, when it is
        // the default output or a member of a stacked aggregate that is.
        const auto addStereo = [&](std::vector<float>& out, const float* stereo) {
            for (std::size_t j = 0; j < frames; ++j) {
                // A device with two or more channels gets the system in its first two; one with a
                // single channel gets the mean of left and right.
                if (channels >= 2) {
                    out[j * channels] += stereo[j * 2];
                    out[j * channels + 1] += stereo[j * 2 + 1];
                } else {
                    out[j] += 0.5F * (stereo[j * 2] + stereo[j * 2 + 1]);
                }
            }
        };
        const bool target = std::find(stacked.begin(), stacked.end(), id) != stacked.end();
        // `routes` is kept apart from the system's sound, because a device tap may leave out some
        // processes and so has to mix its own version.
        std::vector<float> mix = routes;
        if (!target) {
            // Dropping the reader lets the process history be trimmed without waiting for this
            // device, and makes it start at the present if it becomes a target again.
            device.system.reset();
        } else {
            if (!device.system) {
                device.system.emplace(ProcessReader{processFrameAt(now), SoundFeed(kProcessSampleRate, rate, 2, kConverterSlack)});
            }
            // Asks for `heard`, so muted processes are missing from what the device plays.
            readProcesses(*device.system, processEnd, processOrder_, true, false);
            addStereo(mix, device.system->feed.take(frames));
        }

        // Device taps of one of its streams hear the routes and the system,
        // except the processes they leave out.
        for (auto& [key, proc] : procs_) {
            if (!proc->running) continue;
            for (const auto& [tapID, tap] : taps_) {
                const auto& description = tap.description;
                // A tap of processes has no deviceUID and so never matches here.
                if (description.deviceUID != device.spec.uid) continue;
                const auto input = proc->taps.find(description.uuid);
                // Only a feed that an aggregate's cycle has already asked for is filled.
                if (input == proc->taps.end() || !input->second.device) continue;
                const std::size_t stream = description.stream.value_or(0);
                if (stream >= device.spec.outputStreams.size()) continue;
                UInt32 first = 0;
                // With output streams {2, 2}, a tap of stream 1 begins at channel 2.
                for (std::size_t s = 0; s < stream; ++s) first += device.spec.outputStreams[s];
                const UInt32 width = device.spec.outputStreams[stream];
                std::vector<float> heard(static_cast<std::size_t>(frames) * 2, 0.0F);
                for (std::size_t j = 0; j < frames; ++j) {
                    heard[j * 2] = routes[j * channels + first];
                    // A stream of one channel is heard alike on both sides.
                    heard[j * 2 + 1] = routes[j * channels + first + (width > 1 ? 1 : 0)];
                }
                if (target && first == 0) {
                    // The system plays to the device's first two channels.
                    if (!input->second.system) {
                        // Each tap of each proc has a reader of its own, since the processes it
                        // hears and the moment it began may differ.
                        input->second.system.emplace(
                            ProcessReader{processFrameAt(now), SoundFeed(kProcessSampleRate, rate, 2, kConverterSlack)});
                    }
                    // An exclusive tap hears everything but its list, another
                    // only its list.
                    std::vector<AudioObjectID> included;
                    for (const auto p : processOrder_) {
                        const auto& listed = description.processes;
                        const bool inList = std::find(listed.begin(), listed.end(), p) != listed.end();
                        // With A listed, an exclusive tap gets B but not A, and any other tap gets
                        // A but not B.
                        if (inList != description.isExclusive) included.push_back(p);
                    }
                    readProcesses(*input->second.system, processEnd, included, true, false);
                    const float* system = input->second.system->feed.take(frames);
                    for (std::size_t j = 0; j < frames; ++j) {
                        heard[j * 2] += system[j * 2];
                        // When the first stream has one channel but the device has more, that
                        // stream carries only the system's left side, so both sides of the tap get
                        // it. A one-channel device plays both sides mixed, so left and right are
                        // kept, and a mono tap's mean then equals what the device plays.
                        heard[j * 2 + 1] += width > 1 || channels == 1 ? system[j * 2 + 1] : system[j * 2];
                    }
                } else {
                    // This stream no longer carries the system, and a reader left behind would
                    // hold back the trimming of the history.
                    input->second.system.reset();
                }
                if (description.isMono) {
                    // Works in place because frame j is written at j and read from 2j and 2j + 1,
                    // so no sample is overwritten before it is read.
                    for (std::size_t j = 0; j < frames; ++j) heard[j] = 0.5F * (heard[j * 2] + heard[j * 2 + 1]);
                    heard.resize(frames);
                }
                input->second.device->push(heard.data(), frames);
            }
        }

        record(device, mix, frames);
    }
    return true;
}

// Takes one buffer as the device plays it, routes and system together, and serves the peak level,
// the recent frames and the sound file in turn. The caller holds mutex_.
void SimulatedAudioHardware::record(Device& device, const std::vector<float>& mix, std::size_t frames) {
    const UInt32 channels = totalChannels(device.spec.outputStreams);
    if (metering_) {
        for (const float sample : mix) device.peak = std::max(device.peak, std::abs(sample));
    }
    // A limit of 0 removes the kept channels, and with them what they held.
    device.played.resize(recordLimit_ > 0 ? channels : 0);
    for (UInt32 c = 0; c < device.played.size(); ++c) {
        auto& record = device.played[c];
        for (std::size_t j = 0; j < frames; ++j) record.push_back(mix[j * channels + c]);
        // Trimmed once it holds twice the limit, so that trimming costs
        // little per cycle; played() gives the last recordLimit_ frames.
        if (record.size() > 2 * recordLimit_) {
            record.erase(record.begin(), record.begin() + static_cast<long>(record.size() - recordLimit_));
        }
    }
    if (!recordTarget_ || device.recordingEnded) return;
    const std::string& name = device.spec.name.empty() ? device.spec.uid : device.spec.name;
    // The file is opened with the first buffer played after a target is set, when the channel
    // count and rate are known.
    if (!device.recording) {
        // Two devices of one name write two files ("Desk", "Desk 2"); an
        // earlier run's files stay as they are, beside this run's.
        auto named = name;
        // The names compared are those from fileFor(), not the unused path finally written, so a
        // number is added only for devices of this run that share a name.
        for (int n = 2; recordingFiles_.contains(recordTarget_->fileFor(named, channels)); ++n) {
            named = name + " " + std::to_string(n);
        }
        const auto path = recordTarget_->unusedFileFor(named, channels);
        // The limit in frames: 60 s at 48,000 Hz are 2,880,000.
        const auto limit = static_cast<std::uint64_t>(recordingLimit_.count()) * device.clock.rate;
        try {
            device.recording = std::make_unique<Recording>(path, channels, static_cast<double>(device.clock.rate), limit);
            recordingFiles_.insert(recordTarget_->fileFor(named, channels));
        } catch (const RecordingError& e) {
            SystemLog::log(std::string("[recording] Not recording ") + name + ": " + e.what());
            // Stays set, so a failure is logged once and not tried again with each buffer.
            device.recordingEnded = true;
            return;
        }
    }
    bool more = false;
    try {
        more = device.recording->write(mix.data(), frames);
    } catch (const RecordingError& e) {
        SystemLog::log(std::string("[recording] Stopped recording ") + name + ": " + e.what());
        device.recording.reset();
        device.recordingEnded = true;
        return;
    }
    if (!more) {
        // Logged before the reset, as the path comes from the recording.
        SystemLog::log("[recording] " + device.recording->path().string() + " reached the length limit of " +
                       std::to_string(recordingLimit_.count()) + " s; " + name + " is no longer recorded");
        device.recording.reset();
        device.recordingEnded = true;
    }
}

// Checks the target before taking mutex_, and sets it only when the folder can be used; on failure
// it logs the reason and leaves an earlier target in place. A recording already open goes on in
// its file.
void SimulatedAudioHardware::recordTo(const std::filesystem::path& target, std::chrono::seconds limit) {
    RecordingTarget parsed;
    try {
        parsed = RecordingTarget::parse(target);
    } catch (const RecordingError& e) {
        SystemLog::log(std::string("[recording] Not recording: ") + e.what());
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(parsed.folder, error);
    // create_directories also succeeds for a folder that was there before, whatever its
    // permissions, so writing is checked separately. New files need both write and search
    // permission on the folder.
    if (!error && ::access(parsed.folder.c_str(), W_OK | X_OK) != 0) error.assign(errno, std::generic_category());
    if (error) {
        SystemLog::log("[recording] Not recording: cannot write to " + parsed.folder.string() + ": " + error.message());
        return;
    }
    {
        std::lock_guard lock(mutex_);
        recordTarget_ = std::move(parsed);
        recordingLimit_ = limit;
    }
    wakeClock();
}

void SimulatedAudioHardware::setRecordLimit(std::size_t frames) {
    std::lock_guard lock(mutex_);
    recordLimit_ = frames;
}

std::vector<float> SimulatedAudioHardware::played(AudioObjectID device, UInt32 channel) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(device);
    if (it == devices_.end() || channel >= it->second.played.size()) return {};
    const auto& record = it->second.played[channel];
    // The record may hold up to twice the limit between trims, so only its end is given. An
    // unknown device or channel gives an empty result.
    const auto kept = std::min(record.size(), recordLimit_);
    return {record.end() - static_cast<long>(kept), record.end()};
}

void SimulatedAudioHardware::clearRecordings() {
    std::lock_guard lock(mutex_);
    for (auto& [id, device] : devices_) {
        // Empties only the frames kept in memory; sound files are not touched.
        for (auto& channel : device.played) channel.clear();
    }
}

void SimulatedAudioHardware::setLevelMetering(bool on) {
    {
        std::lock_guard lock(mutex_);
        metering_ = on;
        // Peaks start from 0 whether metering goes on or off, so no level from an earlier period
        // is reported.
        for (auto& [id, device] : devices_) device.peak = 0;
    }
    wakeClock();
}

float SimulatedAudioHardware::takePeakLevel(AudioObjectID device) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(device);
    if (it == devices_.end()) return 0;
    // Reading resets the peak, so each call gives the highest level since the last one, and two
    // callers would take levels from each other.
    return std::exchange(it->second.peak, 0.0F);
}

bool SimulatedAudioHardware::isRecording() const {
    std::lock_guard lock(mutex_);
    // Tells whether a usable target is set, not whether a file is open: it is already true before
    // a device has played anything.
    return recordTarget_.has_value();
}

}  // namespace sim
