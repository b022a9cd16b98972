#pragma once
// Whether two property-list values are the same value. A NaN is the same as
// a NaN (decoding makes every NaN one NaN), and 0.0 is not -0.0. Dates may
// differ by `dateSlack` seconds.
//
// The values are compared, not their binary encodings: libplist writes a
// data block that occurs twice in a list once or twice depending on where
// its nodes lie in memory, so one value has more than one encoding.

#include <cmath>

#include "platform/foundation/PropertyList.h"

namespace fuzz {

inline bool sameValue(const PropertyList& a, const PropertyList& b, double dateSlack = 0) {
    if (const auto* x = a.real()) {
        const auto* y = b.real();
        if (!y) return false;
        if (std::isnan(*x) || std::isnan(*y)) return std::isnan(*x) && std::isnan(*y);
        return *x == *y && std::signbit(*x) == std::signbit(*y);
    }
    if (const auto* x = a.date()) {
        const auto* y = b.date();
        return y && std::abs(x->secondsSinceReference - y->secondsSinceReference) <= dateSlack;
    }
    if (const auto* x = a.array()) {
        const auto* y = b.array();
        if (!y || x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i) {
            if (!sameValue((*x)[i], (*y)[i], dateSlack)) return false;
        }
        return true;
    }
    if (const auto* x = a.dictionary()) {
        const auto* y = b.dictionary();
        if (!y || x->size() != y->size()) return false;
        for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
            if (i->first != j->first || !sameValue(i->second, j->second, dateSlack)) return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace fuzz
