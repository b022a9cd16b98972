// World descriptions (JSON) as --world and VANTREL_WORLD name them. Anything
// wrong must come out as one WorldError, never a crash.
#include <cstdint>

#include "fuzz/FuzzInput.h"
#include "platform/sim/World.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        sim::World::parse(fuzz::text(data, size), "/nonexistent/vantrel-fuzz");
    } catch (const sim::WorldError&) {
    }
    return 0;
}
