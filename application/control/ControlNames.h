#pragma once
// ControlNames: how the control interface finds the app or device a person
// names. A name is an app's bundle identifier or a device's UID, or its
// display name, in any letter case; an unambiguous beginning of one of them
// is enough. Typed by hand in a terminal or a shortcut, "firefox", "Fire"
// and "org.mozilla.firefox" all mean the browser.
//
// Plain functions, no state; any thread.

#include <string>
#include <vector>

namespace ControlNames {

struct Candidate {
    std::string id;  // bundle identifier or device UID
    std::string name;
};

struct Match {
    enum class Kind { found, unknown, ambiguous };
    Kind kind = Kind::unknown;
    /// found: the one candidate; ambiguous: every candidate the name could
    /// mean, in the order given.
    std::vector<Candidate> candidates;
};

/// An identifier or name equal to `query` (ignoring case) wins over
/// beginnings; among the equal ones, or else among those `query` begins,
/// exactly one must be left. An empty query matches nothing.
Match match(const std::string& query, const std::vector<Candidate>& candidates);

/// Case folded as Unicode folds it, for comparing ("Straße" and "STRASSE"
/// fold alike).
std::string folded(const std::string& text);

/// "Name (id)" for each candidate, joined with ", ".
std::string listed(const std::vector<Candidate>& candidates);

}  // namespace ControlNames
