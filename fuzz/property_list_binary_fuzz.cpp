// Binary property lists as the settings file and the saved rules hold them.
// A value that decodes must encode and decode again as the same value; from
// then on it no longer changes at all. The first round may move a date by a
// microsecond: libplist takes a date as whole seconds and microseconds and
// reads it back cut, so some microseconds of a second cannot be written
// (at 5000 s, .123455 reads back as .123454).
#include <cstdint>
#include <span>

#include "fuzz/FuzzInput.h"
#include "fuzz/SameValue.h"
#include "platform/foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = PropertyList::decode(std::span(data, size));
    if (!value) return 0;
    const auto again = PropertyList::decode(value->encodeBinary());
    if (!again || !fuzz::sameValue(*again, *value, 1.5e-6)) fuzz::finding();
    const auto third = PropertyList::decode(again->encodeBinary());
    if (!third || !fuzz::sameValue(*third, *again)) fuzz::finding();
    value->encodeXML();
    return 0;
}
