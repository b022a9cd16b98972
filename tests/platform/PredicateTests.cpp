/*
 * Checks that Predicate parses a format with its arguments and evaluates the result against a
 * record, and that malformed input is refused while parsing. The helper supplies field values from
 * a map through the callback that evaluate calls.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/foundation/Predicate.h"

namespace {

bool matches(const std::string& format, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& record) {
    // A field the record lacks reads as empty text, which is why the row comparing "missing" with
    // "" expects true.
    return Predicate::parse(format, arguments).evaluate([&](std::string_view field) {
        const auto it = record.find(std::string(field));
        return it == record.end() ? std::string() : it->second;
    });
}

}  // namespace

TEST(Predicate, EvaluatesComparisonsAndConnectives) {
    const std::map<std::string, std::string> entry{{"process", "ControlCenter"}, {"composedMessage", "set output done"}};
    struct Case {
        const char* format;
        std::vector<std::string> arguments;
        bool expected;
    };
    // AND binds tighter than OR. With the same three arguments, true OR (false AND false) is true,
    // while the parenthesised (true OR false) AND false is false. Arguments fill the placeholders
    // from left to right.
    const std::vector<Case> cases{
        {"process == %@", {"ControlCenter"}, true},
        {"process == %@", {"controlcenter"}, false},
        {"composedMessage BEGINSWITH %@", {"set output"}, true},
        {"composedMessage CONTAINS %@", {"output d"}, true},
        {"composedMessage CONTAINS \"nope\"", {}, false},
        {"process == %@ AND composedMessage CONTAINS %@", {"ControlCenter", "xyz"}, false},
        {"process == %@ OR composedMessage CONTAINS %@", {"Finder", "done"}, true},
        {"process == %@ OR process == %@ AND composedMessage CONTAINS %@", {"ControlCenter", "x", "nope"}, true},
        {"(process == %@ OR process == %@) AND composedMessage CONTAINS %@", {"ControlCenter", "x", "nope"}, false},
        {"missing == %@", {""}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(matches(c.format, c.arguments, entry), c.expected) << c.format;
}

TEST(Predicate, RejectsWhatItCannotRead) {
    // Too many arguments are refused just as too few are, so a format and its arguments cannot
    // drift apart unnoticed.
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases{
        {"process == %@", {}},
        {"process == %@", {"a", "b"}},
        {"process LIKE %@", {"a"}},
        {"(process == %@", {"a"}},
        {"process == %@ AND", {"a"}},
        {"== %@", {"a"}},
    };
    for (const auto& [format, arguments] : cases) {
        // Parsing alone must throw; no record is needed to find these errors.
        EXPECT_THROW(Predicate::parse(format, arguments), PredicateError) << format;
    }
}
