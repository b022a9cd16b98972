/*
 * Decides what a session playing on several outputs should do next, given the devices present,
 * those playing and the current system output. change() is a pure decision: it alters nothing and
 * returns unchanged, stop, suspend with the UIDs to wait for, or play with the UIDs to use. Its
 * path depends on whether the intent is already suspended. The set helpers supply its comparisons,
 * and the stream operators print intents and decisions.
 */
#include "application/systemoutput/SystemMultiOutputIntent.h"

#include <algorithm>
#include <iterator>

namespace {

using UIDs = SystemMultiOutputIntent::UIDs;

void print(std::ostream& out, const UIDs& uids) {
    out << "{";
    const char* separator = "";
    for (const auto& uid : uids) {
        out << separator << uid;
        separator = ", ";
    }
    out << "}";
}

}  // namespace

// An empty request ends whatever is playing. Otherwise only requested devices that are available
// count as live, and playing together needs at least two of them.
SystemMultiOutputIntent::Change SystemMultiOutputIntent::change(const UIDs& available, const UIDs& playing,
                                                                const std::optional<std::string>& systemOutput,
                                                                bool ownsSystemOutput) const {
    if (requested.empty()) return playing.empty() ? Change::unchanged() : Change::stop();
    const UIDs live = intersection(requested, available);

    if (!suspension) {
        if (systemOutput && !ownsSystemOutput) {
            // The system output moved away from the session. Onto one of the
            // requested devices (typically one that just came back and took
            // the output): wait for the others. Anywhere else: the user chose
            // another output, so playing together ends.
            const UIDs missing = difference(requested, intersection(playing, live));
            if (requested.contains(*systemOutput) && !missing.empty()) return Change::suspend(missing);
            return Change::stop();
        }
        if (live.size() < 2) return Change::suspend(difference(requested, live));
        if (ownsSystemOutput) return live != playing ? Change::play(live) : Change::unchanged();
        // Only an absent system output gets here, and that gives no ground for a decision.
        return Change::unchanged();
    }

    if (!systemOutput) return Change::unchanged();
    // While suspended, the output may sit on the fallback, or on any requested device if there is
    // none, or on a device being waited for. With fallback A and B returning, a move to requested
    // device C still ends the session.
    const bool acceptable = (suspension->fallback ? *systemOutput == *suspension->fallback
                                                  : requested.contains(*systemOutput)) ||
                            suspension->returning.contains(*systemOutput);
    if (!acceptable) return Change::stop();
    return live.size() >= 2 ? Change::play(live) : Change::unchanged();
}

std::ostream& operator<<(std::ostream& out, const SystemMultiOutputIntent::Change& change) {
    using Kind = SystemMultiOutputIntent::Change::Kind;
    switch (change.kind) {
        case Kind::suspend: out << "suspend"; break;
        case Kind::play: out << "play"; break;
        // These two kinds return early because they print no UIDs; a suspension prints as "suspend
        // {B}".
        case Kind::unchanged: return out << "unchanged";
        case Kind::stop: return out << "stop";
    }
    out << " ";
    print(out, change.uids);
    return out;
}

std::ostream& operator<<(std::ostream& out, const SystemMultiOutputIntent& intent) {
    print(out, intent.requested);
    if (intent.suspension) {
        out << " waiting for ";
        print(out, intent.suspension->returning);
        out << " on " << intent.suspension->fallback.value_or("(none)");
    }
    return out;
}

SystemMultiOutputIntent::UIDs SystemMultiOutputIntent::intersection(const UIDs& a, const UIDs& b) {
    UIDs result;
    // The algorithm needs both sets in ascending order and yields its result in that order, so
    // inserting at the end fits.
    std::ranges::set_intersection(a, b, std::inserter(result, result.end()));
    return result;
}

SystemMultiOutputIntent::UIDs SystemMultiOutputIntent::difference(const UIDs& a, const UIDs& b) {
    UIDs result;
    std::ranges::set_difference(a, b, std::inserter(result, result.end()));
    return result;
}
