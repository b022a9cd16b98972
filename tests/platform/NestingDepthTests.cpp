// Every decoder of outside input takes input nested as deep as the limit and
// refuses anything deeper with its ordinary error, without running out of
// stack however deep the input goes.
#include <gtest/gtest.h>

#include <functional>

#include "platform/foundation/NestingDepth.h"
#include "platform/foundation/Predicate.h"
#include "platform/foundation/PropertyList.h"
#include "platform/sim/World.h"
#include "tests/support/NestedInput.h"

namespace {

struct Decoder {
    const char* name;
    /// Decodes input nested `depth` levels: true when it was read (and
    /// checks what was read), false when it was refused.
    std::function<bool(std::size_t depth)> reads;
};

bool readsPropertyList(const std::optional<PropertyList>& decoded, std::size_t depth, nested::Kind kind,
                       const char* name) {
    if (decoded && depth <= kMaxNestingDepth) {
        EXPECT_EQ(*decoded, nested::value(depth, kind)) << name;
    }
    return decoded.has_value();
}

// A world whose one application carries a value nested so that the whole
// description is `depth` levels deep (the world, the list of applications and
// the application make three). No key of a world holds such a value: once the
// parser has built it, the world is refused for the unknown key.
std::string world(std::size_t depth) {
    return R"({"applications": [{"pid": 1, "extra": )" + std::string(depth - 3, '[') +
           std::string(depth - 3, ']') + "}]}";
}

std::string predicate(std::size_t depth) {
    return std::string(depth, '(') + "process == %@" + std::string(depth, ')');
}

}  // namespace

TEST(NestingDepth, EveryDecoderReadsUpToTheLimitAndRefusesDeeperInput) {
    using nested::Kind;
    const std::vector<Decoder> decoders{
        {"XML arrays",
         [](std::size_t depth) {
             return readsPropertyList(PropertyList::decode(nested::xml(depth, Kind::arrays)), depth, Kind::arrays,
                                      "XML arrays");
         }},
        {"XML dictionaries",
         [](std::size_t depth) {
             return readsPropertyList(PropertyList::decode(nested::xml(depth, Kind::dictionaries)), depth,
                                      Kind::dictionaries, "XML dictionaries");
         }},
        {"binary arrays",
         [](std::size_t depth) {
             return readsPropertyList(PropertyList::decode(nested::binary(depth, Kind::arrays)), depth,
                                      Kind::arrays, "binary arrays");
         }},
        {"binary dictionaries",
         [](std::size_t depth) {
             return readsPropertyList(PropertyList::decode(nested::binary(depth, Kind::dictionaries)), depth,
                                      Kind::dictionaries, "binary dictionaries");
         }},
        {"world",
         [](std::size_t depth) {
             try {
                 sim::World::parse(world(depth));
                 ADD_FAILURE() << "the world with an unknown key was accepted";
                 return true;
             } catch (const sim::WorldError& e) {
                 if (std::string(e.what()) == R"(unknown key "extra" in applications[0])") return true;
                 EXPECT_EQ(std::string(e.what()), "lists and objects nested deeper than " +
                                                       std::to_string(kMaxNestingDepth) + " levels");
                 return false;
             }
         }},
        {"predicate",
         [](std::size_t depth) {
             try {
                 const auto parsed = Predicate::parse(predicate(depth), {"ControlCenter"});
                 EXPECT_TRUE(parsed.evaluate([](std::string_view) { return std::string("ControlCenter"); }));
                 return true;
             } catch (const PredicateError& e) {
                 EXPECT_EQ(std::string(e.what()), "groups nested deeper than " + std::to_string(kMaxNestingDepth) +
                                                       " levels at position " +
                                                       std::to_string(kMaxNestingDepth + 1));
                 return false;
             }
         }},
    };
    // 50,000 levels overflowed the stack in our own decoders; 1,000,000 does
    // in libplist's binary reader and when libplist frees an XML tree.
    const std::vector<std::pair<std::size_t, bool>> depths{
        {kMaxNestingDepth, true}, {kMaxNestingDepth + 1, false}, {50'000, false}, {1'000'000, false}};
    for (const auto& decoder : decoders) {
        for (const auto& [depth, read] : depths) {
            EXPECT_EQ(decoder.reads(depth), read) << decoder.name << " nested " << depth << " levels";
        }
    }
}

TEST(NestingDepth, BinaryTablesThatCannotBeFollowedAreRefused) {
    // Two nested arrays: the magic (0-7), object 0 (marker 8, reference
    // 9-12), object 1 (13), the offset table (14-21) and the trailer (22-53)
    // with the object count in 30-37 and the top object in 38-45.
    const auto valid = nested::binary(2, nested::Kind::arrays);
    ASSERT_EQ(valid.size(), 54u);
    ASSERT_TRUE(PropertyList::decode(valid));
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::uint8_t>> changes;  // position, new byte
    };
    const std::vector<Case> cases{
        {"a reference past the table", {{12, 2}}},
        {"an offset past the end", {{20, 0xFF}}},
        {"more objects than offsets", {{37, 13}, {12, 12}}},
        {"more objects than the file could hold", {{30, 1}}},
        {"the top object past the table", {{45, 12}}},
    };
    for (const auto& c : cases) {
        auto bytes = valid;
        for (const auto& [at, byte] : c.changes) bytes[at] = byte;
        EXPECT_FALSE(PropertyList::decode(bytes)) << c.name;
    }
}
