#include "application/control/ControlNames.h"

#include <unicode/unistr.h>

namespace ControlNames {

std::string folded(const std::string& text) {
    std::string result;
    icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(result);
    return result;
}

Match match(const std::string& query, const std::vector<Candidate>& candidates) {
    const std::string wanted = folded(query);
    if (wanted.empty()) return {};
    std::vector<Candidate> equal;
    std::vector<Candidate> beginning;
    for (const auto& candidate : candidates) {
        const std::string id = folded(candidate.id);
        const std::string name = folded(candidate.name);
        if (id == wanted || name == wanted) {
            equal.push_back(candidate);
        } else if (id.starts_with(wanted) || name.starts_with(wanted)) {
            beginning.push_back(candidate);
        }
    }
    const auto& chosen = equal.empty() ? beginning : equal;
    if (chosen.empty()) return {};
    return {chosen.size() == 1 ? Match::Kind::found : Match::Kind::ambiguous, chosen};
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
