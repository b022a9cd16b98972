/*
 * Turns the words after "ctl" into a ControlCommand, or into one line saying why they cannot be
 * one. parse() first looks for a help request, then sorts the arguments into options and words,
 * and looks the first word up in shapes(), which gives the kind, the argument counts and the usage
 * line. Only then does it fill in the fields that kind uses. Nothing here knows which apps or
 * devices exist, so names pass through as typed and a volume is only checked to be a number.
 */
#include "application/control/ControlCommand.h"

#include <charconv>
#include <cmath>
#include <map>

namespace {

using Kind = ControlCommand::Kind;

// One row of the command table. The counts leave out the command word itself, so "volume APP
// PERCENT" has 2 for both.
struct Shape {
    Kind kind;
    /// Names and numbers it takes: at least `least`, at most `most` (-1: any).
    int least;
    int most;
    const char* usage;
};

// Built on the first call and shared after that. Kind::help and Kind::stopTogether have no row:
// the first comes from --help or -h, the second from "together" with --stop.
const std::map<std::string, Shape>& shapes() {
    static const std::map<std::string, Shape> table = {
        {"apps", {Kind::apps, 0, 0, "apps"}},
        {"devices", {Kind::devices, 0, 0, "devices"}},
        {"status", {Kind::status, 0, 0, "status"}},
        {"route", {Kind::route, 2, -1, "route APP DEVICE..."}},
        {"follow-system", {Kind::followSystem, 1, 1, "follow-system APP"}},
        {"volume", {Kind::volume, 2, 2, "volume APP PERCENT"}},
        {"device-volume", {Kind::deviceVolume, 2, 2, "device-volume DEVICE PERCENT"}},
        {"together", {Kind::together, 0, -1, "together DEVICE DEVICE... | together --stop"}},
        {"check-updates", {Kind::checkUpdates, 0, 0, "check-updates"}},
        {"open", {Kind::open, 0, 0, "open"}},
        {"quit", {Kind::quit, 0, 0, "quit"}},
        {"watch", {Kind::watch, 0, 0, "watch"}},
        {"autostart", {Kind::autostart, 0, 1, "autostart [on|off]"}},
    };
    return table;
}

// The empty command is what marks a failure; the text alone does not.
ControlCommandParse problem(std::string text) {
    return {std::nullopt, std::move(text)};
}

}  // namespace

// Drops one trailing "%" and then wants the whole rest to be a number: "40%" gives 40, while
// "40%%" and a lone "%" give nothing. The range is not checked, so "150" and "-5" are accepted
// here.
std::optional<double> ControlCommand::percentFrom(const std::string& text) {
    std::string_view digits = text;
    if (digits.ends_with('%')) digits.remove_suffix(1);
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                              std::chars_format::fixed);
    // from_chars stops at the first character it cannot use and still reports success, so "12abc"
    // is caught only by comparing `end`. The fixed format likewise leaves the exponent of "1e5"
    // unread. It does read "inf" and "nan", which isfinite() turns away.
    if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Options may stand before, between or after the words, since they are taken out before the words
// are counted.
ControlCommandParse ControlCommand::parse(const std::vector<std::string>& arguments) {
    ControlCommand command;
    bool stop = false;
    bool optionsEnded = false;
    std::vector<std::string> words;
    // A pass of its own, so that help wins over any mistake elsewhere: "--bogus --help" prints the
    // help. It ends at "--", after which "--help" is a name.
    for (const auto& argument : arguments) {
        if (argument == "--") break;
        if (argument == "--help" || argument == "-h") return {ControlCommand{}, {}};
    }
    for (const auto& argument : arguments) {
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && argument == "--json") {
            command.json = true;
        } else if (!optionsEnded && argument == "--stop") {
            stop = true;
        } else if (!optionsEnded && argument.size() > 1 && argument.front() == '-' &&
                   !percentFrom(argument)) {
            // A negative number is not taken for an option: "-5" goes on as a word, so that the
            // range check can answer it. A lone "-" is a word too.
            return problem("unknown option \"" + argument + "\"");
        } else {
            words.push_back(argument);
        }
    }
    if (words.empty()) return problem("no command given");
    const auto shape = shapes().find(words.front());
    if (shape == shapes().end()) return problem("unknown command \"" + words.front() + "\"");
    command.kind = shape->second.kind;
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    const auto count = static_cast<int>(rest.size());
    const std::string usage = std::string("usage: vantrel ctl ") + shape->second.usage;
    if (stop && command.kind != Kind::together)
        return problem("--stop goes with together only; " + usage);
    // Handled before the general count check, because how many devices are right depends on
    // --stop. That is why its row allows 0 arguments.
    if (command.kind == Kind::together) {
        if (stop) {
            if (!rest.empty()) return problem("together --stop takes no devices; " + usage);
            command.kind = Kind::stopTogether;
            return {command, {}};
        }
        // One device (or one named twice) is the running program's to
        // refuse, as the panel's button refuses it.
        if (count < 1) return problem("together needs devices, or --stop; " + usage);
        command.devices = rest;
        return {command, {}};
    }
    // "route Firefox" leaves one argument where `least` is 2, so it is reported as missing
    // arguments. A `most` of -1 skips the upper check.
    if (count < shape->second.least || (shape->second.most >= 0 && count > shape->second.most)) {
        return problem(
            (count < shape->second.least ? "missing arguments; " : "too many arguments; ") + usage);
    }
    // The count check above is what makes rest[0] and rest[1] exist in these cases; lowering a
    // row's `least` needs a look here as well.
    switch (command.kind) {
        case Kind::route:
            command.target = rest[0];
            command.devices.assign(rest.begin() + 1, rest.end());
            break;
        case Kind::followSystem:
            command.target = rest[0];
            break;
        case Kind::volume:
        case Kind::deviceVolume: {
            command.target = rest[0];
            const auto percent = percentFrom(rest[1]);
            if (!percent) return problem("\"" + rest[1] + "\" is not a percentage; " + usage);
            command.percent = *percent;
            break;
        }
        case Kind::autostart:
            // With no argument `enabled` stays empty, which makes the command a question instead
            // of a change.
            if (count == 1) {
                if (rest[0] != "on" && rest[0] != "off")
                    return problem("\"" + rest[0] + "\" is neither on nor off; " + usage);
                command.enabled = rest[0] == "on";
            }
            break;
        default:
            break;
    }
    return {command, {}};
}

// The command list is written out by hand, apart from shapes(), so a new command has to be added
// in both places.
std::string ControlCommand::help() {
    return "Usage: vantrel ctl [--json] COMMAND [ARGUMENT]...\n"
           "Drives the Vantrel that runs in this session, over D-Bus (app.qoval.Vantrel).\n"
           "\n"
           "Commands:\n"
           "  apps                        the apps the panel lists, with their outputs and "
           "volumes\n"
           "  devices                     the output devices, with their volumes\n"
           "  status                      the system output, playing together and the permission\n"
           "  route APP DEVICE...         send APP's sound to these devices (and no others)\n"
           "  follow-system APP           let APP follow the system output again\n"
           "  volume APP PERCENT          set APP's own volume, 0 to 100\n"
           "  device-volume DEVICE PERCENT\n"
           "                              set a device's volume, 0 to 100\n"
           "  together DEVICE DEVICE...   play the system output on these devices together\n"
           "  together --stop             stop playing together\n"
           "  check-updates               check for a new version of Vantrel\n"
           "  open                        open the panel\n"
           "  quit                        quit Vantrel\n"
           "  watch                       print each change as it happens, until Ctrl-C\n"
           "  autostart [on|off]          turn Start at Login on or off; alone: whether it is on\n"
           "\n"
           "An app is named by its identifier or its name, a device by its UID or its name,\n"
           "in any letter case. The beginning of one is enough when only one fits, and so\n"
           "is the beginning of a word of the name (\"headphones\" for \"Bluetooth\n"
           "Headphones\") when nothing begins with it. Whole names come first, then\n"
           "beginnings, then words; a name that fits several at the first of these that\n"
           "fits lists them.\n"
           "\n"
           "Options:\n"
           "  --json        print the same data as JSON (watch: one object a line)\n"
           "  -h, --help    print this text and exit\n"
           "  --            what follows are names, even when they begin with \"-\"\n"
           "\n"
           "Exit status: 0 done; 1 refused (one line says why); 2 usage (a mistake in the\n"
           "command, or a name that fits more than one app or device); 3 no Vantrel is\n"
           "running (or no session bus answers).\n";
}
