// The saved rules: a binary property list in the settings, either the list
// form or the older single-target form. Rules that decode must survive
// their own encoding.
#include <cstdint>

#include "application/routing/SavedRoutes.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto rules = SavedRoutes::decodeRules(PropertyList::Data(data, data + size));
    if (!rules) return 0;
    const auto again = SavedRoutes::decodeRules(SavedRoutes::encodeRules(*rules));
    if (!again || *again != *rules) fuzz::finding();
    return 0;
}
