/*
 * Checks the command-line side of the control interface without a running program: how words
 * become a ControlCommand, what a mistaken line is told, what the help names, and how an error
 * answer from the bus becomes an exit status with a message. Parsing settles the form of a line,
 * while volume ranges and the number of devices are left to the running program. The cases sit in
 * tables, and SCOPED_TRACE names the one that failed.
 */
#include <gtest/gtest.h>

#include "application/control/ControlClient.h"
#include "application/control/ControlCommand.h"

namespace {

using Kind = ControlCommand::Kind;
using Arguments = std::vector<std::string>;

// Builds the command a case expects, to be compared as a whole with ==. Arguments left out stay
// empty, 0 or false, so a stray value set by the parser shows up as a difference.
ControlCommand command(Kind kind, std::string target = {}, std::vector<std::string> devices = {},
                       double percent = 0, bool json = false) {
    ControlCommand c;
    c.kind = kind;
    c.target = std::move(target);
    c.devices = std::move(devices);
    c.percent = percent;
    c.json = json;
    return c;
}

// enabled has three states: without a value the line was a bare "autostart", and true and false
// stand for "on" and "off". A plain bool could not tell the bare command from "off".
ControlCommand autostart(std::optional<bool> enabled, bool json = false) {
    auto c = command(Kind::autostart, {}, {}, 0, json);
    c.enabled = enabled;
    return c;
}

// Gives the trace text of a case, such as "route browser" for its two words. An empty argument
// list gives an empty text.
std::string joined(const Arguments& arguments) {
    std::string text;
    for (const auto& a : arguments) text += (text.empty() ? "" : " ") + a;
    return text;
}

TEST(ControlCommand, ReadsEveryCommandWithItsArguments) {
    struct Case {
        Arguments arguments;
        ControlCommand expected;
    };
    // Options may stand before or after the command word, and a help option wins even where
    // arguments are missing, as in "route -h". "-5" is read as a number and not as an option.
    // After "--" nothing is an option any more: "route -- -odd-app --json" routes the app
    // "-odd-app" to a device called "--json", and json stays false.
    const Case cases[] = {
        {{"apps"}, command(Kind::apps)},
        {{"--json", "apps"}, command(Kind::apps, {}, {}, 0, true)},
        {{"devices", "--json"}, command(Kind::devices, {}, {}, 0, true)},
        {{"status"}, command(Kind::status)},
        {{"route", "browser", "headphones"}, command(Kind::route, "browser", {"headphones"})},
        {{"route", "browser", "dac", "Built-in Speakers"},
         command(Kind::route, "browser", {"dac", "Built-in Speakers"})},
        {{"follow-system", "music"}, command(Kind::followSystem, "music")},
        {{"volume", "music", "40"}, command(Kind::volume, "music", {}, 40)},
        {{"volume", "music", "12.5%"}, command(Kind::volume, "music", {}, 12.5)},
        // A number below 0 is the running program's to refuse, not a usage
        // mistake: it reaches it.
        {{"volume", "music", "-5"}, command(Kind::volume, "music", {}, -5)},
        {{"volume", "music", "150"}, command(Kind::volume, "music", {}, 150)},
        {{"device-volume", "dac", "30"}, command(Kind::deviceVolume, "dac", {}, 30)},
        {{"together", "dac", "speakers"}, command(Kind::together, {}, {"dac", "speakers"})},
        {{"together", "--stop"}, command(Kind::stopTogether)},
        // Fewer than two devices the running program refuses, as the
        // panel's button does: not a usage mistake.
        {{"together", "dac"}, command(Kind::together, {}, {"dac"})},
        {{"autostart"}, command(Kind::autostart)},
        {{"autostart", "on"}, autostart(true)},
        {{"--json", "autostart", "off"}, autostart(false, true)},
        {{"check-updates"}, command(Kind::checkUpdates)},
        {{"open"}, command(Kind::open)},
        {{"quit"}, command(Kind::quit)},
        {{"watch", "--json"}, command(Kind::watch, {}, {}, 0, true)},
        {{"--help"}, command(Kind::help)},
        {{"route", "-h"}, command(Kind::help)},
        {{"route", "--", "-odd-app", "--json"}, command(Kind::route, "-odd-app", {"--json"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        const auto parsed = ControlCommand::parse(c.arguments);
        // An assertion and not an expectation, because the next line dereferences the command. On
        // failure it prints the parser's own problem text.
        ASSERT_TRUE(parsed.command) << parsed.problem;
        EXPECT_EQ(*parsed.command, c.expected);
    }
}

TEST(ControlCommand, SaysWhatIsWrongWithAMistakenCommandLine) {
    struct Case {
        Arguments arguments;
        std::string problem;
    };
    // A percentage is a plain decimal with at most one "%" after it. "nan" and "1e2" are refused
    // here, though the C library's number parsing would take both. Usage is added once the command
    // is known and its arguments are wrong, but not for an unknown command or an unknown option.
    // "--stop" is a known option, so with "apps" it gets a message of its own.
    const Case cases[] = {
        {{}, "no command given"},
        {{"--json"}, "no command given"},
        {{"play"}, "unknown command \"play\""},
        {{"apps", "--verbose"}, "unknown option \"--verbose\""},
        {{"apps", "extra"}, "too many arguments; usage: vantrel ctl apps"},
        {{"route", "browser"}, "missing arguments; usage: vantrel ctl route APP DEVICE..."},
        {{"follow-system"}, "missing arguments; usage: vantrel ctl follow-system APP"},
        {{"volume", "music"}, "missing arguments; usage: vantrel ctl volume APP PERCENT"},
        {{"volume", "music", "loud"},
         "\"loud\" is not a percentage; usage: vantrel ctl volume APP PERCENT"},
        {{"volume", "music", "40%%"},
         "\"40%%\" is not a percentage; usage: vantrel ctl volume APP PERCENT"},
        {{"volume", "music", "nan"},
         "\"nan\" is not a percentage; usage: vantrel ctl volume APP PERCENT"},
        {{"volume", "music", "1e2"},
         "\"1e2\" is not a percentage; usage: vantrel ctl volume APP PERCENT"},
        {{"device-volume", "dac", ""},
         "\"\" is not a percentage; usage: vantrel ctl device-volume DEVICE PERCENT"},
        {{"together"},
         "together needs devices, or --stop; usage: vantrel ctl together DEVICE "
         "DEVICE... | together "
         "--stop"},
        {{"autostart", "yes"},
         "\"yes\" is neither on nor off; usage: vantrel ctl autostart [on|off]"},
        {{"autostart", "on", "off"}, "too many arguments; usage: vantrel ctl autostart [on|off]"},
        {{"together", "--stop", "dac"},
         "together --stop takes no devices; usage: vantrel ctl together DEVICE DEVICE... | "
         "together --stop"},
        {{"apps", "--stop"}, "--stop goes with together only; usage: vantrel ctl apps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        const auto parsed = ControlCommand::parse(c.arguments);
        // A mistaken line yields no command at all, so a caller cannot run a half-read one by
        // accident.
        EXPECT_FALSE(parsed.command);
        EXPECT_EQ(parsed.problem, c.problem);
    }
}

TEST(ControlCommand, HelpNamesEveryCommandAndTheExitStatuses) {
    const auto help = ControlCommand::help();
    // The words are looked up as substrings, so the layout of the help may change freely. A new
    // command is checked here once its word is added to the list.
    for (const char* word :
         {"apps", "devices", "status", "route APP DEVICE...", "follow-system APP",
          "volume APP PERCENT", "device-volume DEVICE PERCENT", "together DEVICE DEVICE...",
          "together --stop", "check-updates", "open", "quit", "watch", "autostart [on|off]",
          "--json", "a word of the name",
          "0 done; 1 refused", "2 usage", "3 no Vantrel"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
}

}  // namespace

namespace {

// What an error answer means for the exit status: a program that went away
// with the call is "not running" (3), whatever way the bus says it.
TEST(ControlClient, AProgramThatStopsBeforeItAnswersIsNotRunning) {
    struct Case {
        const char* error;
        // Separates the two meanings of NoReply. If the program is gone, it stopped before
        // answering; if it is still there, it was too slow, which counts as refused.
        bool stillRunning;
        ControlClient::Failure failure;
    };
    const std::string stopped = "Vantrel stopped before it answered";
    // For a program that went away, the bus's own text is replaced by one fixed sentence. Errors
    // the program itself raises keep their message, and "Ambiguous" counts as a usage mistake
    // because the user has to type a more exact name.
    const Case cases[] = {
        {"org.freedesktop.DBus.Error.NoReply", false, {ControlClient::kNotRunning, stopped}},
        {"org.freedesktop.DBus.Error.ServiceUnknown", false, {ControlClient::kNotRunning, stopped}},
        {"org.freedesktop.DBus.Error.Disconnected", false, {ControlClient::kNotRunning, stopped}},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", false,
         {ControlClient::kNotRunning, stopped}},
        // Still there, it did not answer in time: refused, not gone.
        {"org.freedesktop.DBus.Error.NoReply", true,
         {ControlClient::kRefused, "Vantrel did not answer within 25 s"}},
        {"app.qoval.Vantrel1.Error.Ambiguous", true, {ControlClient::kUsage, "the message"}},
        {"app.qoval.Vantrel1.Error.UnknownApp", true, {ControlClient::kRefused, "the message"}},
        {"app.qoval.Vantrel1.Error.NotSaved", true, {ControlClient::kRefused, "the message"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The same message goes in with each case, so the expected failure shows whether it was
        // passed through or replaced.
        EXPECT_EQ(ControlClient::failureOf(c.error, "the message", c.stillRunning), c.failure);
    }
}

}  // namespace
