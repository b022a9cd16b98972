#pragma once
// What the simulated audio system keeps across processes, as the real audio
// server does by outliving every program: the public aggregate devices that
// programs created, the default outputs, and the volumes and mutes that were
// set. Private aggregates, taps and IO blocks belong to the process that made
// them and are never part of it.
//
// Its text is a small JSON object (AudioSystemStateFile keeps it in a file):
//
//   { "aggregates": [ { "uid": "...", "name": "...", "composition": {...} } ],
//     "defaultOutput": "<uid>", "defaultSystemOutput": "<uid>",
//     "volumes": { "<uid>": { "<element>": 0.5 } },
//     "mutes": { "<uid>": true } }
//
// Every key may be missing. A composition is the description dictionary the
// aggregate was created with or last set to, in JSON: booleans, whole and
// real numbers, texts, lists and objects as they are. What JSON lacks is
// written as an object of one key beginning with "$": {"$data": "<hex>"},
// {"$date": <seconds since 2001>}, {"$real": "nan" | "inf" | "-inf"}; a key
// of the description's own that begins with "$" gets a second "$".

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "platform/hal/CoreAudioTypes.h"

namespace sim {

struct AudioSystemState {
    struct Aggregate {
        std::string uid;
        std::string name;
        PropertyList::Dictionary composition;
        bool operator==(const Aggregate&) const = default;
    };

    /// In the order they were created; a new composition keeps the place.
    std::vector<Aggregate> aggregates;
    std::optional<std::string> defaultOutput;
    std::optional<std::string> defaultSystemOutput;
    /// By device UID, then by element of the output scope.
    std::map<std::string, std::map<UInt32, Float32>> volumes;
    std::map<std::string, bool> mutes;

    bool operator==(const AudioSystemState&) const = default;

    /// Adds the aggregate, or gives the one of its UID its new name and
    /// composition in place.
    void keep(Aggregate aggregate);
    void forget(const std::string& aggregateUID);

    std::string encode() const;
    /// Throws AudioSystemStateError saying what is wrong with `text`.
    static AudioSystemState decode(std::string_view text);
};

class AudioSystemStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace sim
