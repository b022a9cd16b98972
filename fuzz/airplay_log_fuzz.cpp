// Unified-log messages about AirPlay, read to pair session devices with
// their receivers. Input: lines of "<process>\t<message>"; each message is
// read as an event and as a receiver name, and the events in input order
// (one second apart) are paired.
#include <chrono>
#include <cstdint>

#include "application/routing/AirPlayReceiverLookup.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Lookup = AirPlayReceiverLookup;
    std::vector<std::pair<Lookup::Date, Lookup::Event>> events;
    Lookup::Date at{};
    for (const auto& line : fuzz::fields(fuzz::text(data, size), '\n')) {
        const auto tab = line.find('\t');
        const auto process = tab == std::string::npos ? std::string() : line.substr(0, tab);
        const auto message = tab == std::string::npos ? line : line.substr(tab + 1);
        at += std::chrono::seconds(1);
        if (auto event = Lookup::event(process, message)) {
            if (event->kind == Lookup::Event::Kind::activation && !Lookup::isSessionUID(event->uid)) fuzz::finding();
            events.emplace_back(at, std::move(*event));
        }
        if (const auto name = Lookup::receiverName(message)) {
            if (name->first.empty() || name->second.empty()) fuzz::finding();
        }
    }
    Lookup::identities(events, at + std::chrono::hours(1));
    return 0;
}
