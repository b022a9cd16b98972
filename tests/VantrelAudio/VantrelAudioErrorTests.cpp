/*
 * Pins the texts, the equality and the throwing rule of VantrelAudioError. A status code is
 * rendered as a number, followed by its four characters when they are readable, and that suffix
 * becomes part of the Core Audio message. The check function turns a nonzero status into the same
 * error value that the coreAudio factory builds, so the tests can compare whole errors.
 */
#include <gtest/gtest.h>

#include "VantrelAudio/VantrelAudioError.h"

namespace {

// Packs four characters with the first in the highest byte: 'nope' is 6E 6F 70 65 in hexadecimal,
// or 1852797029. The cast to unsigned char matters for bytes such as E9, which could otherwise be
// sign-extended and overwrite the higher bytes.
constexpr OSStatus code(char a, char b, char c, char d) {
    return static_cast<OSStatus>((static_cast<UInt32>(static_cast<unsigned char>(a)) << 24) |
                                 (static_cast<UInt32>(static_cast<unsigned char>(b)) << 16) |
                                 (static_cast<UInt32>(static_cast<unsigned char>(c)) << 8) |
                                 static_cast<UInt32>(static_cast<unsigned char>(d)));
}

}  // namespace

// The result starts with a space so that it can be appended directly to the number. One unsuitable
// byte empties the whole suffix: letters, digits, spaces and the exclamation mark pass here, while
// a question mark, a full stop, a zero byte and E9 do not. The status -50 is FFFFFFCE, so it has
// no suffix either.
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
        // Code that catches a plain std::exception sees the same text as code that asks for the
        // description.
        EXPECT_STREQ(error.what(), text.c_str());
    }
}

TEST(VantrelAudioError, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(VantrelAudioError::coreAudio("mute A", 1), VantrelAudioError::coreAudio("mute A", 1));
    EXPECT_NE(VantrelAudioError::coreAudio("mute A", 1), VantrelAudioError::coreAudio("mute A", 2));
    EXPECT_NE(VantrelAudioError::coreAudio("mute A", 1), VantrelAudioError::coreAudio("unmute A", 1));
    // The payloads are equal here, so only the case can tell the two errors apart.
    EXPECT_NE(VantrelAudioError::noSuchDevice("x"), VantrelAudioError::noAudioProcess("x"));
    EXPECT_EQ(VantrelAudioError::captureDenied(), VantrelAudioError::captureDenied());
}

TEST(VantrelAudioError, CheckThrowsOnlyForNonZeroStatuses) {
    EXPECT_NO_THROW(VantrelAudioError::check(0, "set default output"));
    for (OSStatus status : {-1, 1, kAudioHardwareBadObjectError}) {
        try {
            VantrelAudioError::check(status, "set default output");
            // Reached only if check returns, which would otherwise let the test pass without an
            // exception. Both signs are tried because a negative status is a failure too.
            ADD_FAILURE() << status << " did not throw";
        } catch (const VantrelAudioError& e) {
            EXPECT_EQ(e, VantrelAudioError::coreAudio("set default output", status));
        }
    }
}
