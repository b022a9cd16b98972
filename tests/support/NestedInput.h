#pragma once
// Property lists nested a chosen number of levels deep, or sharing objects a
// chosen number of times, written directly as bytes: a value that deep cannot
// be built and encoded (that would recurse as deep as the input), libplist
// shares only equal texts and numbers when it writes, and a test wants
// exactly the file a hostile or damaged settings store would hold.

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

/// A binary property list written object by object, so that one object can
/// be referred to any number of times. References and offsets are 4 bytes
/// wide; each call answers the new object's index.
class BinaryObjects {
public:
    std::uint32_t text(std::string_view ascii) {
        auto& object = add();
        marker(object, 0x50, ascii.size());
        object.insert(object.end(), ascii.begin(), ascii.end());
        return last();
    }
    std::uint32_t array(const std::vector<std::uint32_t>& elements) {
        auto& object = add();
        marker(object, 0xA0, elements.size());
        for (const auto element : elements) put(object, element, 4);
        return last();
    }
    std::uint32_t dictionary(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
        auto& object = add();
        marker(object, 0xD0, entries.size());
        for (const auto& entry : entries) put(object, entry.first, 4);
        for (const auto& entry : entries) put(object, entry.second, 4);
        return last();
    }
    PropertyList::Data bytes(std::uint32_t top) const {
        PropertyList::Data out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        std::vector<std::uint64_t> offsets;
        for (const auto& object : objects_) {
            offsets.push_back(out.size());
            out.insert(out.end(), object.begin(), object.end());
        }
        const std::uint64_t table = out.size();
        for (const auto offset : offsets) put(out, offset, 4);
        out.resize(out.size() + 6, 0);
        put(out, 4, 1);  // offset width
        put(out, 4, 1);  // reference width
        put(out, objects_.size(), 8);
        put(out, top, 8);
        put(out, table, 8);
        return out;
    }

private:
    static void put(PropertyList::Data& to, std::uint64_t value, int width) {
        for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
            to.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    // The marker's low four bits hold a count below 15; a larger one follows
    // as a 4-byte integer object.
    static void marker(PropertyList::Data& to, std::uint8_t kind, std::size_t count) {
        if (count < 15) {
            put(to, kind | count, 1);
        } else {
            put(to, kind | 0x0FU, 1);
            put(to, 0x12, 1);
            put(to, count, 4);
        }
    }
    PropertyList::Data& add() { return objects_.emplace_back(); }
    std::uint32_t last() const { return static_cast<std::uint32_t>(objects_.size() - 1); }

    std::vector<PropertyList::Data> objects_;
};

/// `levels` containers, each but the innermost (an empty one) holding the
/// next one `references` times: an array refers to it again and again, a
/// dictionary has it under "k0", "k1" and so on. The one copy of each is
/// what makes such a file small; what it decodes to grows as
/// references^levels. With `innermost` given, the innermost object is that
/// ASCII text instead.
inline PropertyList::Data shared(std::size_t levels, Kind kind, std::size_t references,
                                 std::string_view innermost = {}) {
    const bool dicts = kind == Kind::dictionaries;
    BinaryObjects objects;
    std::vector<std::uint32_t> keys;
    for (std::size_t k = 0; dicts && k < references; ++k) {
        keys.push_back(objects.text("k" + std::to_string(k)));
    }
    std::uint32_t next = !innermost.empty() ? objects.text(innermost)
                         : dicts            ? objects.dictionary({})
                                            : objects.array({});
    for (std::size_t i = 1; i < levels; ++i) {
        if (dicts) {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
            for (const auto key : keys) entries.emplace_back(key, next);
            next = objects.dictionary(entries);
        } else {
            next = objects.array(std::vector<std::uint32_t>(references, next));
        }
    }
    return objects.bytes(next);
}

/// What `shared` decodes to.
inline PropertyList sharedValue(std::size_t levels, Kind kind, std::size_t references,
                                std::string_view innermost = {}) {
    const bool dicts = kind == Kind::dictionaries;
    PropertyList result = !innermost.empty() ? PropertyList(std::string(innermost))
                          : dicts            ? PropertyList(PropertyList::Dictionary{})
                                             : PropertyList(PropertyList::Array{});
    for (std::size_t i = 1; i < levels; ++i) {
        if (dicts) {
            PropertyList::Dictionary dict;
            for (std::size_t k = 0; k < references; ++k)
                dict.emplace("k" + std::to_string(k), result);
            result = PropertyList(std::move(dict));
        } else {
            result = PropertyList(PropertyList::Array(references, result));
        }
    }
    return result;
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
