/*
 * Builds the rows of the output list, choosing a symbol from connection and name once at
 * construction, and offers sorting by name and a printed form.
 */
#include "application/systemoutput/OutputRow.h"

#include <utility>

#include "platform/foundation/LocalizedText.h"

OutputRow::OutputRow(std::string id, AudioDevice device, std::string name, AudioDevice::Transport transport,
                     std::optional<float> volume)
    : id_(std::move(id)),
      device_(device),
      name_(std::move(name)),
      transport_(transport),
      symbol_(symbolFor(transport, name_)),
      volume_(volume) {}

std::string_view OutputRow::symbolFor(AudioDevice::Transport transport, const std::string& name) {
    using Transport = AudioDevice::Transport;
    switch (transport) {
        case Transport::builtIn: return "laptopcomputer";
        case Transport::bluetooth:
        case Transport::bluetoothLE:
            // Bluetooth is the one connection where the name matters; the case of the letters does
            // not.
            return LocalizedText::containsIgnoringCase(name, "AirPods") ? "airpodspro" : "speaker.wave.2";
        case Transport::hdmi:
        case Transport::displayPort: return "display";
        case Transport::airPlay: return "airplayaudio";
        case Transport::aggregate:
        case Transport::virtualDevice: return "waveform";
        case Transport::usb:
        case Transport::other: return "speaker.wave.2";
    }
    // Reached only by a value outside the listed enumerators.
    return "speaker.wave.2";
}

std::vector<OutputRow> OutputRow::sortedByName(std::vector<OutputRow> rows) {
    return LocalizedText::sortedByName(std::move(rows), [](const OutputRow& row) { return row.name(); });
}

std::ostream& operator<<(std::ostream& out, const OutputRow& row) {
    return out << '"' << row.name() << "\" (" << row.id() << ')';
}
