/*
 * Tests how a VantrelAudioError is built, worded, compared and thrown from a Core Audio status.
 * The first tests work on plain values. The later ones install a fake audio system whose refusals
 * may carry words, make a call through the AudioHardware functions, and hand the status to check,
 * which picks up those words if they still apply. The words are held per thread and last only
 * until the next audio call there, so the order of calls matters. The fake is shared state too:
 * install returns the previous implementation, which the tests put back at their end.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "VantrelAudio/VantrelAudioError.h"
#include "platform/hal/AudioHardwareImplementation.h"

namespace {

// Packs four characters into a status, first character in the highest byte, so 'nope' becomes
// 0x6E6F7065, or 1852797029. Each char goes through unsigned char first because char may be
// signed: '\xE9' would otherwise widen to 0xFFFFFFE9, and the OR would overwrite the bytes above
// it.
constexpr OSStatus code(char a, char b, char c, char d) {
    return static_cast<OSStatus>((static_cast<UInt32>(static_cast<unsigned char>(a)) << 24) |
                                 (static_cast<UInt32>(static_cast<unsigned char>(b)) << 16) |
                                 (static_cast<UInt32>(static_cast<unsigned char>(c)) << 8) |
                                 static_cast<UInt32>(static_cast<unsigned char>(d)));
}

}  // namespace

// The accepted characters are narrower than printable ASCII: letters, digits, space and '!' pass,
// while '.' and '?' do not. One rejected byte empties the whole result. An accepted code comes
// back with its leading space and quotes, so it can be appended directly to the number.
TEST(VantrelAudioError, FourCCRendersOnlyPrintableCodes) {
    const std::vector<std::pair<OSStatus, std::string>> cases{
        {code('n', 'o', 'p', 'e'), " 'nope'"},
        {kAudioHardwareBadObjectError, " '!obj'"},
        {kAudioHardwareUnknownPropertyError, ""},  // "who?" has a question mark
        {code('d', 'I', 'n', ' '), " 'dIn '"},
        {code('1', '3', '9', '4'), " '1394'"},
        {code('a', '\0', 'b', 'c'), ""},
        {code('a', '.', 'b', 'c'), ""},
        {code('a', '\xE9', 'b', 'c'), ""},
        {-50, ""},
        {0, ""},
    };
    for (const auto& [status, expected] : cases) {
        EXPECT_EQ(VantrelAudioError::fourCC(status), expected) << "status " << status;
    }
}

// The wording is compared in full, so a changed message must be changed here too. A status such as
// -50, whose bytes are not four accepted characters, ends after the number with no trailing space.
// Both errorDescription and what must give the same text.
TEST(VantrelAudioError, DescribesEachCaseExactly) {
    const std::vector<std::pair<VantrelAudioError, std::string>> cases{
        {VantrelAudioError::coreAudio("set default output", code('n', 'o', 'p', 'e')),
         "set default output failed: 1852797029 'nope'"},
        {VantrelAudioError::coreAudio("set default output", kAudioHardwareBadObjectError),
         "set default output failed: 560947818 '!obj'"},
        {VantrelAudioError::coreAudio("create process tap", -50), "create process tap failed: -50"},
        {VantrelAudioError::noSuchDevice("no output selected"),
         "no output device matches no output selected"},
        {VantrelAudioError::noAudioProcess("com.example.player"),
         "no audio process belongs to com.example.player (it has to have opened audio at least once)"},
        {VantrelAudioError::needsTwoOutputs(), "playing on several outputs needs at least two devices"},
        {VantrelAudioError::selectAirPlayOutput(),
         "Select the AirPlay receiver as the Mac\u2019s system output to play on it and another device."},
        {VantrelAudioError::captureDenied(),
         "System Audio Recording is denied. Allow Vantrel in System Settings to route app audio."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.errorDescription(), text);
        EXPECT_STREQ(error.what(), text.c_str());
    }
}

TEST(VantrelAudioError, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(VantrelAudioError::coreAudio("mute A", 1), VantrelAudioError::coreAudio("mute A", 1));
    EXPECT_NE(VantrelAudioError::coreAudio("mute A", 1), VantrelAudioError::coreAudio("mute A", 2));
    EXPECT_NE(VantrelAudioError::coreAudio("mute A", 1), VantrelAudioError::coreAudio("unmute A", 1));
    // Same text, different kind: comparing the payload alone would wrongly call these equal.
    EXPECT_NE(VantrelAudioError::noSuchDevice("x"), VantrelAudioError::noAudioProcess("x"));
    EXPECT_EQ(VantrelAudioError::captureDenied(), VantrelAudioError::captureDenied());
}

TEST(VantrelAudioError, CheckThrowsOnlyForNonZeroStatuses) {
    EXPECT_NO_THROW(VantrelAudioError::check(0, "set default output"));
    // Both signs are tried because failures come as small negative numbers and as four-character
    // codes, which are positive here; a test for status < 0 would miss the latter.
    for (OSStatus status : {-1, 1, kAudioHardwareBadObjectError}) {
        try {
            VantrelAudioError::check(status, "set default output");
            ADD_FAILURE() << status << " did not throw";
        } catch (const VantrelAudioError& e) {
            EXPECT_EQ(e, VantrelAudioError::coreAudio("set default output", status));
        }
    }
}

namespace {

// An audio system whose process taps are refused with words of its own
// (as PipeWire refuses an app that asks never to be moved) and whose other
// calls answer a status alone.
class ExplainingHardware final : public AudioHardwareImplementation {
public:
    static constexpr OSStatus kRefused = code('n', 'o', 'p', 'e');
    static constexpr const char* kWords = "Music cannot be routed: it asked never to be moved.";

    OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, UInt32*) override { return kRefused; }
    OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32*, void*) override {
        return kRefused;
    }
    OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*) override {
        return kRefused;
    }
    bool hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) override { return false; }
    OSStatus isPropertySettable(AudioObjectID, const AudioObjectPropertyAddress&, bool*) override { return kRefused; }
    OSStatus addListener(AudioObjectID, const AudioObjectPropertyAddress&, std::shared_ptr<DispatchQueue>,
                         AudioObjectPropertyListenerBlock) override {
        return kRefused;
    }
    OSStatus removeListener(AudioObjectID, const AudioObjectPropertyAddress&, const std::shared_ptr<DispatchQueue>&,
                            const AudioObjectPropertyListenerBlock&) override {
        return kRefused;
    }
    // Leaves the words before returning the status they belong to, and does not write the tap id,
    // so a caller's id keeps its earlier value.
    OSStatus createProcessTap(const CATapDescription&, AudioObjectID*) override {
        explainFailure(kRefused, kWords);
        return kRefused;
    }
    // Succeeds, unlike the other status-returning calls here, so that a test can follow a refusal
    // with a call that went well.
    OSStatus destroyProcessTap(AudioObjectID) override { return kAudioHardwareNoError; }
    OSStatus createAggregateDevice(const PropertyList&, AudioObjectID*) override {
        // Words said for another status than the one returned are not its.
        explainFailure(kRefused, kWords);
        return kAudioHardwareBadDeviceError;
    }
    OSStatus destroyAggregateDevice(AudioObjectID) override { return kRefused; }
    OSStatus createIOProc(AudioObjectID, std::shared_ptr<DispatchQueue>, AudioDeviceIOBlock,
                          AudioDeviceIOProcID*) override {
        return kRefused;
    }
    OSStatus startDevice(AudioObjectID, AudioDeviceIOProcID) override { return kRefused; }
    OSStatus stopDevice(AudioObjectID, AudioDeviceIOProcID) override { return kRefused; }
    OSStatus destroyIOProc(AudioObjectID, AudioDeviceIOProcID) override { return kRefused; }
};

// Runs a step expected to throw and returns the error's description. If nothing is thrown, the
// placeholder text comes back, so the comparison fails with a readable value.
std::string descriptionOf(const std::function<void()>& failing) {
    try {
        failing();
    } catch (const VantrelAudioError& e) {
        return e.errorDescription();
    }
    return "(nothing thrown)";
}

}  // namespace

TEST(VantrelAudioError, AFailureTheAudioSystemExplainsIsToldInItsWordsAndKeepsItsStatus) {
    const auto previous = AudioHardwareImplementation::install(std::make_shared<ExplainingHardware>());
    constexpr OSStatus kRefused = ExplainingHardware::kRefused;
    AudioObjectID tap = 0;
    try {
        // The status goes to check straight from the call, on the same thread and with no other
        // audio call between, which is what keeps the words available.
        VantrelAudioError::check(AudioHardwareCreateProcessTap(CATapDescription(), &tap), "create process tap");
        ADD_FAILURE() << "nothing thrown";
    } catch (const VantrelAudioError& e) {
        EXPECT_EQ(e.errorDescription(), ExplainingHardware::kWords);
        EXPECT_EQ(e.kind(), VantrelAudioError::Kind::coreAudio);
        EXPECT_EQ(e.status(), kRefused);
        EXPECT_EQ(e.text(), "create process tap");
        // The right side carries no words, yet the two are equal: the explanation changes the
        // description but takes no part in comparison.
        EXPECT_EQ(e, VantrelAudioError::coreAudio("create process tap", kRefused));
    }
    // Each case puts something between the refusal and its words, so the description falls back to
    // operation and status. The lambdas run in the loop below, while the fake is still installed.
    const struct {
        const char* name;
        std::function<void()> failing;
        std::string description;
    } cases[] = {
        {"a later call that went well takes the words away",
         [&] {
             const OSStatus refused = AudioHardwareCreateProcessTap(CATapDescription(), &tap);
             AudioHardwareDestroyProcessTap(tap);
             VantrelAudioError::check(refused, "create process tap");
         },
         "create process tap failed: 1852797029 'nope'"},
        {"a later call that failed without words too",
         [&] {
             const OSStatus refused = AudioHardwareCreateProcessTap(CATapDescription(), &tap);
             // This returns the same status as the refused tap, so matching on status alone would
             // still find the old words; the failed call itself has to clear them.
             AudioDeviceStart(1, nullptr);
             VantrelAudioError::check(refused, "create process tap");
         },
         "create process tap failed: 1852797029 'nope'"},
        {"words for another status",
         [&] {
             const CFDictionaryRef description = CFCreate(PropertyList(PropertyList::Dictionary{}));
             const OSStatus status = AudioHardwareCreateAggregateDevice(description, &tap);
             // Released before check, because check throws and would skip anything after it.
             CFRelease(description);
             VantrelAudioError::check(status, "create route device");
         },
         "create route device failed: " + std::to_string(kAudioHardwareBadDeviceError) +
             VantrelAudioError::fourCC(kAudioHardwareBadDeviceError)},
    };
    for (const auto& c : cases) EXPECT_EQ(descriptionOf(c.failing), c.description) << c.name;
    EXPECT_EQ(AudioHardwareFailureReason(kAudioHardwareNoError), "");
    AudioHardwareImplementation::install(previous);
}

// The words belong to the thread whose call failed: another thread's call
// that failed with the same status, without words, is told by its status.
TEST(VantrelAudioError, WordsForAFailureOnOneThreadAreNotAnotherThreadsReason) {
    const auto previous = AudioHardwareImplementation::install(std::make_shared<ExplainingHardware>());
    constexpr OSStatus kRefused = ExplainingHardware::kRefused;
    // Gives this thread a failure with the same status but no words, before the other thread gets
    // its explained one.
    ASSERT_EQ(AudioDeviceStart(1, nullptr), kRefused);
    std::string elsewhere;
    std::thread other([&] {
        AudioObjectID tap = 0;
        if (AudioHardwareCreateProcessTap(CATapDescription(), &tap) == kRefused) {
            elsewhere = AudioHardwareFailureReason(kRefused);
        }
    });
    // The join must come before elsewhere is read, since the other thread writes it.
    other.join();
    // Shows that the words were really recorded over there; without this, the empty reason
    // expected next could pass simply because no words were kept at all.
    EXPECT_EQ(elsewhere, ExplainingHardware::kWords);
    EXPECT_EQ(AudioHardwareFailureReason(kRefused), "");
    AudioHardwareImplementation::install(previous);
}

// Given words replace the whole description, with neither operation nor status added. Empty words
// count as none, so the usual form returns: "create process tap failed: 1".
TEST(VantrelAudioError, WordsGivenForAFailureAreItsDescription) {
    const auto told = VantrelAudioError::coreAudio("create process tap", 1, "Music cannot be routed.");
    EXPECT_EQ(told.errorDescription(), "Music cannot be routed.");
    EXPECT_EQ(VantrelAudioError::coreAudio("create process tap", 1, "").errorDescription(), "create process tap failed: 1");
}
