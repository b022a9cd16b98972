#include "application/updates/UpdateText.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

std::string hex(const char* format, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The length of the UTF-8 sequence at `at` and its code point, or 0 when
// the bytes there are not one (overlong forms and surrogates included).
std::size_t decode(std::string_view text, std::size_t at, char32_t& codePoint) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, value = lead & 0x1f, least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, value = lead & 0x0f, least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
        value = (value << 6) | (byte(at + i) & 0x3f);
    }
    if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
    codePoint = value;
    return length;
}

bool reordersOrBreaks(char32_t c) {
    return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

namespace UpdateText {

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit * 4));
    std::size_t shown = 0;
    // Appends `piece` of `characters` characters, unless it passes the limit.
    const auto append = [&](std::string_view piece, std::size_t characters) {
        if (shown + characters > limit) return false;
        out.append(piece);
        shown += characters;
        return true;
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        std::size_t length = 1;
        bool taken = false;
        if (c >= 0x20 && c < 0x7f) {
            taken = append(text.substr(at, 1), 1);
        } else if (c == '\n' || c == '\r' || c == '\t') {
            taken = append(c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t", 2);
        } else {
            char32_t codePoint = 0;
            length = c >= 0x80 ? decode(text, at, codePoint) : 0;
            if (length == 0) {
                length = 1;
                const auto escape = hex("\\x%02x", c);
                taken = append(escape, escape.size());
            } else if (reordersOrBreaks(codePoint)) {
                const auto escape = hex("\\u{%04x}", static_cast<unsigned>(codePoint));
                taken = append(escape, escape.size());
            } else {
                taken = append(text.substr(at, length), 1);
            }
        }
        if (!taken) {
            out += "…";
            break;
        }
        at += length;
    }
    return out;
}

}  // namespace UpdateText
