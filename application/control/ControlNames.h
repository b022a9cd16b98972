#pragma once
// ControlNames: how the control interface finds the app or device a person
// names. A name is an app's bundle identifier or a device's UID, or its
// display name, in any letter case; an unambiguous beginning of one of them,
// or of a word of the name, is enough. Typed by hand in a terminal or a
// shortcut, "firefox", "Fire" and "org.mozilla.firefox" all mean the
// browser, and "headphones" the "Bluetooth Headphones".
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

/// An identifier or name equal to `query` (ignoring case) wins over a
/// beginning of one, which wins over a beginning of a later word of the
/// name (words end at spaces and at - _ . ( ) / , :). At the first of these
/// levels that fits any candidate exactly one must fit, else the match is
/// ambiguous. An empty query matches nothing.
Match match(const std::string& query, const std::vector<Candidate>& candidates);

/// Case folded as Unicode folds it, for comparing ("Straße" and "STRASSE"
/// fold alike).
std::string folded(const std::string& text);

/// "Name (id)" for each candidate, joined with ", ".
std::string listed(const std::vector<Candidate>& candidates);

}  // namespace ControlNames
