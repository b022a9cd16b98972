// The privacy store's shared state file. Whatever it holds, the reading is
// either a state or one named problem, never a crash.
#include <cstdint>

#include "fuzz/FuzzInput.h"
#include "platform/sim/privacy/PrivacyStoreState.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto reading = sim::privacy::parse(fuzz::text(data, size));
    if (reading.problem && reading.problem->empty()) fuzz::finding();
    return 0;
}
