#include <gtest/gtest.h>

#include "platform/foundation/PropertyList.h"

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
