#pragma once
// VantrelAudioError: the audio engine's one error type. Reads never throw;
// writes, creations and listener registrations throw `coreAudio` with a
// lower-case operation text and the status. The texts of errorDescription()
// are what users see.

#include <exception>
#include <string>
#include <string_view>

#include "platform/hal/CoreAudioTypes.h"

class VantrelAudioError : public std::exception {
public:
    enum class Kind {
        coreAudio,
        noSuchDevice,
        noAudioProcess,
        needsTwoOutputs,
        selectAirPlayOutput,
        captureDenied,
    };

    static VantrelAudioError coreAudio(std::string operation, OSStatus status);
    /// The same, told in the audio system's own words (`reason`, one plain
    /// sentence) when it gave any: they are then the description.
    static VantrelAudioError coreAudio(std::string operation, OSStatus status, std::string reason);
    static VantrelAudioError noSuchDevice(std::string query);
    static VantrelAudioError noAudioProcess(std::string bundleID);
    static VantrelAudioError needsTwoOutputs();
    static VantrelAudioError selectAirPlayOutput();
    static VantrelAudioError captureDenied();

    /// Throws `coreAudio(operation, status)` unless `status` is 0, with the
    /// words the audio system gave for the failure of the last call on this
    /// thread (AudioHardwareFailureReason), if that call failed so.
    static void check(OSStatus status, std::string_view operation);

    /// " 'code'" when the status' four bytes (most significant first) are
    /// letters, digits, spaces or "!"; otherwise the empty text.
    static std::string fourCC(OSStatus status);

    Kind kind() const noexcept { return kind_; }
    /// The operation, query or bundle identifier; empty for the other cases.
    const std::string& text() const noexcept { return text_; }
    OSStatus status() const noexcept { return status_; }

    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const VantrelAudioError& other) const noexcept {
        return kind_ == other.kind_ && text_ == other.text_ && status_ == other.status_;
    }

private:
    VantrelAudioError(Kind kind, std::string text, OSStatus status, std::string reason = {});

    Kind kind_;
    std::string text_;
    OSStatus status_;
    std::string description_;
};
