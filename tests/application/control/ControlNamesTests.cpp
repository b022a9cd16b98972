#include <gtest/gtest.h>

#include "application/control/ControlNames.h"

namespace {

using Kind = ControlNames::Match::Kind;

const std::vector<ControlNames::Candidate> kDevices = {
    {"BuiltInSpeakerDevice", "Built-in Speakers"},
    {"usb-dac-0001", "USB Audio DAC"},
    {"bt-headphones-0002", "Bluetooth Headphones"},
    {"bt-headphones-0003", "Bluetooth Headphones"},
    {"studio", "Studio"},
    {"studio-monitors", "Studio Monitors"},
    {"strasse", "Straße"},
};

std::vector<std::string> ids(const ControlNames::Match& match) {
    std::vector<std::string> result;
    for (const auto& c : match.candidates) result.push_back(c.id);
    return result;
}

TEST(ControlNames, FindsByIdentifierOrNameInAnyCaseAndByAnUnambiguousBeginningOfOneOrOfAWord) {
    struct Case {
        const char* query;
        Kind kind;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"usb-dac-0001", Kind::found, {"usb-dac-0001"}},
        {"USB-DAC-0001", Kind::found, {"usb-dac-0001"}},
        {"usb audio dac", Kind::found, {"usb-dac-0001"}},
        {"usb", Kind::found, {"usb-dac-0001"}},
        {"buil", Kind::found, {"BuiltInSpeakerDevice"}},
        {"built-in s", Kind::found, {"BuiltInSpeakerDevice"}},
        // Equal wins over a beginning: "Studio" is a whole name, and the
        // beginning of "Studio Monitors".
        {"studio", Kind::found, {"studio"}},
        {"studio m", Kind::found, {"studio-monitors"}},
        {"stu", Kind::ambiguous, {"studio", "studio-monitors"}},
        {"b",
         Kind::ambiguous,
         {"BuiltInSpeakerDevice", "bt-headphones-0002", "bt-headphones-0003"}},
        // Two devices of one name: the name alone cannot tell them apart.
        {"Bluetooth Headphones", Kind::ambiguous, {"bt-headphones-0002", "bt-headphones-0003"}},
        {"bt-headphones-0003", Kind::found, {"bt-headphones-0003"}},
        {"STRASSE", Kind::found, {"strasse"}},
        {"straße", Kind::found, {"strasse"}},
        // A later word of the name, when nothing begins with it.
        {"speakers", Kind::found, {"BuiltInSpeakerDevice"}},
        {"SPEAK", Kind::found, {"BuiltInSpeakerDevice"}},
        {"dac", Kind::found, {"usb-dac-0001"}},
        {"audio d", Kind::found, {"usb-dac-0001"}},
        {"in", Kind::found, {"BuiltInSpeakerDevice"}},  // "Built-in"
        {"headphones", Kind::ambiguous, {"bt-headphones-0002", "bt-headphones-0003"}},
        {"monitors", Kind::found, {"studio-monitors"}},
        // A beginning wins over a later word: "s" begins three, and a word
        // of "Built-in Speakers", which is left out.
        {"s", Kind::ambiguous, {"studio", "studio-monitors", "strasse"}},
        {"peakers", Kind::unknown, {}},  // within a word, not its beginning
        {"udio", Kind::unknown, {}},
        {"", Kind::unknown, {}},
        {"usb-dac-00012", Kind::unknown, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto match = ControlNames::match(c.query, kDevices);
        EXPECT_EQ(match.kind, c.kind);
        EXPECT_EQ(ids(match), c.ids);
    }
}

TEST(ControlNames, ListsCandidatesByNameAndIdentifier) {
    EXPECT_EQ(ControlNames::listed({{"studio", "Studio"}, {"com.example.x", "com.example.x"}}),
              "Studio (studio), com.example.x");
}

}  // namespace
