/*
 * Pins down how version numbers are ordered, which texts count as one, and how a kernel release is
 * cut down to one. The three tables lean on each other: what is cut from a release has to pass the
 * same validity rule that compare's inputs follow.
 */
#include <gtest/gtest.h>

#include "application/updates/UpdateVersion.h"

TEST(UpdateVersion, ComparesNumbersComponentByComponent) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"1.10", "1.9", 1},
        {"1.9", "1.10", -1},
        {"2", "10", -1},
        {"1.2", "1.2.0", 0},  // a missing component counts as 0
        {"1.2.0.0", "1.2", 0},
        {"1.2.1", "1.2", 1},
        {"1.02", "1.2", 0},
        {"0.9.9", "1", -1},
        {"10", "10", 0},
        {"20", "10", 1},
        // Components beyond any integer type still compare by value.
        {"1.99999999999999999999999", "1.100000000000000000000000", -1},
        {"18446744073709551616", "18446744073709551615", 1},
    };
    for (const auto& c : cases) {
        const int order = UpdateVersion::compare(c.a, c.b);
        // Reduces the result to its sign, so compare may return any magnitude: 7 becomes 1 - 0 = 1
        // and -3 becomes 0 - 1 = -1.
        EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " against " << c.b;
    }
}

TEST(UpdateVersion, TakesOnlyNumbersSeparatedByDots) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"1", true}, {"1.2.3", true}, {"0.10", true}, {"", false}, {".1", false}, {"1.", false},
        {"1..2", false}, {"1.2b", false}, {"v1", false}, {"1.-2", false}, {" 1", false}, {"1,2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateVersion::isValid(c.text), c.valid) << '"' << c.text << '"';
}

TEST(UpdateVersion, SystemVersionIsTheKernelReleasesNumericStart) {
    struct Case {
        const char* release;
        std::optional<std::string> version;
    };
    // In "6.9.rc1" the dot before the letters goes too, because "6.9." would not be a valid
    // version.
    const Case cases[] = {
        {"6.1.0-18-amd64", "6.1.0"},
        {"5.15.153.1-microsoft-standard-WSL2", "5.15.153.1"},
        {"6.8.0", "6.8.0"},
        {"6.9.rc1", "6.9"},
        {"4", "4"},
        {"generic", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateVersion::fromKernelRelease(c.release), c.version) << c.release;
    // The result depends on the machine running the test, so just its form can be checked.
    EXPECT_TRUE(UpdateVersion::isValid(UpdateVersion::system()));
}
