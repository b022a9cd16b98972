#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <iterator>

#include "platform/foundation/PropertyList.h"
#include "tests/support/NestedInput.h"

namespace {

struct Case {
    const char* name;
    PropertyList value;
};

std::vector<Case> cases() {
    // Fifteen or more entries, and offsets past 255 bytes, take wider fields
    // in the binary form.
    PropertyList::Array longArray;
    PropertyList::Dictionary longDictionary;
    for (int i = 0; i < 40; ++i) {
        longArray.emplace_back("output device " + std::to_string(i));
        longDictionary.emplace("com.example.app" + std::to_string(i), PropertyList::Array{PropertyList(i)});
    }
    return {
        {"true", PropertyList(true)},
        {"false", PropertyList(false)},
        {"zero", PropertyList(0)},
        {"negative", PropertyList(std::int64_t{-50})},
        {"large", PropertyList(std::int64_t{1} << 40)},
        {"real", PropertyList(0.625)},
        {"text", PropertyList("Bluetooth Headphones")},
        {"unicode", PropertyList("Mac\u2019s output \xE2\x86\x92 \xC3\xA9")},
        {"empty text", PropertyList("")},
        {"data", PropertyList(PropertyList::Data{0, 1, 2, 0xFF})},
        {"date", PropertyList(PropertyList::Date{787190400.0})},
        {"array", PropertyList(PropertyList::Array{PropertyList("a"), PropertyList(1)})},
        {"nested", PropertyList(PropertyList::Dictionary{
                       {"com.example.player",
                        PropertyList(PropertyList::Array{PropertyList(PropertyList::Dictionary{
                            {"uid", PropertyList("usb-dac")}, {"name", PropertyList("DAC")}})})},
                       {"volume", PropertyList(0.5)}})},
        {"empty dictionary", PropertyList()},
        {"long array", PropertyList(longArray)},
        {"long dictionary", PropertyList(longDictionary)},
    };
}

}  // namespace

TEST(PropertyList, RoundTripsEveryKindInBothForms) {
    for (const auto& c : cases()) {
        const auto binary = PropertyList::decode(c.value.encodeBinary());
        ASSERT_TRUE(binary) << c.name;
        EXPECT_EQ(*binary, c.value) << c.name << " (binary)";
        const auto xml = PropertyList::decode(c.value.encodeXML());
        ASSERT_TRUE(xml) << c.name;
        EXPECT_EQ(*xml, c.value) << c.name << " (XML)";
    }
}

TEST(PropertyList, BinaryFormStartsWithItsMagic) {
    const auto bytes = PropertyList("x").encodeBinary();
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
}

TEST(PropertyList, RejectsBytesThatAreNotAPropertyList) {
    EXPECT_FALSE(PropertyList::decode(std::string()));
    EXPECT_FALSE(PropertyList::decode(std::string("not a plist at all")));
    EXPECT_FALSE(PropertyList::decode(std::string("bplist00\x01\x02garbage", 17)));
    EXPECT_FALSE(PropertyList::decode(std::string("<?xml version=\"1.0\"?><plist><dict><key>a")));
}

TEST(PropertyList, Accessors) {
    const PropertyList list(PropertyList::Array{PropertyList("a"), PropertyList("b")});
    EXPECT_EQ(list.strings(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(PropertyList(PropertyList::Array{PropertyList("a"), PropertyList(1)}).strings());
    EXPECT_EQ(PropertyList(3).number(), 3.0);
    EXPECT_EQ(PropertyList(0.25).number(), 0.25);
    EXPECT_FALSE(PropertyList("3").number());
    const PropertyList dict(PropertyList::Dictionary{{"k", PropertyList("v")}});
    ASSERT_NE(dict.find("k"), nullptr);
    EXPECT_EQ(*dict.find("k")->string(), "v");
    EXPECT_EQ(dict.find("missing"), nullptr);
    EXPECT_EQ(list.find("k"), nullptr);
}

TEST(PropertyList, BinaryListsThatWouldExpandPastTheBoundAreRefused) {
    using nested::Kind;
    constexpr auto kBound = PropertyList::kMaxExpansion;
    // Each array holding the next one twice: 2^levels - 1 objects. Twenty
    // levels are the fewest past the bound, and libplist could still build
    // them; twenty-three took it 14 s and 900 MB, thirty exhaust memory.
    static_assert((std::uint64_t{1} << 20) - 1 > kBound.objects);
    static_assert((std::uint64_t{1} << 19) - 1 <= kBound.objects);
    const std::string text(64 * 1024, 'x');
    struct Case {
        const char* name;
        PropertyList::Data bytes;
        std::optional<PropertyList> decoded;  // nothing: refused
    };
    const std::vector<Case> cases{
        {"arrays doubling 20 levels", nested::shared(20, Kind::arrays, 2), std::nullopt},
        {"arrays doubling 23 levels", nested::shared(23, Kind::arrays, 2), std::nullopt},
        {"arrays doubling 60 levels", nested::shared(60, Kind::arrays, 2), std::nullopt},
        {"dictionaries doubling 60 levels", nested::shared(60, Kind::dictionaries, 2),
         std::nullopt},
        // 2^11 copies of 64 KiB: 128 MiB of text from 4,095 objects.
        {"a 64 KiB text doubling 12 levels", nested::shared(12, Kind::arrays, 2, text),
         std::nullopt},
        {"one array holding one more object than the bound",
         nested::shared(2, Kind::arrays, kBound.objects), std::nullopt},
        {"one array holding as many objects as the bound",
         nested::shared(2, Kind::arrays, kBound.objects - 1),
         nested::sharedValue(2, Kind::arrays, kBound.objects - 1)},
        {"a dictionary shared three times, 4 levels", nested::shared(4, Kind::dictionaries, 3),
         nested::sharedValue(4, Kind::dictionaries, 3)},
        {"a text shared 1,000 times", nested::shared(2, Kind::arrays, 1000, "usb-dac"),
         nested::sharedValue(2, Kind::arrays, 1000, "usb-dac")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PropertyList::decode(c.bytes), c.decoded)
            << c.name << " (" << c.bytes.size() << " bytes)";
    }
}

TEST(PropertyList, BinaryExpansionCountsEveryReferenceToAnObject) {
    using nested::Kind;
    struct Case {
        const char* name;
        PropertyList::Data bytes;
        PropertyList::Expansion expansion;  // exactly what decoding builds
    };
    const auto encoded = [](PropertyList value) { return value.encodeBinary(); };
    const std::vector<Case> cases{
        // The writer shares equal texts: one "usb-dac" object, three copies.
        {"a device named in three rules",
         encoded(PropertyList::Array{PropertyList("usb-dac"), PropertyList("usb-dac"),
                                     PropertyList("usb-dac")}),
         {4, 21}},
        // Keys are objects too; a UTF-16 text counts two bytes a character.
        {"keys and a shared non-ASCII text",
         encoded(PropertyList::Dictionary{{"a", PropertyList("\xC3\xA9t\xC3\xA9")},
                                          {"b", PropertyList("\xC3\xA9t\xC3\xA9")}}),
         {5, 14}},
        {"data",
         encoded(PropertyList::Array{PropertyList(PropertyList::Data{1, 2, 3}),
                                     PropertyList::Data{1, 2, 3}}),
         {3, 6}},
        {"numbers count as objects only",
         encoded(PropertyList::Array{PropertyList(1), PropertyList(1), PropertyList(0.5),
                                     PropertyList(true)}),
         {5, 0}},
        // 1 + 2 * (1 + 2 * 1) arrays holding 2 * 2 * 2 copies of "abc".
        {"arrays doubling 3 levels around a text",
         nested::shared(4, Kind::arrays, 2, "abc"),
         {15, 24}},
        // Each dictionary: itself, keys "k0" and "k1", two copies of the next.
        {"dictionaries doubling 3 levels", nested::shared(3, Kind::dictionaries, 2), {13, 12}},
    };
    for (const auto& c : cases) {
        const auto [objects, bytes] = c.expansion;
        EXPECT_TRUE(PropertyList::decodeForTesting(c.bytes, {objects, bytes})) << c.name;
        EXPECT_FALSE(PropertyList::decodeForTesting(c.bytes, {objects - 1, bytes}))
            << c.name << ": one object less";
        if (bytes > 0) {
            EXPECT_FALSE(PropertyList::decodeForTesting(c.bytes, {objects, bytes - 1}))
                << c.name << ": one byte less";
        }
    }
}

namespace {

std::vector<std::uint8_t> fileBytes(const std::string& name) {
    std::ifstream file(std::string(VANTREL_FUZZ_REGRESSIONS) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

const std::vector<std::uint8_t> kBinaryHeader = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30};

// A binary list of fewer than 256 objects and bytes, the first object the top.
std::vector<std::uint8_t> binaryList(const std::vector<std::uint8_t>& objects,
                                     const std::vector<std::uint8_t>& offsets) {
    auto bytes = kBinaryHeader;
    bytes.insert(bytes.end(), objects.begin(), objects.end());
    const auto table = static_cast<std::uint8_t>(bytes.size());
    bytes.insert(bytes.end(), offsets.begin(), offsets.end());
    const std::vector<std::uint8_t> trailer = {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                                               static_cast<std::uint8_t>(offsets.size()),
                                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, table};
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    return bytes;
}

// A list holding one date, its seconds as the binary form stores them.
std::vector<std::uint8_t> binaryDate(double seconds) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &seconds, sizeof bits);
    std::vector<std::uint8_t> objects = {0x33};
    for (int shift = 56; shift >= 0; shift -= 8) objects.push_back(static_cast<std::uint8_t>(bits >> shift));
    return binaryList(objects, {0x08});
}

}  // namespace

// What the fuzzer found: a binary list may hold any bytes in a text, and
// libplist wrote such a text back cut short or broke the whole list (the
// value now keeps valid UTF-8, U+FFFD for what is not); a date before 2001
// moved a second at every save, and one far from 2001 a microsecond; a date
// before 1933, which the binary form cannot hold, was read as a fraction of
// a second before its lowest second and moved at the first save.
TEST(PropertyList, ListsFoundByFuzzingReadBackTheSameWhenSavedAgain) {
    struct Input {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const Input inputs[] = {
        {"found by fuzzing, a list cut short", fileBytes("property-list-1.bplist")},
        {"found by fuzzing, a list that broke", fileBytes("property-list-2.bplist")},
        {"found by fuzzing, a date before 2001 that moved", fileBytes("property-list-3.bplist")},
        {"a date .9 s before the lowest second", binaryDate(-2147483648.9)},
        {"a date in 1800", binaryDate(-6.3e9)},
    };
    for (const auto& input : inputs) {
        ASSERT_FALSE(input.bytes.empty()) << input.name;
        const auto value = PropertyList::decode(input.bytes);
        ASSERT_TRUE(value) << input.name;
        const auto again = PropertyList::decode(value->encodeBinary());
        ASSERT_TRUE(again) << input.name;
        EXPECT_EQ(*again, *value) << input.name << ": the first save changed it";
        const auto third = PropertyList::decode(again->encodeBinary());
        ASSERT_TRUE(third) << input.name;
        EXPECT_EQ(*third, *again) << input.name << ": it changes at every save";
    }

    // The UID with a stray byte keeps its other letters.
    const auto uids = PropertyList::decode(inputs[1].bytes);
    ASSERT_TRUE(uids && uids->array() && uids->array()->size() == 2);
    EXPECT_EQ(uids->array()->at(1), PropertyList(std::string("us\uFFFD-dac-0001")));
}

// libplist aborts the program on a dictionary key that holds a NUL
// character (the fuzzer found it in a settings value), so such a list is
// refused before libplist walks it; a text value may still hold one, and a
// key may be the same object as a value.
TEST(PropertyList, ABinaryListWithANulInAKeyIsRefusedNotFatal) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool readable;
    };
    const auto& list = binaryList;
    const Case cases[] = {
        {"an ASCII key \"a\\0b\"", list({0xd1, 0x01, 0x02, 0x53, 0x61, 0x00, 0x62, 0x10, 0x01}, {0x08, 0x0b, 0x0f}),
         false},
        {"a UTF-16 key \"\u00e9\\0\"", list({0xd1, 0x01, 0x02, 0x62, 0x00, 0xe9, 0x00, 0x00, 0x10, 0x01}, {0x08, 0x0b, 0x10}),
         false},
        {"found by fuzzing, a key of a settings value", fileBytes("property-list-4.bplist"), false},
        {"a value \"a\\0b\"", list({0xd1, 0x01, 0x02, 0x51, 0x61, 0x53, 0x61, 0x00, 0x62}, {0x08, 0x0b, 0x0d}), true},
        {"{\"a\": \"a\"} with one object for both", list({0xd1, 0x01, 0x01, 0x51, 0x61}, {0x08, 0x0b}), true},
    };
    for (const auto& input : cases) {
        ASSERT_GT(input.bytes.size(), kBinaryHeader.size()) << input.name;
        EXPECT_EQ(PropertyList::decode(input.bytes).has_value(), input.readable) << input.name;
    }
}

// libplist hands over the fraction of a date before 2001 without its sign;
// such a date saved and read again must not move (it moved a second each time).
TEST(PropertyList, DatesBeforeAndAfter2001KeepTheirFractionInTheBinaryForm) {
    for (const double seconds : {-10.25, -2000000000.5, -2147481500.516352, -1.0, 0.75, 787190400.25}) {
        const PropertyList date(PropertyList::Date{seconds});
        const auto again = PropertyList::decode(date.encodeBinary());
        ASSERT_TRUE(again && again->date()) << seconds;
        EXPECT_NEAR(again->date()->secondsSinceReference, seconds, 1e-6) << seconds;
        const auto third = PropertyList::decode(again->encodeBinary());
        ASSERT_TRUE(third) << seconds;
        EXPECT_EQ(*third, *again) << seconds << " moved at the second save";
    }
}
