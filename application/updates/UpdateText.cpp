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

// The control and format characters beyond C0 and DEL (Unicode's Cc and
// Cf, and the line and paragraph separators): what hides text, joins or
// breaks it unseen, or reorders it.
bool isControlOrFormat(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range kRanges[] = {
        {0x80, 0x9f},       // C1 controls
        {0xad, 0xad},       // soft hyphen
        {0x600, 0x605},     // Arabic number signs
        {0x61c, 0x61c},     // Arabic letter mark
        {0x6dd, 0x6dd},     // Arabic end of ayah
        {0x70f, 0x70f},     // Syriac abbreviation mark
        {0x890, 0x891},     // Arabic pound and piastre marks above
        {0x8e2, 0x8e2},     // Arabic disputed end of ayah
        {0x180e, 0x180e},   // Mongolian vowel separator
        {0x200b, 0x200f},   // zero-width space and joiners, direction marks
        {0x2028, 0x202e},   // line and paragraph separators, bidirectional embeddings and overrides
        {0x2060, 0x2064},   // word joiner, invisible operators
        {0x2066, 0x206f},   // bidirectional isolates, deprecated formats
        {0xfeff, 0xfeff},   // zero-width no-break space (byte order mark)
        {0xfff9, 0xfffb},   // interlinear annotations
        {0x110bd, 0x110bd}, // Kaithi number sign
        {0x110cd, 0x110cd}, // Kaithi number sign above
        {0x13430, 0x1343f}, // Egyptian hieroglyph formats
        {0x1bca0, 0x1bca3}, // shorthand format controls
        {0x1d173, 0x1d17a}, // musical symbol formats
        {0xe0001, 0xe0001}, // language tag
        {0xe0020, 0xe007f}, // tag characters
    };
    for (const auto& range : kRanges) {
        if (c < range.first) return false;
        if (c <= range.last) return true;
    }
    return false;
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
            } else if (isControlOrFormat(codePoint)) {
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
