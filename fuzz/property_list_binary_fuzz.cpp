// Binary property lists as the settings file and the saved rules hold them.
// A value that decodes must encode and decode again; from then on it no
// longer changes. (The first round may change it: a text that is no UTF-8
// comes back as the text libplist made of it, a date outside what libplist
// holds is held at the edge.)
#include <cstdint>
#include <span>

#include "fuzz/FuzzInput.h"
#include "fuzz/SameValue.h"
#include "platform/foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = PropertyList::decode(std::span(data, size));
    if (!value) return 0;
    const auto again = PropertyList::decode(value->encodeBinary());
    if (!again) fuzz::finding();
    const auto third = PropertyList::decode(again->encodeBinary());
    if (!third || !fuzz::sameValue(*third, *again)) fuzz::finding();
    value->encodeXML();
    return 0;
}
