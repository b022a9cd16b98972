#include <gtest/gtest.h>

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
