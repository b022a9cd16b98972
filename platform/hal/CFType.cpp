/*
 * Keeps an immutable property list behind an atomic count, so that threads can share it and the
 * last release deletes it.
 */
#include "platform/hal/CFType.h"

#include <atomic>

struct VantrelCFObject {
    explicit VantrelCFObject(PropertyList v) : value(std::move(v)) {}
    mutable std::atomic<long> references{1};
    const PropertyList value;
};

CFTypeRef CFCreate(PropertyList value) { return new VantrelCFObject(std::move(value)); }

CFTypeRef CFRetain(CFTypeRef object) noexcept {
    if (object) object->references.fetch_add(1, std::memory_order_relaxed);
    return object;
}

void CFRelease(CFTypeRef object) noexcept {
    // fetch_sub returns the count from before, so 1 means this was the last reference.
    if (object && object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

const PropertyList& CFValue(CFTypeRef object) noexcept { return object->value; }
