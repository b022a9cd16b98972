/*
 * Pins down how UpdateText::printable makes outside text fit to show: which characters turn into
 * escapes, in what form, and where long text is cut. Two tests compare tables of input and
 * expected output. The last one derives its expectations from code point ranges, using small
 * helpers that encode a character as UTF-8 and spell its escape, and probes the ends of each range
 * and the characters beside them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "application/updates/UpdateText.h"

TEST(UpdateText, ControlCharactersBecomeVisibleEscapes) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text", "Vantrel 2.1 (https://h/a?b=c&d)", "Vantrel 2.1 (https://h/a?b=c&d)"},
        {"a forged second line", "x\r\n[updates] found 99", "x\\r\\n[updates] found 99"},
        {"a tab", "a\tb", "a\\tb"},
        {"a terminal's escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"letters of other scripts stay", "Größe 日本 😀", "Größe 日本 😀"},
        {"a C1 control", "a\xc2\x85" "b", "a\\u{0085}b"},
        {"a right-to-left override", "evil\xe2\x80\xaegpj.exe", "evil\\u{202e}gpj.exe"},
        {"an isolate and the line separator", "\xe2\x81\xa6x\xe2\x80\xa8", "\\u{2066}x\\u{2028}"},
        {"bytes that are not UTF-8", "a\xff\xc3(", "a\\xff\\xc3("},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"cut short", "\xe2\x80", "\\xe2\\x80"},
        {"backslashes stay", "C:\\x", "C:\\x"},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateText::printable(c.text), c.shown) << c.name;
}

// A text from outside may be of any length; what is shown of it is cut
// after 200 characters (an escape counts as the characters it shows and is
// never cut), marked with "…".
TEST(UpdateText, LongTextsAreCutAfterTwoHundredCharacters) {
    const std::string a199(199, 'a');
    std::string accents;
    // Each é takes two bytes, so 201 of them are 402 bytes, and the 200 that are kept are the
    // first 400 bytes. A limit counted in bytes would cut after 100.
    for (int i = 0; i < 201; ++i) accents += "é";
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    // A newline shows as two characters: after 199 letters it would reach 201 and is dropped
    // whole, after 198 it ends exactly at 200 and nothing is cut.
    const Case cases[] = {
        {"200 characters stay whole", std::string(200, 'a'), std::string(200, 'a')},
        {"201 are cut", std::string(201, 'a'), std::string(200, 'a') + "…"},
        {"900 KiB are cut", std::string(900 << 10, 'a'), std::string(200, 'a') + "…"},
        {"letters of other scripts count once", accents, accents.substr(0, 400) + "…"},
        {"an escape that would pass the limit is left out whole", a199 + "\n", a199 + "…"},
        {"an escape that ends at the limit stays", std::string(198, 'a') + "\n", std::string(198, 'a') + "\\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateText::printable(c.text), c.shown) << c.name;
    // The second argument replaces the limit of 200.
    EXPECT_EQ(UpdateText::printable(std::string(2000, 'a'), 1000), std::string(1000, 'a') + "…") << "a longer limit";
}

namespace {

// Encodes one code point by hand, so the test doesn't lean on the code it checks. The lead byte
// carries the top bits and each later byte six more: 0x202e becomes e2 80 ae. Surrogates and
// values above 0x10ffff are not rejected, so callers must pass valid code points.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        // Four bytes from 0x10000 on; 0xe0001 becomes f3 a0 80 81.
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
    return out;
}

std::string escaped(char32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "\\u{%04x}", static_cast<unsigned>(c));
    return text;
}

}  // namespace

// Every control and format character (what hides text, joins or breaks it
// unseen, or reorders it) is written out, each range to its ends; the
// characters around them stay.
TEST(UpdateText, EveryControlAndFormatCharacterIsEscaped) {
    struct Range {
        const char* name;
        char32_t first;
        char32_t last;
    };
    // Ranges may touch, as 0x2029 and 0x202a do, but the ends are inclusive, so a single character
    // has the same first and last.
    const Range ranges[] = {
        {"C1 controls", 0x80, 0x9f},
        {"soft hyphen", 0xad, 0xad},
        {"Arabic number signs", 0x600, 0x605},
        {"Arabic letter mark", 0x61c, 0x61c},
        {"Arabic end of ayah", 0x6dd, 0x6dd},
        {"Syriac abbreviation mark", 0x70f, 0x70f},
        {"Arabic pound and piastre marks", 0x890, 0x891},
        {"Arabic disputed end of ayah", 0x8e2, 0x8e2},
        {"Mongolian vowel separator", 0x180e, 0x180e},
        {"zero-width space, joiners, direction marks", 0x200b, 0x200f},
        {"line and paragraph separators", 0x2028, 0x2029},
        {"bidirectional embeddings and overrides", 0x202a, 0x202e},
        {"word joiner and invisible operators", 0x2060, 0x2064},
        {"bidirectional isolates and deprecated formats", 0x2066, 0x206f},
        {"byte order mark", 0xfeff, 0xfeff},
        {"interlinear annotations", 0xfff9, 0xfffb},
        {"Kaithi number signs", 0x110bd, 0x110bd},
        {"Kaithi number sign above", 0x110cd, 0x110cd},
        {"Egyptian hieroglyph formats", 0x13430, 0x1343f},
        {"shorthand format controls", 0x1bca0, 0x1bca3},
        {"musical symbol formats", 0x1d173, 0x1d17a},
        {"language tag and tags", 0xe0001, 0xe0001},
        {"tag characters", 0xe0020, 0xe007f},
    };
    for (const auto& r : ranges) {
        // Only the two ends are tried, not what lies between. The letters around the character
        // show that the escape takes up its bytes and no others.
        for (const char32_t c : {r.first, r.last}) {
            EXPECT_EQ(UpdateText::printable("a" + utf8(c) + "b"), "a" + escaped(c) + "b") << r.name << " " << escaped(c);
        }
        // Just outside the range, a visible character stays as it is.
        for (const char32_t c : {r.first - 1, r.last + 1}) {
            // The neighbour of one range can belong to the next: 0x2029 + 1 is 0x202a, which must
            // be escaped and so can't be expected to stay.
            const bool inAnother = std::any_of(std::begin(ranges), std::end(ranges),
                                               [c](const Range& o) { return c >= o.first && c <= o.last; });
            // Below 0xa0 the only neighbour is 0x7f, DEL, which is itself a control character. The
            // other values named here are neighbours for which this test expects nothing either
            // way.
            if (inAnother || c < 0xa0 || c == 0x2065 || c == 0xe0000 || c == 0xe0002 || c == 0x110be || c == 0x110ce) continue;
            EXPECT_EQ(UpdateText::printable(utf8(c)), utf8(c)) << r.name << ": " << escaped(c) << " beside it";
        }
    }
}
