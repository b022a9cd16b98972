/*
 * Builds a chain in which each link needs the one before it: tap, format check, aggregate device
 * listing the tap by its uid, IO block, start. Each handle reaches its member as soon as it
 * exists, so close() can undo a chain that broke halfway as well as a finished one. Once started,
 * record() runs on the queue for each cycle, and the Meter is the only object it shares with the
 * owner.
 */
#include "VantrelAudio/AudioOutputMeter.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "VantrelAudio/HAL.h"
#include "VantrelAudio/VantrelAudioError.h"
#include "VantrelAudio/atomics/vantrel_cells.h"
#include "platform/foundation/UUID.h"

AudioOutputMeter::AudioOutputMeter() : meter_(std::make_shared<Meter>()) {
    auto tap = CATapDescription::stereoGlobalTapButExcludeProcesses({});
    tap.name = "Vantrel Output Meter";
    tap.isPrivate = true;
    tap.muteBehavior = CATapDescription::MuteBehavior::unmuted;
    try {
        VantrelAudioError::check(AudioHardwareCreateProcessTap(tap, &tapID_), "create output meter tap");

        AudioStreamBasicDescription format{};
        UInt32 size = sizeof format;
        const auto address = HAL::address(kAudioTapPropertyFormat);
        const bool readable = AudioObjectGetPropertyData(tapID_, &address, 0, nullptr, &size, &format) == 0 &&
                              size == sizeof format;
        // record() casts the buffers to 32-bit floats without looking at their format, so anything
        // else must be turned away here.
        if (!readable || format.mFormatID != kAudioFormatLinearPCM ||
            (format.mFormatFlags & kAudioFormatFlagIsFloat) == 0 || format.mBitsPerChannel != 32) {
            throw VantrelAudioError::coreAudio("read output meter format", kAudioDeviceUnsupportedFormatError);
        }

        const PropertyList::Dictionary description{
            {"name", tap.name},
            {"uid", "app.qoval.vantrel.meter." + UUID::make()},
            {"private", 1},
            {"tapautostart", 1},
            {"taps", PropertyList::Array{PropertyList::Dictionary{{"uid", tap.uuid}}}},
        };
        const CFDictionaryRef dictionary = CFCreate(PropertyList(description));
        const OSStatus created = AudioHardwareCreateAggregateDevice(dictionary, &aggregateID_);
        // Released before the status is checked, because check() throws on failure and would skip
        // the release.
        CFRelease(dictionary);
        VantrelAudioError::check(created, "create output meter device");

        queue_ = DispatchQueue::makeSerial("app.qoval.vantrel.output-meter", DispatchQueue::QoS::userInitiated);
        AudioDeviceIOProcID proc = nullptr;
        // The block holds its own reference to the Meter rather than `this`, so the Meter lives as
        // long as the block does.
        VantrelAudioError::check(
            AudioDeviceCreateIOProcIDWithBlock(
                &proc, aggregateID_, queue_,
                [meter = meter_](const AudioTimeStamp*, const AudioBufferList* inputs, const AudioTimeStamp*,
                                 AudioBufferList*, const AudioTimeStamp*) { record(*meter, inputs); }),
            "create output meter callback");
        procID_ = proc;
        VantrelAudioError::check(AudioDeviceStart(aggregateID_, procID_), "start output meter");
        running_ = true;
    } catch (const VantrelAudioError&) {
        // A constructor that throws never gets its destructor run, so the partial chain is undone
        // here.
        close();
        throw;
    }
}

AudioOutputMeter::~AudioOutputMeter() { close(); }

void AudioOutputMeter::record(Meter& meter, const AudioBufferList* inputs) noexcept {
    float peak = 0;
    std::uint64_t frames = 0;
    for (UInt32 b = 0; b < inputs->mNumberBuffers; ++b) {
        const AudioBuffer& buffer = inputs->mBuffers[b];
        if (!buffer.mData) continue;
        const auto* samples = static_cast<const float*>(buffer.mData);
        const std::size_t count = buffer.mDataByteSize / sizeof(float);
        for (std::size_t k = 0; k < count; ++k) {
            const float magnitude = std::fabs(samples[k]);
            if (magnitude > peak) peak = magnitude;  // false for a NaN
        }
        const std::uint64_t channels = buffer.mNumberChannels == 0 ? 1 : buffer.mNumberChannels;
        // Buffers of one cycle cover the same stretch of time, so the longest counts, not the sum:
        // 4096 bytes in 2 channels are 1024 samples, or 512 frames.
        frames = std::max<std::uint64_t>(frames, count / channels);
    }
    vantrel_meter_record(meter.storage(), peak > 0 ? std::bit_cast<std::uint32_t>(peak) : 0, frames);
}

// The handles go by reference and come back cleared, so a second call finds nothing to remove.
void AudioOutputMeter::close() noexcept { HAL::closeTapDevice(running_, procID_, aggregateID_, tapID_); }
