/*
 * Checks that LocalizedText sorts names and writes percentages by the rules of the user's
 * language. Neither call takes a locale, so the tests set ICU's default for each table row, and
 * the fixture puts the earlier default back afterwards.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>
#include <vector>

#include "platform/foundation/LocalizedText.h"

namespace {

// ICU's default locale stands for the user's language.
class StandardOrder : public ::testing::Test {
protected:
    StandardOrder() : saved_(icu::Locale::getDefault()) {}
    // Runs even when an assertion ends the test early, so a changed locale does not leak into
    // later tests of the process.
    ~StandardOrder() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(saved_, status);
    }

    struct Case {
        const char* what;
        const char* locale;
        std::vector<std::string> texts;
        std::vector<std::string> sorted;
    };
    static void expectOrders(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            UErrorCode status = U_ZERO_ERROR;
            icu::Locale::setDefault(icu::Locale(c.locale), status);
            // A failure here returns from this helper and skips the remaining rows, which would
            // otherwise be sorted under the wrong locale.
            ASSERT_TRUE(U_SUCCESS(status)) << c.what;
            std::vector<std::string> sorted;
            // The result holds positions in the input, not strings; at() throws if one of them is
            // out of range.
            for (const auto index : LocalizedText::standardOrder(c.texts)) sorted.push_back(c.texts.at(index));
            EXPECT_EQ(sorted, c.sorted) << c.what;
        }
    }

private:
    icu::Locale saved_;
};

}  // namespace

TEST_F(StandardOrder, ComparesNumbersByValueAndLettersAlphabetically) {
    expectOrders({
        {"numbers by value", "en_US", {"Speaker 10", "Speaker 9", "Speaker 1"}, {"Speaker 1", "Speaker 9", "Speaker 10"}},
        {"numbers of many digits", "en_US", {"Desk 100", "Desk 20", "Desk 3"}, {"Desk 3", "Desk 20", "Desk 100"}},
        {"case does not come first", "en_US", {"Zebra", "apple", "Mango"}, {"apple", "Mango", "Zebra"}},
        {"accents beside their letter", "en_US", {"Ezra", "Élan", "Eddy"}, {"Eddy", "Élan", "Ezra"}},
        // A process without a language (LANG=C) is alphabetical too, not in
        // code-point order.
        {"C locale", "en_US_POSIX", {"Zebra", "apple", "Speaker 10", "Speaker 9"},
         {"apple", "Speaker 9", "Speaker 10", "Zebra"}},
        {"Swedish puts Ä after Z", "sv_SE", {"Ärla", "Zeta", "Alfa"}, {"Alfa", "Zeta", "Ärla"}},
        {"German puts Ä with A", "de_DE", {"Ärla", "Zeta", "Alfa"}, {"Alfa", "Ärla", "Zeta"}},
        {"empty", "en_US", {}, {}},
    });
}

TEST_F(StandardOrder, KeepsEqualNamesInTheirOrder) {
    const std::vector<std::string> texts{"Speaker", "Alpha", "Speaker", "Speaker"};
    // Positions tell the three equal names apart, which the sorted strings could not: "Alpha" at 1
    // comes first, then 0, 2 and 3 in their input order.
    EXPECT_EQ(LocalizedText::standardOrder(texts), (std::vector<std::size_t>{1, 0, 2, 3}));
}

// The locale is saved and restored the same way for percentages.
class Percent : public StandardOrder {};

TEST_F(Percent, FollowsTheLocalesSignAndPlaceAndRoundsToWhole) {
    struct Written {
        const char* locale;
        double fraction;
        const char* text;
    };
    // Rounding is to the nearest whole: 0.006 is 0.6 percent and becomes 1, while 0.125 is exactly
    // 12.5 and goes to the even 12, not 13. The texts are compared exactly, so the no-break space
    // in the French row counts, as do the leading sign in Turkish and the Arabic digits.
    const Written cases[] = {
        {"en_US", 0.5, "50%"},     {"en_US", 1.0, "100%"},        {"en_US", 0.0, "0%"},
        {"en_US", 0.333, "33%"},   {"en_US", 0.006, "1%"},        {"en_US", 0.125, "12%"},
        {"fr_FR", 0.5, "50\u00A0%"}, {"tr_TR", 0.5, "%50"},       {"ar_EG", 0.5, "٥٠٪؜"},
    };
    for (const auto& c : cases) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(c.locale), status);
        ASSERT_TRUE(U_SUCCESS(status)) << c.locale;
        EXPECT_EQ(LocalizedText::percent(c.fraction), c.text) << c.locale << " " << c.fraction;
    }
}
