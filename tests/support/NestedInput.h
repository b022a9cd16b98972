#pragma once
// Property lists nested a chosen number of levels deep, written directly as
// bytes: a value that deep cannot be built and encoded (that would recurse
// as deep as the input), and a test wants exactly the file a hostile or
// damaged settings store would hold.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/PropertyList.h"

namespace nested {

enum class Kind { arrays, dictionaries };

inline std::string repeated(std::string_view piece, std::size_t times) {
    const std::size_t total = piece.size() * times;
    std::string text(piece);
    text.reserve(total);
    while (text.size() < total) text.append(text, 0, std::min(text.size(), total - text.size()));
    text.resize(total);
    return text;
}

/// `depth` arrays, or dictionaries each holding the next under "k"; the
/// innermost one is empty.
inline std::string xml(std::size_t depth, Kind kind) {
    const bool dicts = kind == Kind::dictionaries;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">" +
           repeated(dicts ? "<dict><key>k</key>" : "<array>", depth - 1) + (dicts ? "<dict/>" : "<array/>") +
           repeated(dicts ? "</dict>" : "</array>", depth - 1) + "</plist>\n";
}

/// The same in the binary form: object i holds object i + 1, the shared key
/// "k" comes last; references and offsets are 4 bytes wide.
inline PropertyList::Data binary(std::size_t depth, Kind kind) {
    const bool dicts = kind == Kind::dictionaries;
    const std::size_t objectSize = dicts ? 9 : 5;  // a marker and one or two references
    const std::size_t objects = depth + (dicts ? 1 : 0);
    const std::size_t table = 8 + (depth - 1) * objectSize + 1 + (dicts ? 2 : 0);
    PropertyList::Data bytes(table + 4 * objects + 32, 0);
    std::uint8_t* at = bytes.data();
    const auto put = [&](std::uint64_t value, int width) {
        for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(value >> shift);
    };
    for (const char c : std::string_view("bplist00")) *at++ = static_cast<std::uint8_t>(c);
    const std::uint8_t marker = dicts ? 0xD0 : 0xA0;  // the low four bits count the entries
    for (std::size_t i = 0; i + 1 < depth; ++i) {
        *at++ = marker | 1;
        if (dicts) put(depth, 4);
        put(i + 1, 4);
    }
    *at++ = marker;
    if (dicts) {
        *at++ = 0x51;  // a one-character ASCII string
        *at++ = 'k';
    }
    for (std::size_t i = 0; i < depth; ++i) put(8 + i * objectSize, 4);
    if (dicts) put(table - 2, 4);
    at += 6;
    put(4, 1);  // offset width
    put(4, 1);  // reference width
    put(objects, 8);
    put(0, 8);  // the top object
    put(table, 8);
    return bytes;
}

/// The value both forms decode to, built from the inside out.
inline PropertyList value(std::size_t depth, Kind kind) {
    const bool dicts = kind == Kind::dictionaries;
    PropertyList result = dicts ? PropertyList(PropertyList::Dictionary{}) : PropertyList(PropertyList::Array{});
    for (std::size_t i = 1; i < depth; ++i) {
        result = dicts ? PropertyList(PropertyList::Dictionary{{"k", std::move(result)}})
                       : PropertyList(PropertyList::Array{std::move(result)});
    }
    return result;
}

}  // namespace nested
