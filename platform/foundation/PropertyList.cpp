#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/foundation/NestingDepth.h"

namespace {

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, PlistDeleter>;

// libplist keeps a date as one double and reads its microseconds back cut,
// not rounded: a date far from 2001 would come back a microsecond earlier at
// every save. Of the doubles a microsecond either side, the one that reads
// back as `usec` is kept.
plist_t dateNode(std::int32_t sec, std::int32_t usec) {
    for (const std::int32_t nudge : {0, usec < 0 ? -1 : 1}) {
        plist_t node = plist_new_date(sec, usec + nudge);
        std::int32_t readSec = 0;
        std::int32_t readUsec = 0;
        plist_get_date_val(node, &readSec, &readUsec);
        if (readSec == sec && readUsec == std::abs(usec)) return node;
        plist_free(node);
    }
    return plist_new_date(sec, usec);
}

plist_t toNode(const PropertyList& value) {
    if (const auto* b = value.boolean()) return plist_new_bool(*b ? 1 : 0);
    // libplist stores integers as 64-bit patterns and writes them back
    // unchanged, so a negative number survives the round trip.
    if (const auto* i = value.integer()) return plist_new_uint(static_cast<std::uint64_t>(*i));
    if (const auto* r = value.real()) return plist_new_real(*r);
    if (const auto* s = value.string()) return plist_new_string(s->c_str());
    if (const auto* d = value.data()) {
        return plist_new_data(reinterpret_cast<const char*>(d->data()), d->size());
    }
    if (const auto* date = value.date()) {
        // libplist takes whole seconds and microseconds of the same sign, in
        // 32 bits: dates from 1933 to 2069 (others are held at the edge).
        const double seconds = std::clamp(std::isfinite(date->secondsSinceReference) ? date->secondsSinceReference : 0.0,
                                          double{std::numeric_limits<std::int32_t>::min()},
                                          double{std::numeric_limits<std::int32_t>::max()});
        const double whole = std::trunc(seconds);
        return dateNode(static_cast<std::int32_t>(whole),
                        static_cast<std::int32_t>(std::lround((seconds - whole) * 1e6)));
    }
    if (const auto* a = value.array()) {
        plist_t node = plist_new_array();
        for (const auto& element : *a) plist_array_append_item(node, toNode(element));
        return node;
    }
    plist_t node = plist_new_dict();
    for (const auto& [key, element] : *value.dictionary()) {
        plist_dict_set_item(node, key.c_str(), toNode(element));
    }
    return node;
}

// A text as the value keeps it: UTF-8, with U+FFFD for each byte that is no
// UTF-8 and for NUL. A binary list can hold any bytes in a text, and
// libplist writes such a text back cut short or broken, so a setting saved
// again could not be read back.
std::string validText(const char* text, std::uint64_t length) {
    const std::string_view bytes(text ? text : "", text ? length : 0);
    std::string out;
    out.reserve(bytes.size());
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto size = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX));
    for (std::int32_t i = 0; i < size;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(begin, i, size, c);
        if (c <= 0) {
            out += "\uFFFD";
            continue;
        }
        out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

// `enclosing` counts the arrays and dictionaries around `node`.
std::optional<PropertyList> fromNode(plist_t node, std::size_t enclosing) {
    const auto type = plist_get_node_type(node);
    if ((type == PLIST_ARRAY || type == PLIST_DICT) && enclosing >= kMaxNestingDepth) return std::nullopt;
    switch (type) {
        case PLIST_BOOLEAN: {
            std::uint8_t v = 0;
            plist_get_bool_val(node, &v);
            return PropertyList(v != 0);
        }
        case PLIST_UINT: {
            std::uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return PropertyList(static_cast<std::int64_t>(v));
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            // Every NaN is one NaN: its sign and payload would otherwise
            // change the file at each save.
            return PropertyList(std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v);
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return PropertyList(validText(text, length));
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
            return PropertyList(PropertyList::Data(begin, begin + length));
        }
        case PLIST_DATE: {
            std::int32_t sec = 0;
            std::int32_t usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // libplist gives the fraction of a date before 2001 without its
            // sign (-10.25 s comes as -10 and 250000); less than a second
            // before 2001 cannot be told from after. A date outside 32-bit
            // seconds comes as the lowest second with some fraction; it is
            // held at the edge, as it is written.
            const double fraction = usec / 1e6;
            return PropertyList(PropertyList::Date{
                sec < 0 ? std::max(sec - fraction, double{std::numeric_limits<std::int32_t>::min()})
                        : sec + fraction});
        }
        case PLIST_ARRAY: {
            // The iterator, not plist_array_get_item: that walks the list
            // from its start on every call (160,000 elements took half a
            // minute).
            PropertyList::Array array;
            array.reserve(plist_array_get_size(node));
            plist_array_iter iter = nullptr;
            plist_array_new_iter(node, &iter);
            for (;;) {
                plist_t item = nullptr;
                plist_array_next_item(node, iter, &item);
                if (!item) break;
                auto element = fromNode(item, enclosing + 1);
                if (!element) {
                    std::free(iter);
                    return std::nullopt;
                }
                array.push_back(std::move(*element));
            }
            std::free(iter);
            return PropertyList(std::move(array));
        }
        case PLIST_DICT: {
            PropertyList::Dictionary dict;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, &key, &value);
                if (!value) {
                    std::free(key);
                    break;
                }
                auto element = fromNode(value, enclosing + 1);
                std::string name = validText(key, key ? std::strlen(key) : 0);
                std::free(key);
                if (!element) {
                    std::free(iter);
                    return std::nullopt;
                }
                dict.emplace(std::move(name), std::move(*element));
            }
            std::free(iter);
            return PropertyList(std::move(dict));
        }
        default:
            return std::nullopt;  // keys, UIDs and unknown nodes are not values
    }
}

std::uint64_t bigEndian(const std::uint8_t* bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
    return value;
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return a > kMax - b ? kMax : a + b;
}

// Whether the arrays, sets and dictionaries of a binary property list nest at
// most `limit` levels below its top object, and the objects libplist would
// build from it (a copy for every reference) stay within `expansion`. The
// object table is walked once with a stack of our own: an object referred to
// again is not walked again, its size is added once more. A table that cannot
// be followed (references or lengths out of range, a cycle) is refused too:
// libplist refuses it as well.
bool binaryWithinBounds(std::span<const std::uint8_t> bytes, std::size_t limit,
                        PropertyList::Expansion expansion) {
    constexpr std::size_t kHeader = 8;
    constexpr std::size_t kTrailer = 32;
    if (bytes.size() < kHeader + kTrailer) return false;
    const std::uint8_t* trailer = bytes.data() + bytes.size() - kTrailer;
    const std::size_t offsetWidth = trailer[6];
    const std::size_t refWidth = trailer[7];
    const std::uint64_t count = bigEndian(trailer + 8, 8);
    const std::uint64_t top = bigEndian(trailer + 16, 8);
    const std::uint64_t table = bigEndian(trailer + 24, 8);
    const std::size_t tableEnd = bytes.size() - kTrailer;
    if (offsetWidth < 1 || offsetWidth > 8 || refWidth < 1 || refWidth > 8) return false;
    if (table < kHeader || table >= tableEnd || count == 0 || count > (tableEnd - table) / offsetWidth ||
        top >= count) {
        return false;
    }

    struct Shape {
        bool container = false;
        std::size_t at = 0;        // where the references begin
        std::uint64_t count = 0;   // a dictionary's keys and values both count
        std::uint64_t stored = 0;  // bytes of a string or data
        std::uint64_t keys = 0;    // a dictionary's references that name keys
        std::uint64_t unit = 0;    // bytes per character of a string
    };
    const auto shapeOf = [&](std::uint64_t index) -> std::optional<Shape> {
        const std::uint64_t offset = bigEndian(bytes.data() + table + index * offsetWidth, offsetWidth);
        if (offset < kHeader || offset >= table) return std::nullopt;
        const std::uint8_t marker = bytes[offset];
        const unsigned kind = marker >> 4U;
        const bool container = kind == 0xA || kind == 0xC || kind == 0xD;
        // data, an ASCII string, a UTF-16 string
        const std::uint64_t unit = kind == 0x4 || kind == 0x5 ? 1 : kind == 0x6 ? 2 : 0;
        if (!container && unit == 0) return Shape{};
        std::size_t at = offset + 1;
        std::uint64_t entries = marker & 0x0FU;
        if (entries == 0x0F) {  // the count follows as an integer object
            if (at >= table || bytes[at] >> 4U != 0x1) return std::nullopt;
            const std::size_t width = std::size_t{1} << (bytes[at] & 0x0FU);
            if (width > 8 || width > table - at - 1) return std::nullopt;
            entries = bigEndian(bytes.data() + at + 1, width);
            at += 1 + width;
        }
        if (!container) {
            if (entries > (table - at) / unit) return std::nullopt;
            return Shape{false, at, 0, entries * unit, 0, kind == 0x4 ? 0 : unit};
        }
        const std::uint64_t perEntry = kind == 0xD ? 2 : 1;
        if (entries > (table - at) / refWidth / perEntry) return std::nullopt;
        return Shape{true, at, entries * perEntry, 0, kind == 0xD ? entries : 0, 0};
    };
    // libplist aborts on a key that holds a NUL character, so such a
    // document is refused before it gets there.
    const auto keyHoldsNul = [&](std::uint64_t index) {
        const auto shape = shapeOf(index);
        if (!shape || shape->unit == 0) return false;
        for (std::uint64_t i = 0; i < shape->stored; i += shape->unit) {
            const std::uint8_t* character = bytes.data() + shape->at + i;
            if (character[0] == 0 && (shape->unit == 1 || character[1] == 0)) return true;
        }
        return false;
    };

    enum class Walk : std::uint8_t { no, open, done };
    std::vector<Walk> walked(count, Walk::no);
    std::vector<std::uint32_t> levels(count, 0);  // containers from the object down
    std::vector<PropertyList::Expansion> built(count);  // what libplist builds for the object
    struct Frame {
        std::uint64_t index;
        Shape shape;
        std::uint64_t next = 0;
        std::uint32_t below = 0;
        PropertyList::Expansion built;
    };
    const auto add = [](PropertyList::Expansion& to, const PropertyList::Expansion& more) {
        to.objects = saturatingSum(to.objects, more.objects);
        to.bytes = saturatingSum(to.bytes, more.bytes);
    };
    std::vector<Frame> path;
    // Every frame on the path but the last holds others.
    const auto enter = [&](std::uint64_t index) {
        const auto shape = shapeOf(index);
        if (!shape || (shape->container && path.size() >= limit)) return false;
        walked[index] = Walk::open;
        path.push_back(Frame{index, *shape, 0, 0, {1, shape->stored}});
        return true;
    };
    if (!enter(top)) return false;
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next < frame.shape.count) {
            const std::uint64_t child =
                bigEndian(bytes.data() + frame.shape.at + frame.next * refWidth, refWidth);
            const bool isKey = frame.next < frame.shape.keys;
            ++frame.next;
            if (child >= count || walked[child] == Walk::open) return false;
            if (isKey && keyHoldsNul(child)) return false;
            if (walked[child] == Walk::done) {
                frame.below = std::max(frame.below, levels[child]);
                add(frame.built, built[child]);
            } else if (!enter(child)) {
                return false;
            }
            continue;
        }
        const std::uint32_t total = frame.below + (frame.shape.container ? 1U : 0U);
        if (total > limit) return false;
        // Checked as each object is finished, so a container adds up at
        // most one size within the bounds per reference it holds: that
        // cannot overflow under the real bounds, and saturates under larger
        // ones.
        if (frame.built.objects > expansion.objects || frame.built.bytes > expansion.bytes) {
            return false;
        }
        walked[frame.index] = Walk::done;
        levels[frame.index] = total;
        built[frame.index] = frame.built;
        const auto finished = frame.built;
        path.pop_back();
        if (!path.empty()) {
            path.back().below = std::max(path.back().below, total);
            add(path.back().built, finished);
        }
    }
    return true;
}

// Whether the elements of an XML document nest at most `limit` levels, with
// every end tag closing the element it should.
bool xmlNestsWithin(std::string_view text, std::size_t limit) {
    std::vector<std::string_view> open;
    std::size_t at = 0;
    const auto skipPast = [&](std::string_view end) {
        const auto found = text.find(end, at);
        if (found == std::string_view::npos) return false;
        at = found + end.size();
        return true;
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const auto rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            if (!skipPast("-->")) return false;
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            if (!skipPast("]]>")) return false;
            continue;
        }
        if (rest.starts_with("<?")) {
            if (!skipPast("?>")) return false;
            continue;
        }
        std::size_t end = at + 1;
        for (char quote = 0; end < text.size(); ++end) {
            const char c = text[end];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (end == text.size()) return false;
        const std::string_view tag = text.substr(at + 1, end - at - 1);
        at = end + 1;
        if (tag.starts_with('!')) continue;  // <!DOCTYPE ...>
        const bool closing = tag.starts_with('/');
        const auto body = closing ? tag.substr(1) : tag;
        const auto name = body.substr(0, body.find_first_of(" \t\r\n/"));
        if (closing) {
            if (open.empty() || open.back() != name) return false;
            open.pop_back();
        } else if (!tag.ends_with('/')) {
            open.push_back(name);
            if (open.size() > limit) return false;
        }
    }
    return true;
}

}  // namespace

std::optional<double> PropertyList::number() const {
    if (const auto* i = integer()) return static_cast<double>(*i);
    if (const auto* r = real()) return *r;
    return std::nullopt;
}

const char* PropertyList::kindDescription() const {
    if (boolean()) return "a boolean";
    if (integer() || real()) return "a number";
    if (string()) return "text";
    if (data()) return "data";
    if (date()) return "a date";
    if (array()) return "a list";
    return "a dictionary";
}

std::optional<std::vector<std::string>> PropertyList::strings() const {
    const auto* list = array();
    if (!list) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(list->size());
    for (const auto& element : *list) {
        const auto* text = element.string();
        if (!text) return std::nullopt;
        texts.push_back(*text);
    }
    return texts;
}

const PropertyList* PropertyList::find(const std::string& key) const {
    const auto* dict = dictionary();
    if (!dict) return nullptr;
    const auto it = dict->find(key);
    return it == dict->end() ? nullptr : &it->second;
}

PropertyList::Data PropertyList::encodeBinary() const {
    Node node(toNode(*this));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(node.get()), &bytes, &length);
    Data out(reinterpret_cast<std::uint8_t*>(bytes), reinterpret_cast<std::uint8_t*>(bytes) + length);
    plist_to_bin_free(bytes);
    return out;
}

std::string PropertyList::encodeXML() const {
    Node node(toNode(*this));
    char* text = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(static_cast<plist_t>(node.get()), &text, &length);
    std::string out(text ? text : "", length);
    plist_to_xml_free(text);
    return out;
}

std::optional<PropertyList> PropertyList::decode(std::span<const std::uint8_t> bytes) {
    return decodeForTesting(bytes, kMaxExpansion);
}

std::optional<PropertyList> PropertyList::decodeForTesting(std::span<const std::uint8_t> bytes,
                                                           Expansion limit) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    // libplist builds its own tree first, recursing once per level in the
    // binary reader and when the tree is freed, and copying every object
    // referred to more than once; deep or inflating input must not get there.
    // Around the containers, an XML document has its plist element and the
    // innermost value's element.
    const bool binary = bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0;
    const bool bounded =
        binary ? binaryWithinBounds(bytes, kMaxNestingDepth, limit)
               : xmlNestsWithin(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                kMaxNestingDepth + 2);
    if (!bounded) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::uint32_t>(bytes.size()), &raw);
    if (!raw) return std::nullopt;
    Node node(raw);
    return fromNode(raw, 0);
}

std::optional<PropertyList> PropertyList::decode(const std::string& text) {
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
