#pragma once
// A small predicate language over text fields, in the format the program
// builds for log queries:
//
//   (process == %@ AND subsystem == %@ AND (composedMessage BEGINSWITH %@
//    OR composedMessage CONTAINS %@)) OR (...)
//
// Comparisons are ==, BEGINSWITH and CONTAINS between a field name and a %@
// placeholder (taken from the arguments in order) or a quoted text; AND binds
// tighter than OR; parentheses group, at most kMaxNestingDepth deep.
// parse() throws PredicateError for any other text, groups nested deeper or
// a wrong number of arguments.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class Predicate {
public:
    /// Gives the value of a field of the record being tested.
    using Fields = std::function<std::string(std::string_view field)>;

    static Predicate parse(const std::string& format, const std::vector<std::string>& arguments);
    bool evaluate(const Fields& fields) const;

    struct Node;

private:
    explicit Predicate(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
    std::shared_ptr<const Node> root_;
};

class PredicateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
