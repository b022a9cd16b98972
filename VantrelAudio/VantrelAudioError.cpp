/*
 * Turns audio failures into exception values whose message is composed once, at construction. The
 * factories all go through one constructor, which picks the wording by kind; only the Core Audio
 * kind puts the status or a ready-made reason into it. check() leads from a HAL status code to
 * that kind by throwing.
 */
#include "VantrelAudio/VantrelAudioError.h"

#include <cctype>

#include "platform/hal/AudioHardware.h"

VantrelAudioError::VantrelAudioError(Kind kind, std::string text, OSStatus status, std::string reason)
    : kind_(kind), text_(std::move(text)), status_(status) {
    // A new kind needs its own case, since nothing else in this constructor sets description_.
    switch (kind_) {
        case Kind::coreAudio:
            // A given reason replaces the whole text, so operation and number then do not appear
            // in the message.
            description_ = reason.empty() ? text_ + " failed: " + std::to_string(status_) + fourCC(status_)
                                          : std::move(reason);
            break;
        case Kind::noSuchDevice:
            description_ = "no output device matches " + text_;
            break;
        case Kind::noAudioProcess:
            description_ = "no audio process belongs to " + text_ +
                           " (it has to have opened audio at least once)";
            break;
        case Kind::needsTwoOutputs:
            description_ = "playing on several outputs needs at least two devices";
            break;
        case Kind::selectAirPlayOutput:
            description_ =
                "Select the AirPlay receiver as the Mac\u2019s system output to play on it and "
                "another device.";
            break;
        case Kind::captureDenied:
            description_ =
                "System Audio Recording is denied. Allow Vantrel in System Settings to route "
                "app audio.";
            break;
    }
}

VantrelAudioError VantrelAudioError::coreAudio(std::string operation, OSStatus status) {
    return {Kind::coreAudio, std::move(operation), status};
}
VantrelAudioError VantrelAudioError::coreAudio(std::string operation, OSStatus status, std::string reason) {
    return {Kind::coreAudio, std::move(operation), status, std::move(reason)};
}
VantrelAudioError VantrelAudioError::noSuchDevice(std::string query) {
    // No OSStatus belongs to this kind; the 0 does not reach the message.
    return {Kind::noSuchDevice, std::move(query), 0};
}
VantrelAudioError VantrelAudioError::noAudioProcess(std::string bundleID) {
    return {Kind::noAudioProcess, std::move(bundleID), 0};
}
VantrelAudioError VantrelAudioError::needsTwoOutputs() { return {Kind::needsTwoOutputs, {}, 0}; }
VantrelAudioError VantrelAudioError::selectAirPlayOutput() {
    return {Kind::selectAirPlayOutput, {}, 0};
}
VantrelAudioError VantrelAudioError::captureDenied() { return {Kind::captureDenied, {}, 0}; }

void VantrelAudioError::check(OSStatus status, std::string_view operation) {
    if (status != kAudioHardwareNoError) {
        // If the looked-up reason is empty, the constructor falls back to the operation name and
        // the number.
        throw coreAudio(std::string(operation), status, AudioHardwareFailureReason(status));
    }
}

// Reads the status as four characters, highest byte first: 560227702 is 0x21646576 and gives "
// '!dev'". One unsuitable byte drops the whole code, so -50 (0xFFFFFFCE) adds nothing after its
// number.
std::string VantrelAudioError::fourCC(OSStatus status) {
    const auto bits = static_cast<UInt32>(status);
    std::string code;
    for (int shift = 24; shift >= 0; shift -= 8) {
        // Unsigned, because std::isalnum is undefined for negative values other than EOF.
        const auto byte = static_cast<unsigned char>((bits >> shift) & 0xFF);
        const bool allowed = std::isalnum(byte) != 0 || byte == ' ' || byte == '!';
        if (byte >= 128 || !allowed) return {};
        code.push_back(static_cast<char>(byte));
    }
    // The leading space lets the caller append the result directly to the number.
    return " '" + code + "'";
}
