/*
 * Checks the decision that an intent for playing on several outputs makes from a snapshot of the
 * devices. Each case passes in the available devices, the ones playing, the system output and
 * whether the session owns it, and expects one change: unchanged, play, suspend or stop. The
 * intent itself is either empty, a set of requested devices, or that set with a suspension that
 * remembers a fallback and the devices still to return.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "application/systemoutput/SystemMultiOutputIntent.h"

namespace {

using Intent = SystemMultiOutputIntent;
using Change = Intent::Change;
using Suspension = Intent::Suspension;
using UIDs = Intent::UIDs;

}  // namespace

TEST(SystemMultiOutputIntent, DecidesWhatTheSessionDoesNext) {
    struct Case {
        const char* what;
        Intent intent;
        UIDs available;
        UIDs playing;
        std::optional<std::string> systemOutput;
        // True when the system output is the session's own device, "multi" in these cases. An
        // unknown output comes with false, so false alone does not mean that the output moved
        // elsewhere.
        bool owns;
        Change expected;
    };
    const UIDs abc{"a", "b", "c"};
    const Intent playing{abc, std::nullopt};
    // Builds the suspended state for the same three requested devices, so the cases differ only in
    // the fallback and the devices awaited.
    const auto suspended = [&](std::optional<std::string> fallback, UIDs returning) {
        return Intent{abc, Suspension{std::move(fallback), std::move(returning)}};
    };
    // While playing, a system output moved to a requested device suspends if a member is missing
    // from those both playing and available, and otherwise stops. With "a" and "c" available and
    // all three playing, "b" is the one missing. An unrelated output stops. If the session owns
    // the output, two or more available members play and fewer suspend; devices that were not
    // requested, like "x", do not count.
    const std::vector<Case> cases{
        // Nothing requested.
        {"idle stays idle", {}, abc, {}, "a", false, Change::unchanged()},
        {"a session without a request ends", {}, abc, {"a", "b"}, "multi", true, Change::stop()},

        // Playing, and the system output is no longer the session's device.
        {"a returning member took the system output", playing, abc, {"a", "b"}, "c", false,
         Change::suspend({"c"})},
        {"a member that never left took the system output", playing, abc, {"a", "b"}, "a", false,
         Change::suspend({"c"})},
        {"the system output moved to a playing member, nothing missing", playing, abc, abc, "a", false,
         Change::stop()},
        {"the system output moved to an unrelated device", playing, abc, abc, "x", false, Change::stop()},
        {"the system output moved to an unrelated device while a member is away", playing, abc, {"a", "b"}, "x",
         false, Change::stop()},
        {"a member playing but unplugged is not kept", playing, {"a", "c"}, abc, "a", false,
         Change::suspend({"b"})},

        // Playing, the session owns the system output (or it is unknown).
        {"fewer than two left", playing, {"a", "x"}, abc, "multi", true, Change::suspend({"b", "c"})},
        {"none left", playing, {}, abc, "multi", true, Change::suspend(abc)},
        {"fewer than two left, system output unknown", playing, {"a"}, abc, std::nullopt, false,
         Change::suspend({"b", "c"})},
        {"a member left, two remain", playing, {"a", "c", "x"}, abc, "multi", true, Change::play({"a", "c"})},
        {"a member came back", playing, abc, {"a", "c"}, "multi", true, Change::play(abc)},
        {"nothing changed", playing, abc, abc, "multi", true, Change::unchanged()},
        {"system output unknown, not owned", playing, abc, {"a", "b"}, std::nullopt, false, Change::unchanged()},

        // Suspended.
        {"system output unknown", suspended("s", {"c"}), abc, {}, std::nullopt, false, Change::unchanged()},
        {"on the fallback, two back", suspended("s", {"b", "c"}), {"a", "b", "s"}, {}, "s", false,
         Change::play({"a", "b"})},
        {"on the fallback, all back", suspended("s", {"c"}), {"a", "b", "c", "s"}, {}, "s", false, Change::play(abc)},
        {"on the fallback, one back", suspended("s", {"b", "c"}), {"a", "s"}, {}, "s", false, Change::unchanged()},
        {"on a returning device", suspended("s", {"c"}), abc, {}, "c", false, Change::play(abc)},
        {"on a requested device that is not the fallback", suspended("s", {"c"}), abc, {}, "a", false,
         Change::stop()},
        {"without a fallback, on a requested device", suspended(std::nullopt, {"c"}), abc, {}, "a", false,
         Change::play(abc)},
        {"without a fallback, on a returning device, one back", suspended(std::nullopt, {"b", "c"}), {"b"}, {}, "b",
         false, Change::unchanged()},
        {"without a fallback, on an unrelated device", suspended(std::nullopt, {"c"}), abc, {}, "x", false,
         Change::stop()},
        {"on an unrelated device", suspended("s", {"c"}), abc, {}, "x", false, Change::stop()},
    };
    // Suspended cases resume only with at least two requested devices available: on the fallback
    // "s", having "a" and "b" back plays those two, while "a" alone changes nothing. Being on an
    // awaited device also resumes. A requested device that is neither fallback nor awaited stops
    // the session, unless no fallback was recorded.
    for (const auto& c : cases) {
        EXPECT_EQ(c.intent.change(c.available, c.playing, c.systemOutput, c.owns), c.expected) << c.what;
    }
}
