#pragma once
// SystemMultiOutputIntent: what the user asked of "Playing together" — the
// devices to play on together — and, while too few of them are connected,
// the suspension that waits for them to come back. change() decides from
// the devices present and the system output what the session should do
// next; it reads no hardware, so every case can be checked on its own.

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>

struct SystemMultiOutputIntent {
    using UIDs = std::set<std::string>;

    struct Suspension {
        /// The system output when playing together was suspended.
        std::optional<std::string> fallback;
        /// The requested devices being waited for.
        UIDs returning;
        bool operator==(const Suspension&) const = default;
    };

    struct Change {
        enum class Kind { suspend, play, unchanged, stop };
        Kind kind = Kind::unchanged;
        /// suspend: the devices to wait for; play: the devices to play on.
        UIDs uids;

        static Change suspend(UIDs returning) { return {Kind::suspend, std::move(returning)}; }
        static Change play(UIDs live) { return {Kind::play, std::move(live)}; }
        static Change unchanged() { return {Kind::unchanged, {}}; }
        static Change stop() { return {Kind::stop, {}}; }
        bool operator==(const Change&) const = default;
    };

    /// The devices to play on together; empty when playing together is not
    /// requested.
    UIDs requested;
    std::optional<Suspension> suspension;

    /// `available`: the connected outputs; `playing`: the session's members
    /// (empty without one); `systemOutput`: the system output, when known;
    /// `ownsSystemOutput`: the system output is the session's own device.
    Change change(const UIDs& available, const UIDs& playing, const std::optional<std::string>& systemOutput,
                  bool ownsSystemOutput) const;

    bool operator==(const SystemMultiOutputIntent&) const = default;

    /// The UIDs in both sets; those of `a` not in `b`.
    static UIDs intersection(const UIDs& a, const UIDs& b);
    static UIDs difference(const UIDs& a, const UIDs& b);
};

/// For test failures: "play {a, b}", "unchanged".
std::ostream& operator<<(std::ostream& out, const SystemMultiOutputIntent::Change& change);
/// For test failures: "{a, b} waiting for {b} on s".
std::ostream& operator<<(std::ostream& out, const SystemMultiOutputIntent& intent);
