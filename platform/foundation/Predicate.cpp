/*
 * Parses a small filter language into a tree of nodes and evaluates that tree against fields
 * supplied by a callback. The parser is recursive descent over one shared position: disjunction()
 * calls conjunction(), which calls term(), which returns to disjunction() for a group. Arguments
 * fill the %@ placeholders during parsing, so evaluation needs only the tree. Malformed input
 * throws PredicateError with the position reached.
 */
#include "platform/foundation/Predicate.h"

#include <cctype>

#include "platform/foundation/NestingDepth.h"

// Groups use children, comparisons use field and value. Nodes own copies of their strings, so the
// tree does not depend on the format or the arguments after parsing.
struct Predicate::Node {
    enum class Kind { all, any, equals, beginsWith, contains } kind;
    std::vector<std::shared_ptr<const Node>> children;  // all / any
    std::string field;                                   // comparisons
    std::string value;
};

namespace {

using Node = Predicate::Node;

class Parser {
public:
    Parser(const std::string& text, const std::vector<std::string>& arguments)
        : text_(text), arguments_(arguments) {}

    std::shared_ptr<const Node> parse() {
        auto root = disjunction();
        skipSpace();
        // Catches leftovers the grammar could not take: a == "1" ) stops at the stray parenthesis,
        // position 9.
        if (at_ != text_.size()) fail("unexpected text");
        if (used_ != arguments_.size()) fail("more arguments than placeholders");
        return root;
    }

private:
    [[noreturn]] void fail(const std::string& why) const {
        throw PredicateError(why + " at position " + std::to_string(at_));
    }
    void skipSpace() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    // Matches a whole word, case-sensitively, and moves past it only on success. The check of the
    // following character keeps "ORDER" from being read as "OR".
    bool keyword(std::string_view word) {
        skipSpace();
        if (text_.compare(at_, word.size(), word) != 0) return false;
        const std::size_t end = at_ + word.size();
        if (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_')) {
            return false;
        }
        at_ = end;
        return true;
    }
    bool symbol(std::string_view s) {
        skipSpace();
        if (text_.compare(at_, s.size(), s) != 0) return false;
        at_ += s.size();
        return true;
    }

    // OR binds loosest because each operand is a whole conjunction: a == "1" OR b == "2" AND c ==
    // "3" becomes any(a, all(b, c)). A single operand is returned without a wrapper, so redundant
    // parentheses add no levels to the tree.
    std::shared_ptr<const Node> disjunction() {
        auto node = std::make_shared<Node>(Node{Node::Kind::any, {conjunction()}, {}, {}});
        while (keyword("OR")) node->children.push_back(conjunction());
        return node->children.size() == 1 ? node->children.front() : node;
    }
    std::shared_ptr<const Node> conjunction() {
        auto node = std::make_shared<Node>(Node{Node::Kind::all, {term()}, {}, {}});
        while (keyword("AND")) node->children.push_back(term());
        return node->children.size() == 1 ? node->children.front() : node;
    }
    std::shared_ptr<const Node> term() {
        if (symbol("(")) {
            // Parsing, evaluating and freeing recurse once per group.
            if (++groups_ > kMaxNestingDepth) {
                fail("groups nested deeper than " + std::to_string(kMaxNestingDepth) + " levels");
            }
            auto inner = disjunction();
            if (!symbol(")")) fail("missing )");
            // Counts open groups, not all groups: (a == "1") AND (b == "2") never gets above 1.
            --groups_;
            return inner;
        }
        skipSpace();
        const std::size_t start = at_;
        while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) ++at_;
        if (at_ == start) fail("expected a field name");
        std::string field = text_.substr(start, at_ - start);
        Node::Kind kind;
        if (symbol("==")) {
            kind = Node::Kind::equals;
        } else if (keyword("BEGINSWITH")) {
            kind = Node::Kind::beginsWith;
        } else if (keyword("CONTAINS")) {
            kind = Node::Kind::contains;
        } else {
            fail("expected ==, BEGINSWITH or CONTAINS");
        }
        return std::make_shared<Node>(Node{kind, {}, std::move(field), operand()});
    }
    std::string operand() {
        if (symbol("%@")) {
            if (used_ >= arguments_.size()) fail("fewer arguments than placeholders");
            // Placeholders take arguments from left to right. The argument is used as it stands
            // and never parsed, so it may contain quotes or keywords.
            return arguments_[used_++];
        }
        if (symbol("\"")) {
            // There are no escapes: the next quote ends the text, so a value containing a quote
            // has to come through %@. Spaces inside the quotes are kept.
            const auto end = text_.find('"', at_);
            if (end == std::string::npos) fail("unterminated text");
            std::string value = text_.substr(at_, end - at_);
            at_ = end + 1;
            return value;
        }
        fail("expected %@ or a quoted text");
    }

    // These refer to the caller's objects, so a Parser must not outlive the call that made it.
    const std::string& text_;
    const std::vector<std::string>& arguments_;
    std::size_t at_ = 0;
    std::size_t used_ = 0;
    std::size_t groups_ = 0;
};

// Groups stop at the first child that decides the result, so fields may not be asked for the rest.
// An empty value matches any field under beginsWith and contains.
bool evaluateNode(const Node& node, const Predicate::Fields& fields) {
    switch (node.kind) {
        case Node::Kind::all:
            for (const auto& child : node.children) {
                if (!evaluateNode(*child, fields)) return false;
            }
            return true;
        case Node::Kind::any:
            for (const auto& child : node.children) {
                if (evaluateNode(*child, fields)) return true;
            }
            return false;
        case Node::Kind::equals:
            return fields(node.field) == node.value;
        case Node::Kind::beginsWith:
            return fields(node.field).starts_with(node.value);
        case Node::Kind::contains:
            return fields(node.field).find(node.value) != std::string::npos;
    }
    return false;
}

}  // namespace

// The parser is a temporary that serves one format; its position and counters start at zero for
// each call.
Predicate Predicate::parse(const std::string& format, const std::vector<std::string>& arguments) {
    return Predicate(Parser(format, arguments).parse());
}

bool Predicate::evaluate(const Fields& fields) const { return evaluateNode(*root_, fields); }
