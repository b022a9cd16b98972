#include "application/control/ControlNames.h"

#include <unicode/unistr.h>

#include <string_view>

namespace ControlNames {

std::string folded(const std::string& text) {
    std::string result;
    icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(result);
    return result;
}

namespace {

bool separates(char c) {
    return c == ' ' || c == '\t' || c == '-' || c == '_' || c == '.' || c == '(' || c == ')' ||
           c == '/' || c == ',' || c == ':';
}

// Whether a word of `name` after its first begins `wanted`, the rest of the
// name with it ("audio d" in "usb audio dac").
bool wordBegins(const std::string& name, const std::string& wanted) {
    for (std::size_t at = 1; at < name.size(); ++at) {
        if (separates(name[at - 1]) && !separates(name[at]) &&
            std::string_view(name).substr(at).starts_with(wanted)) {
            return true;
        }
    }
    return false;
}

}  // namespace

Match match(const std::string& query, const std::vector<Candidate>& candidates) {
    const std::string wanted = folded(query);
    if (wanted.empty()) return {};
    // Three levels, the first that fits any candidate decides: equal, a
    // beginning of the identifier or name, a beginning of a later word of
    // the name.
    std::vector<Candidate> levels[3];
    for (const auto& candidate : candidates) {
        const std::string id = folded(candidate.id);
        const std::string name = folded(candidate.name);
        if (id == wanted || name == wanted) {
            levels[0].push_back(candidate);
        } else if (id.starts_with(wanted) || name.starts_with(wanted)) {
            levels[1].push_back(candidate);
        } else if (wordBegins(name, wanted)) {
            levels[2].push_back(candidate);
        }
    }
    for (const auto& chosen : levels) {
        if (!chosen.empty())
            return {chosen.size() == 1 ? Match::Kind::found : Match::Kind::ambiguous, chosen};
    }
    return {};
}

std::string listed(const std::vector<Candidate>& candidates) {
    std::string text;
    for (const auto& candidate : candidates) {
        if (!text.empty()) text += ", ";
        text += candidate.name == candidate.id ? candidate.id
                                               : candidate.name + " (" + candidate.id + ")";
    }
    return text;
}

}  // namespace ControlNames
