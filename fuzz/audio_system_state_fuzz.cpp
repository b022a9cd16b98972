// The simulated audio system's lasting state, as its shared file holds it.
// Text that decodes must encode to text that decodes to the same encoding;
// anything else is one AudioSystemStateError.
#include <cstdint>

#include "fuzz/FuzzInput.h"
#include "platform/sim/AudioSystemState.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::AudioSystemState state;
    try {
        state = sim::AudioSystemState::decode(fuzz::text(data, size));
    } catch (const sim::AudioSystemStateError&) {
        return 0;
    }
    const auto encoded = state.encode();
    try {
        if (sim::AudioSystemState::decode(encoded).encode() != encoded) fuzz::finding();
    } catch (const sim::AudioSystemStateError&) {
        fuzz::finding();
    }
    return 0;
}
