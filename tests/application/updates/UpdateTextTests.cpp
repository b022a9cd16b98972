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

// A text from outside may be of any length; what is shown of it is cut
// after 200 characters (an escape counts as the characters it shows and is
// never cut), marked with "…".
TEST(UpdateText, LongTextsAreCutAfterTwoHundredCharacters) {
    const std::string a199(199, 'a');
    std::string accents;
    for (int i = 0; i < 201; ++i) accents += "é";
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"200 characters stay whole", std::string(200, 'a'), std::string(200, 'a')},
        {"201 are cut", std::string(201, 'a'), std::string(200, 'a') + "…"},
        {"900 KiB are cut", std::string(900 << 10, 'a'), std::string(200, 'a') + "…"},
        {"letters of other scripts count once", accents, accents.substr(0, 400) + "…"},
        {"an escape that would pass the limit is left out whole", a199 + "\n", a199 + "…"},
        {"an escape that ends at the limit stays", std::string(198, 'a') + "\n", std::string(198, 'a') + "\\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateText::printable(c.text), c.shown) << c.name;
    EXPECT_EQ(UpdateText::printable(std::string(2000, 'a'), 1000), std::string(1000, 'a') + "…") << "a longer limit";
}
