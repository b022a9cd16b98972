// The audio hardware helpers and the device and process lists built on them,
// fed by a hardware whose every answer (status, size, bytes, texts, lists
// and dictionaries) comes from the fuzz input. Whatever it answers, reads
// yield values or nothing and never read past what was handed over; every
// status has a text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>

#include "VantrelAudio/AudioDevice.h"
#include "VantrelAudio/AudioProcess.h"
#include "VantrelAudio/HAL.h"
#include "VantrelAudio/VantrelAudioError.h"
#include "fuzz/FuzzInput.h"
#include "platform/hal/AudioHardwareImplementation.h"
#include "platform/hal/CFType.h"

namespace {

// Properties whose answer is a pointer to a Core Foundation object, not plain bytes. A reader
// would follow fuzzed bytes as an address and crash there, so getPropertyData() answers these with
// a real object or null. A selector that is read as an object has to be listed here.
bool isObjectProperty(AudioObjectPropertySelector selector) {
    switch (selector) {
        case kAudioObjectPropertyName:
        case kAudioDevicePropertyDeviceUID:
        case kAudioProcessPropertyBundleID:
        case kAudioAggregateDevicePropertyFullSubDeviceList:
        case kAudioAggregateDevicePropertyComposition:
        case kAudioTapPropertyUID:
            return true;
        default:
            return false;
    }
}

// Draws each answer when it is asked for and remembers none, so a property may change between two
// reads and its size need not fit the data that follows. Object ids are ignored. Once the input is
// used up, statuses and sizes come out as 0 and objects as empty texts, so a walk over many
// devices still ends.
class FuzzedHardware final : public AudioHardwareImplementation {
public:
    explicit FuzzedHardware(FuzzedDataProvider& input) : input_(input) {}

    OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress& address, UInt32* outSize) override {
        // The size is written whatever this status is, so a failing call leaves a size behind too.
        const auto result = status();
        if (isObjectProperty(address.mSelector) && input_.ConsumeBool()) {
            *outSize = sizeof(CFTypeRef);
        } else if (input_.ConsumeBool()) {
            // Any size at all. One that a list may take is read into storage
            // of that size, so it stays at 64 KiB here to keep the run fast
            // (the unit tests read lists up to the limit); one beyond the
            // limit is refused before anything is allocated.
            const auto size = input_.ConsumeIntegral<UInt32>();
            *outSize = size > HAL::detail::kMaxListBytes ? size : size % (64U * 1024U);
        } else {
            *outSize = input_.ConsumeIntegralInRange<UInt32>(0, 4096);
        }
        return result;
    }

    OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress& address, UInt32* ioSize,
                             void* outData) override {
        const auto result = status();
        // A caller that offers less room than a pointer gets plain bytes below, which stay within
        // its room.
        if (isObjectProperty(address.mSelector) && *ioSize >= sizeof(CFTypeRef)) {
            // Null can come with status 0: a call that succeeds and still has no object.
            const CFTypeRef reference = input_.ConsumeBool() ? nullptr : CFCreate(value());
            std::memcpy(outData, &reference, sizeof reference);
            *ioSize = sizeof reference;
            return result;
        }
        // The count is at most the caller's room, and fewer bytes come back when the input runs
        // short: with room for 16, a draw of 10 and 3 bytes left, 3 are copied. Copy and reported
        // size therefore go by bytes.size(), not by the number drawn.
        const auto bytes = input_.ConsumeBytes<std::uint8_t>(input_.ConsumeIntegralInRange<UInt32>(0, *ioSize));
        // An empty vector may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!bytes.empty()) std::memcpy(outData, bytes.data(), bytes.size());
        // A list that grew since its size was asked for reports more than
        // fits.
        *ioSize = input_.ConsumeBool() ? static_cast<UInt32>(bytes.size()) : input_.ConsumeIntegral<UInt32>();
        return result;
    }

    OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*) override {
        return status();
    }
    bool hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) override { return input_.ConsumeBool(); }
    OSStatus isPropertySettable(AudioObjectID, const AudioObjectPropertyAddress&, bool* outSettable) override {
        *outSettable = input_.ConsumeBool();
        return status();
    }
    // Listeners, taps, aggregate devices and IO are refused from here on, and the output ids stay
    // unwritten. The target only exercises reads.
    OSStatus addListener(AudioObjectID, const AudioObjectPropertyAddress&, std::shared_ptr<DispatchQueue>,
                         AudioObjectPropertyListenerBlock) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus removeListener(AudioObjectID, const AudioObjectPropertyAddress&, const std::shared_ptr<DispatchQueue>&,
                            const AudioObjectPropertyListenerBlock&) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus createProcessTap(const CATapDescription&, AudioObjectID*) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus destroyProcessTap(AudioObjectID) override { return kAudioHardwareUnsupportedOperationError; }
    OSStatus createAggregateDevice(const PropertyList&, AudioObjectID*) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus destroyAggregateDevice(AudioObjectID) override { return kAudioHardwareUnsupportedOperationError; }
    OSStatus createIOProc(AudioObjectID, std::shared_ptr<DispatchQueue>, AudioDeviceIOBlock,
                          AudioDeviceIOProcID*) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus startDevice(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareUnsupportedOperationError; }
    OSStatus stopDevice(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareUnsupportedOperationError; }
    OSStatus destroyIOProc(AudioObjectID, AudioDeviceIOProcID) override {
        return kAudioHardwareUnsupportedOperationError;
    }

private:
    // Mostly success, so that reads get past their first call: of the 256 values of `kind`, 200
    // give 0, 20 the bad-size error and 36 any status at all, which may again be 0.
    OSStatus status() {
        const auto kind = input_.ConsumeIntegral<std::uint8_t>();
        if (kind < 200) return 0;
        if (kind < 220) return kAudioHardwareBadPropertySizeError;
        const auto other = input_.ConsumeIntegral<OSStatus>();
        // Any status becomes one printable line: its number, and its four
        // characters only when all four are printable.
        const auto code = VantrelAudioError::fourCC(other);
        if (!code.empty() && code.size() != 7) fuzz::finding();
        const auto error = VantrelAudioError::coreAudio("reading", other);
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned they fail the second. A line break (0x0a) fails as well, which keeps the
        // text to one line.
        for (const char c : error.errorDescription()) {
            if (c < 0x20 || c > 0x7e) fuzz::finding();
        }
        return other;
    }

    // An object of a kind chosen without regard to the property, so a name may arrive as a list or
    // a number. Draws 2 and 3 both reach the default case, which makes half of the objects decoded
    // property lists.
    PropertyList value() {
        switch (input_.ConsumeIntegralInRange(0, 3)) {
            case 0:
                return PropertyList(input_.ConsumeRandomLengthString(64));
            case 1: {
                PropertyList::Array list;
                for (auto n = input_.ConsumeIntegralInRange(0, 8); n > 0; --n) {
                    list.emplace_back(input_.ConsumeRandomLengthString(64));
                }
                return PropertyList(std::move(list));
            }
            default: {
                const auto bytes = input_.ConsumeBytes<std::uint8_t>(input_.ConsumeIntegralInRange<std::size_t>(0, 512));
                auto decoded = PropertyList::decode(bytes);
                // Bytes that do not decode become their count as a number, so the reader still
                // gets an object, usually of a kind it did not ask for.
                return decoded ? std::move(*decoded) : PropertyList(static_cast<std::int64_t>(bytes.size()));
            }
        }
    }

    // Shared with the loop in LLVMFuzzerTestOneInput(), which owns it and must outlive this
    // object. Both draw from the same data, so reordering any draws changes what a saved input
    // means.
    FuzzedDataProvider& input_;
};

// The results are dropped: with arbitrary answers no value is wrong, and the check is that each
// read returns.
void readDevice(const AudioDevice& device) {
    device.uid();
    device.name();
    device.transport();
    device.outputChannels();
    device.inputChannels();
    device.isAlive();
    device.isHidden();
    device.canBeDefaultOutput();
    device.nominalSampleRate();
    device.outputLatencyMs();
    device.volumeElements();
    device.volume();
    device.isMuted();
    device.canMute();
    device.isListedOutput();
}

}  // namespace

// Runs reads picked by the input until it is used up. The loop ends because picking a case takes
// at least one byte on every pass, even when the read itself draws nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto hardware = std::make_shared<FuzzedHardware>(input);
    const auto previous = AudioHardwareImplementation::install(hardware);
    const AudioObjectID object = input.ConsumeIntegral<AudioObjectID>();
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange(0, 9)) {
            case 0:
                HAL::array(kAudioObjectSystemObject, HAL::address(kAudioHardwarePropertyDevices), AudioObjectID{0});
                break;
            case 1:
                // Sizes and bytes are arbitrary, so the sign is all that can be checked of the
                // count.
                if (HAL::channelCount(object, kAudioObjectPropertyScopeOutput) < 0) fuzz::finding();
                break;
            case 2:
                HAL::string(object, HAL::address(kAudioObjectPropertyName));
                break;
            case 3:
                // Asks for a list of texts where value() may hand over a text, a number or a
                // dictionary.
                HAL::object<std::vector<std::string>>(object, HAL::address(kAudioAggregateDevicePropertyFullSubDeviceList));
                break;
            case 4:
                HAL::object<PropertyList::Dictionary>(object, HAL::address(kAudioAggregateDevicePropertyComposition));
                break;
            case 5:
                HAL::scalar<Float64>(object, HAL::address(kAudioDevicePropertyNominalSampleRate));
                break;
            case 6:
                // The list of ids is fuzzed too, so it may hold duplicates and ids of no device.
                for (const auto& device : AudioDevice::all()) readDevice(device);
                break;
            case 7:
                for (const auto& device : AudioDevice::outputs()) readDevice(device);
                break;
            case 8:
                for (const auto& process : AudioProcess::all()) {
                    process.pid();
                    process.bundleID();
                    process.isPlaying();
                    process.owningAppBundleID();
                }
                break;
            default: {
                const auto code = VantrelAudioError::fourCC(input.ConsumeIntegral<OSStatus>());
                if (!code.empty() && code.size() != 7) fuzz::finding();
            }
        }
    }
    // The fuzzed hardware refers to the local `input`, so it must not stay installed after the
    // return.
    AudioHardwareImplementation::install(previous);
    return 0;
}
