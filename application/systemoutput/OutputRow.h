#pragma once
// OutputRow: one output device as the system output section lists it — its
// UID, display name, connection, the symbol the view draws for it and its
// volume (absent when the device has no volume control the program can
// set). A value; only the volume changes after the row is made.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelAudio/AudioDevice.h"

class OutputRow {
public:
    OutputRow(std::string id, AudioDevice device, std::string name, AudioDevice::Transport transport,
              std::optional<float> volume);

    /// The device's UID.
    const std::string& id() const noexcept { return id_; }
    const AudioDevice& device() const noexcept { return device_; }
    const std::string& name() const noexcept { return name_; }
    AudioDevice::Transport transport() const noexcept { return transport_; }
    /// The name of the symbol image drawn beside the name.
    const std::string& symbol() const noexcept { return symbol_; }
    std::optional<float> volume() const noexcept { return volume_; }
    void setVolume(std::optional<float> volume) noexcept { volume_ = volume; }

    /// The symbol for a device of this connection and name.
    static std::string_view symbolFor(AudioDevice::Transport transport, const std::string& name);
    /// The rows in the order a file browser lists their names.
    static std::vector<OutputRow> sortedByName(std::vector<OutputRow> rows);

    bool operator==(const OutputRow&) const = default;

private:
    std::string id_;
    AudioDevice device_;
    std::string name_;
    AudioDevice::Transport transport_;
    std::string symbol_;
    std::optional<float> volume_;
};

/// For test failures: the name and UID.
std::ostream& operator<<(std::ostream& out, const OutputRow& row);
