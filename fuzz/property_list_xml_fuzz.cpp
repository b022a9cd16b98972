// XML property lists, the form of a settings file written by hand. A value
// that decodes must encode and decode again; from then on its encoding no
// longer changes.
#include <cstdint>

#include "fuzz/FuzzInput.h"
#include "platform/foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = PropertyList::decode(fuzz::text(data, size));
    if (!value) return 0;
    const auto again = PropertyList::decode(value->encodeXML());
    if (!again) fuzz::finding();
    const auto encoded = again->encodeXML();
    const auto third = PropertyList::decode(encoded);
    if (!third || third->encodeXML() != encoded) fuzz::finding();
    value->encodeBinary();
    return 0;
}
