/*
 * The command-line side of the control interface: main() parses the arguments, makes one bus call
 * through Connection, and prints what the running program then reports. Replies are unwrapped by
 * plain(), turned into JSON by toJson(), and written as JSON or as lines for a person. Results go
 * to stdout and problems to stderr, and the exit status tells how it ended. A change that took
 * effect but could not be saved is kept in Connection::notSaved_ until show() has printed the new
 * state. Watching and waiting for a quit run Qt's event loop; the other commands just block on
 * their call.
 */
#include "application/control/ControlClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "application/control/ControlBus.h"
#include "application/control/ControlCommand.h"
#include "application/control/ControlNames.h"
#include "application/updates/UpdateText.h"

using json = nlohmann::json;

namespace ControlClient {
namespace {

// The longest awaitQuit() waits for the name to be released before it reports that the program is
// still running.
constexpr int kQuitWaitMilliseconds = 15000;

// Names come from outside (world files, the audio system's node names):
// what reaches the terminal shows their control characters, never obeys
// them.
std::string shown(const std::string& text) {
    return UpdateText::printable(text, UpdateText::kLineCharacters);
}

void say(const std::string& line) {
    // The line is passed as an argument, not as the format, so a "%" in a device name prints as
    // itself.
    std::fprintf(stderr, "vantrel ctl: %s\n", shown(line).c_str());
}

// JSON escapes U+0000 to U+001F itself; a text that is not UTF-8 is
// written with U+FFFD in its place rather than ending the command.
std::string dumped(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    // Stdout is fully buffered when it goes to a pipe; without the flush a reader of `watch` would
    // see changes late and in blocks.
    std::fflush(stdout);
}

// What the bus delivers, as plain values: its containers arrive as
// QDBusArgument and variants as QDBusVariant.
QVariant plain(const QVariant& value) {
    // Recurses because what a variant holds may itself be a container or another variant.
    if (value.metaType() == QMetaType::fromType<QDBusVariant>())
        return plain(value.value<QDBusVariant>().variant());
    if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return value;
    const auto argument = value.value<QDBusArgument>();
    // A QDBusArgument is a cursor over the message: each begin must be matched by its end, and
    // each asVariant() steps past one element. A loop that did not consume its element would never
    // reach atEnd().
    switch (argument.currentType()) {
        case QDBusArgument::MapType: {
            QVariantMap map;
            argument.beginMap();
            while (!argument.atEnd()) {
                argument.beginMapEntry();
                // Key and value must be read in this order, as two separate steps, since each read
                // moves the cursor on.
                const QVariant key = plain(argument.asVariant());
                const QVariant entry = plain(argument.asVariant());
                argument.endMapEntry();
                map.insert(key.toString(), entry);
            }
            argument.endMap();
            return map;
        }
        case QDBusArgument::ArrayType: {
            QVariantList list;
            argument.beginArray();
            while (!argument.atEnd()) list << plain(argument.asVariant());
            argument.endArray();
            return list;
        }
        case QDBusArgument::StructureType: {
            // JSON has no counterpart to a D-Bus structure, so its fields become a list in their
            // order.
            QVariantList list;
            argument.beginStructure();
            while (!argument.atEnd()) list << plain(argument.asVariant());
            argument.endStructure();
            return list;
        }
        // Basic values and variants end here; a variant comes back as QDBusVariant and is
        // unwrapped by the next round of plain().
        default:
            return plain(argument.asVariant());
    }
}

json toJson(const QVariant& value) {
    // Containers inside `value` are unwrapped by plain() already; calling it again for each child
    // changes nothing and lets toJson() take any value straight from the bus.
    const QVariant v = plain(value);
    switch (v.metaType().id()) {
        case QMetaType::QVariantMap: {
            json object = json::object();
            const auto map = v.toMap();
            for (auto it = map.begin(); it != map.end(); ++it)
                object[it.key().toStdString()] = toJson(it.value());
            return object;
        }
        case QMetaType::QVariantList: {
            json array = json::array();
            for (const auto& item : v.toList()) array.push_back(toJson(item));
            return array;
        }
        // QtDBus delivers an array of strings as a QStringList, not as a QDBusArgument, so it
        // passes plain() untouched and needs its own case beside QVariantList.
        case QMetaType::QStringList: {
            json array = json::array();
            for (const auto& item : v.toStringList()) array.push_back(item.toStdString());
            return array;
        }
        case QMetaType::Bool:
            return v.toBool();
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::UChar:
        case QMetaType::Short:
        case QMetaType::UShort:
            return v.toLongLong();
        case QMetaType::Double:
            return v.toDouble();
        // Strings land here, as does any type not listed, in Qt's text form; an invalid value
        // becomes an empty string.
        default:
            return v.toString().toStdString();
    }
}

// An absent key, a value of another type and a `value` that is no object all give the empty text,
// so callers need no checks. The text is raw: use it for comparing, and field() for printing.
std::string str(const json& value, const char* key) {
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

/// A field as a person's line shows it.
std::string field(const json& value, const char* key) {
    return shown(str(value, key));
}

// True only for a present boolean true; a missing key counts as false.
bool flag(const json& value, const char* key) {
    const auto found = value.find(key);
    return found != value.end() && found->is_boolean() && found->get<bool>();
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

// MARK: - Lines for a person

std::string appLines(const json& app) {
    // With a name "Player", id "p1" and volume 40 this builds "Player (p1), playing, volume 40%: "
    // and then the destination; the lines below it are indented by two spaces.
    std::string text = field(app, "name") + " (" + field(app, "id") + ")";
    if (flag(app, "playing")) text += ", playing";
    if (app.contains("volume"))
        text += ", volume " + std::to_string(app["volume"].get<long long>()) + "%";
    text += ": " + field(app, "destination") + "\n";
    std::vector<std::string> outputs;
    // value() supplies an empty array when the key is missing, and the app is then shown as
    // following the system output.
    for (const auto& output : app.value("outputs", json::array())) {
        outputs.push_back(field(output, "name") + (flag(output, "present") ? "" : " (offline)"));
    }
    text += outputs.empty() ? "  follows the system output\n"
                            : "  outputs: " + joined(outputs, ", ") + "\n";
    // The bus side leaves these keys out when there is nothing to say, so their presence alone
    // decides whether the line appears.
    if (app.contains("status")) text += "  status: " + field(app, "status") + "\n";
    if (app.contains("notice")) text += "  notice: " + field(app, "notice") + "\n";
    return text;
}

std::string deviceLine(const json& device) {
    std::string text = field(device, "name") + " (" + field(device, "uid") + "): ";
    // Returns before transport and volume: a device that is not present is listed because an app
    // has it saved, and only its name and UID are shown.
    if (!flag(device, "present")) return text + "offline, saved for an app\n";
    // A device without a transport key reads as "connected".
    text += str(device, "transport").empty() ? "connected" : field(device, "transport");
    if (device.contains("volume")) {
        text += ", volume " + std::to_string(device["volume"].get<long long>()) + "%";
    } else {
        text += ", volume controlled by device";
    }
    if (flag(device, "systemOutput")) text += ", system output";
    return text + "\n";
}

// In the order the devices are listed.
std::vector<std::string> names(const json& devices, const json& uids) {
    std::vector<std::string> result;
    // The set drops duplicates, and erasing each UID as it is found leaves just those that no
    // device matched.
    std::set<std::string> wanted;
    for (const auto& uid : uids) wanted.insert(uid.get<std::string>());
    for (const auto& device : devices) {
        // erase() returns 1 the first time a UID is met and 0 after that, so a device is named
        // once. For devices A, B and wanted UIDs B, X, A the result is A, B, X.
        if (wanted.erase(str(device, "uid"))) result.push_back(field(device, "name"));
    }
    // A UID without a listed device is shown as itself rather than left out, after the named ones
    // and in sorted order.
    for (const auto& uid : wanted) result.push_back(shown(uid));
    return result;
}

std::string systemLine(const json& properties) {
    return "System output: " + field(properties.value("SystemOutput", json::object()), "name") +
           "\n";
}

std::string togetherLines(const json& properties) {
    const auto together = properties.value("PlayingTogether", json::object());
    const auto devices = properties.value("Devices", json::array());
    // Compared raw, so str() and not field(). Any other state, a missing one included, reads as
    // "off".
    const std::string state = str(together, "state");
    std::string text = "Playing together: ";
    if (state == "playing") {
        text += "on " + joined(names(devices, together.value("active", json::array())), " + ");
    } else if (state == "waiting") {
        text += "waiting to reconnect " +
                joined(names(devices, together.value("waitingFor", json::array())), " + ");
    } else {
        text += "off";
    }
    text += "\n";
    // Independent of the state: a message may follow "off" too.
    if (together.contains("message")) text += "  " + field(together, "message") + "\n";
    return text;
}

std::string permissionLine(const json& properties) {
    return "System Audio Recording: " + shown(properties.value("Permission", std::string())) +
           "\n";
}

std::string autostartLine(const json& properties) {
    return std::string("Start at Login: ") + (flag(properties, "StartsAtLogin") ? "on" : "off") +
           "\n";
}

std::string statusLines(const json& properties) {
    return systemLine(properties) + togetherLines(properties) + permissionLine(properties);
}

// MARK: - The bus

class Connection {
public:
    Connection() : bus_(QDBusConnection::sessionBus()) {}

    /// Why no Vantrel can be reached, if none can.
    std::optional<std::string> unreachable() const {
        // The connection is tested first, because asking who owns the name needs a bus to ask.
        if (!bus_.isConnected()) {
            return "no session bus answers (" + bus_.lastError().message().toStdString() +
                   "), so no Vantrel can be reached";
        }
        if (!bus_.interface()->isServiceRegistered(ControlBus::kService)) {
            return std::string("Vantrel is not running in this session (nothing owns ") +
                   ControlBus::kService + " on the session bus)";
        }
        return std::nullopt;
    }

    /// The reply, or the exit status after one line saying why there is none.
    std::optional<QDBusMessage> call(const QString& method, const QVariantList& arguments,
                                     int& status) {
        // Names the interface explicitly; properties() sends through the same path but to the
        // standard properties interface.
        return send(QString(ControlBus::kInterface), method, arguments, status);
    }

    std::optional<json> properties(int& status) {
        const auto reply =
            send(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"),
                 {QString(ControlBus::kInterface)}, status);
        if (!reply || reply->arguments().isEmpty()) return std::nullopt;
        // GetAll answers with one map of names to variants, so the first argument is the whole
        // result, a JSON object keyed by property name.
        return toJson(reply->arguments().front());
    }

    QDBusConnection& bus() { return bus_; }

private:
    std::optional<QDBusMessage> send(const QString& interface, const QString& method,
                                     const QVariantList& arguments, int& status) {
        auto message = QDBusMessage::createMethodCall(ControlBus::kService, ControlBus::kPath,
                                                      interface, method);
        message.setArguments(arguments);
        // Blocks this thread until the reply or the timeout; QDBus::Block runs no event loop
        // meanwhile, so no other handler fires during a call.
        const auto reply = bus_.call(message, QDBus::Block, kCallTimeoutMilliseconds);
        if (reply.type() != QDBusMessage::ErrorMessage) return reply;
        const auto name = reply.errorName().toStdString();
        // Asked after the failure, since a missing reply alone does not tell whether the program
        // ended or was just slow; failureOf() needs that answer.
        const bool running =
            bus_.isConnected() && bus_.interface()->isServiceRegistered(ControlBus::kService);
        const auto failure = failureOf(name, reply.errorMessage().toStdString(), running);
        status = failure.status;
        // The change is in effect: what it shows comes first, then why it
        // is refused all the same.
        if (name == std::string(ControlBus::kErrorPrefix) + ControlSurface::kNotSaved) {
            // The status is already set to the failure, so the command still ends refused; just
            // the line is held back for show() to print after the new state.
            notSaved_ = failure.line;
        } else {
            say(failure.line);
        }
        return std::nullopt;
    }

public:
    /// Why the last call was refused when its change is in effect all the
    /// same (the settings could not be saved), said once shown.
    std::optional<std::string> notSaved_;

private:
    QDBusConnection bus_;
};

// Returns the first match, or an empty object when there is none.
json findIn(const json& list, const char* key, const std::string& id) {
    for (const auto& entry : list) {
        if (str(entry, key) == id) return entry;
    }
    return json::object();
}

// The entry `id` names, or else the one `query` names as the running
// program matches names (a refused call answers with no identifier).
json entryFor(const json& list, const char* key, const std::string& id, const std::string& query,
              bool presentOnly) {
    // An identifier from the reply settles it, with no matching by name. The query is used when
    // the call was refused as not saved and so brought no identifier.
    if (!id.empty()) return findIn(list, key, id);
    std::vector<ControlNames::Candidate> candidates;
    for (const auto& entry : list) {
        // App entries carry no "present" key and so stay in; a device is left out when
        // `presentOnly` is set and it is offline.
        if (!presentOnly || !entry.contains("present") || flag(entry, "present"))
            candidates.push_back({str(entry, key), str(entry, "name")});
    }
    const auto match = ControlNames::match(query, candidates);
    // Nothing found and more than one match are treated alike: no guess is made, and an empty
    // object comes back.
    if (match.kind != ControlNames::Match::Kind::found) return json::object();
    return findIn(list, key, match.candidates.front().id);
}

/// Prints what the program now shows of what a command changed; then, when
/// the change could not be saved, says so and ends refused.
int show(Connection& connection, const ControlCommand& command, const std::string& id, int status) {
    // Kept apart from `status`, so that a failed read of the properties cannot replace the result
    // of the command itself.
    int read = kDone;
    // Moves the pending line out and empties the field before the next call, so the line is said
    // once and belongs to the command that caused it.
    const auto notSaved = std::exchange(connection.notSaved_, std::nullopt);
    const auto properties = connection.properties(read);
    if (!properties) {
        if (notSaved) say(*notSaved);
        // The command's own refusal wins; the read failure counts only when the command had
        // succeeded.
        return status == kDone ? read : status;
    }
    std::string text;
    switch (command.kind) {
        case ControlCommand::Kind::route:
        case ControlCommand::Kind::followSystem:
        case ControlCommand::Kind::volume: {
            const auto app = entryFor(properties->value("Apps", json::array()), "id", id,
                                      command.target, false);
            text = command.json ? dumped(app) : appLines(app);
            break;
        }
        case ControlCommand::Kind::deviceVolume: {
            const auto device = entryFor(properties->value("Devices", json::array()), "uid", id,
                                         command.target, true);
            text = command.json ? dumped(device) : deviceLine(device);
            break;
        }
        case ControlCommand::Kind::autostart:
            text = command.json ? dumped(json{{"StartsAtLogin", flag(*properties, "StartsAtLogin")}})
                                : autostartLine(*properties);
            break;
        // Both commands about playing together end here; neither names a target, so the whole
        // property is shown.
        default:
            text = command.json ? dumped(properties->value("PlayingTogether", json::object()))
                                : togetherLines(*properties);
    }
    // Stdout is written and flushed before the stderr line, so on a terminal the new state stands
    // above the reason.
    print(text);
    if (notSaved) say(*notSaved);
    return status;
}

int list(Connection& connection, const ControlCommand& command) {
    int status = kDone;
    const auto properties = connection.properties(status);
    if (!properties) return status;
    std::string text;
    switch (command.kind) {
        case ControlCommand::Kind::apps:
            if (command.json) {
                text = dumped(properties->value("Apps", json::array()));
            } else {
                for (const auto& app : properties->value("Apps", json::array()))
                    text += appLines(app);
                // Only the form for a person says that nothing is listed; with JSON the empty
                // array says it.
                if (text.empty()) text = "No apps are listed\n";
            }
            break;
        case ControlCommand::Kind::devices:
            if (command.json) {
                text = dumped(properties->value("Devices", json::array()));
            } else {
                for (const auto& device : properties->value("Devices", json::array()))
                    text += deviceLine(device);
                if (text.empty()) text = "No connected output devices\n";
            }
            break;
        // The status command: three properties picked out of the full set.
        default:
            if (command.json) {
                json object = json::object();
                for (const char* key : {"SystemOutput", "PlayingTogether", "Permission"}) {
                    // A property the program did not send appears as null, so the object always
                    // has the same three keys.
                    object[key] = properties->value(key, json());
                }
                text = dumped(object);
            } else {
                text = statusLines(*properties);
            }
    }
    print(text);
    return kDone;
}

// MARK: - watch

int signalPipe[2] = {-1, -1};

// Runs inside a signal handler, where Qt, stdio and memory allocation are off limits; write() is
// on the list of calls allowed there. The byte's value does not matter, its arrival wakes the
// notifier in watch().
void noteSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

class Watch : public QObject {
    Q_OBJECT
public:
    Watch(bool asJson, json properties) : json_(asJson), properties_(std::move(properties)) {}

public slots:
    void changed(const QString& interface, const QVariantMap& values, const QStringList&) {
        // The same signal reports changes of every interface on the object path; the others are
        // ignored.
        if (interface != QLatin1String(ControlBus::kInterface)) return;
        json changed = json::object();
        for (auto it = values.begin(); it != values.end(); ++it) {
            changed[it.key().toStdString()] = toJson(it.value());
            // The whole signal is merged before a line is built, so when devices and playing
            // together change at once, the names come from the new device list.
            properties_[it.key().toStdString()] = changed[it.key().toStdString()];
        }
        // JSON output carries just the changed properties, in the same form the bus sent them.
        if (json_) {
            print(dumped(changed));
            return;
        }
        std::string text;
        if (changed.contains("Apps")) {
            text += "Apps:\n";
            for (const auto& app : changed["Apps"]) text += appLines(app);
        }
        if (changed.contains("Devices")) {
            text += "Devices:\n";
            for (const auto& device : changed["Devices"]) text += deviceLine(device);
        }
        if (changed.contains("SystemOutput")) text += systemLine(properties_);
        // Needs the kept copy: the property holds UIDs, and their names are in Devices, which this
        // signal may not contain.
        if (changed.contains("PlayingTogether")) text += togetherLines(properties_);
        if (changed.contains("Permission")) text += permissionLine(properties_);
        // The text is empty when nothing shown here changed, for example when StartsAtLogin alone
        // did; with JSON that change is printed.
        print(text);
    }

private:
    const bool json_;
    json properties_;
};

int watch(Connection& connection, const ControlCommand& command) {
    int status = kDone;
    auto properties = connection.properties(status);
    if (!properties) return status;
    // Starts from the full set just read, so the first signal already finds the device names it
    // needs.
    Watch watcher(command.json, *properties);
    // Connected by signature text, checked at run time: the types in SLOT must match the signal's
    // arguments, or the connection fails and this returns false.
    if (!connection.bus().connect(ControlBus::kService, ControlBus::kPath,
                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                  QStringLiteral("PropertiesChanged"), &watcher,
                                  SLOT(changed(QString, QVariantMap, QStringList)))) {
        say("could not follow Vantrel's changes (" +
            connection.bus().lastError().message().toStdString() + ")");
        return kRefused;
    }
    QDBusServiceWatcher gone(ControlBus::kService, connection.bus(),
                             QDBusServiceWatcher::WatchForUnregistration);
    // Captures `status` by reference, which is sound because `gone` is a later local and is
    // destroyed first. It sets the status before ending the loop, so exec() returns into the right
    // result.
    QObject::connect(&gone, &QDBusServiceWatcher::serviceUnregistered, [&status] {
        say("Vantrel is no longer running");
        status = kNotRunning;
        QCoreApplication::quit();
    });
    // Ctrl-C ends the watch as asked: done.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return kRefused;
    // Turns the handler's byte into an ordinary event, so the loop is ended from normal code.
    // `status` is left at kDone.
    QSocketNotifier interrupted(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&interrupted, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
    // Installed after the socket pair exists, as the handler writes to signalPipe[1]; until then
    // the signals keep their default effect of ending the process.
    std::signal(SIGINT, noteSignal);
    std::signal(SIGTERM, noteSignal);
    // The program may have gone while the watch was set up.
    if (const auto why = connection.unreachable()) {
        // Tested after the watcher is in place: a program that left earlier is caught here, one
        // that leaves later is caught by the watcher.
        say("Vantrel is no longer running");
        return kNotRunning;
    }
    // Goes to stderr, so that stdout holds nothing but the changes.
    std::fprintf(stderr, "Watching Vantrel's changes; Ctrl-C ends\n");
    QCoreApplication::exec();
    return status;
}

/// After Quit: waits until the program has let go of its name.
int awaitQuit(Connection& connection) {
    QEventLoop loop;
    QDBusServiceWatcher gone(ControlBus::kService, connection.bus(),
                             QDBusServiceWatcher::WatchForUnregistration);
    // Connected before the name is checked below; a release between the check and the loop then
    // still reaches the watcher and ends the loop.
    QObject::connect(&gone, &QDBusServiceWatcher::serviceUnregistered, &loop, &QEventLoop::quit);
    QTimer::singleShot(kQuitWaitMilliseconds, &loop, &QEventLoop::quit);
    // Skips the loop when the name is already free, since no further signal would come and the
    // full timeout would pass.
    if (connection.bus().interface()->isServiceRegistered(ControlBus::kService)) loop.exec();
    // Asks the bus again, because the loop ends the same way for the release and for the timer.
    if (connection.bus().interface()->isServiceRegistered(ControlBus::kService)) {
        say("Vantrel was asked to quit, but it is still running");
        return kRefused;
    }
    return kDone;
}

QStringList qtexts(const std::vector<std::string>& list) {
    QStringList result;
    for (const auto& s : list) result << QString::fromStdString(s);
    return result;
}

}  // namespace

int main(const std::vector<std::string>& arguments) {
    const auto parsed = ControlCommand::parse(arguments);
    if (!parsed.command) {
        // A command that cannot be parsed ends here, before any bus is touched, with the usage
        // status.
        say(parsed.problem);
        std::fputs("Try 'vantrel ctl --help'.\n", stderr);
        return kUsage;
    }
    const auto& command = *parsed.command;
    // Help is answered before the connection is made, so it works when Vantrel is not running.
    if (command.kind == ControlCommand::Kind::help) {
        print(ControlCommand::help());
        return kDone;
    }

    // QCoreApplication keeps references to argc and argv for its whole life; static storage
    // outlives it. The real arguments are not handed to Qt, so it cannot take any of them as its
    // own options.
    static int argc = 1;
    static char name[] = "vantrel-ctl";
    static char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    // Registered before the first reply that could contain the aa{sv} type.
    ControlBus::registerTypes();
    Connection connection;
    // Tested once up front for a clear message; a program that leaves after this is reported by
    // failureOf().
    if (const auto why = connection.unreachable()) {
        say(*why);
        return kNotRunning;
    }

    using Kind = ControlCommand::Kind;
    int status = kDone;
    const QString target = QString::fromStdString(command.target);
    // A refused call has no reply, and this gives the empty identifier that makes entryFor() match
    // by name instead.
    const auto idOf = [](const std::optional<QDBusMessage>& reply) {
        return reply && !reply->arguments().isEmpty()
                   ? reply->arguments().front().toString().toStdString()
                   : std::string();
    };
    switch (command.kind) {
        case Kind::apps:
        case Kind::devices:
        case Kind::status:
            return list(connection, command);
        case Kind::watch:
            return watch(connection, command);
        case Kind::route: {
            const auto reply = connection.call(QStringLiteral("SetAppOutputs"),
                                               {target, qtexts(command.devices)}, status);
            // Shows the new state in two cases: the call succeeded, or it was refused but its
            // change is in effect. In any other failure send() has already said why, and the
            // status is all that is left.
            return reply || connection.notSaved_ ? show(connection, command, idOf(reply), status)
                                                 : status;
        }
        case Kind::followSystem: {
            const auto reply = connection.call(QStringLiteral("FollowSystem"), {target}, status);
            return reply || connection.notSaved_ ? show(connection, command, idOf(reply), status)
                                                 : status;
        }
        case Kind::volume: {
            const auto reply =
                connection.call(QStringLiteral("SetAppVolume"), {target, command.percent}, status);
            // After success `status` is still kDone; after a change that was not saved it holds
            // the refusal, and show() passes it on as the exit status.
            return reply || connection.notSaved_ ? show(connection, command, idOf(reply), status)
                                                 : status;
        }
        case Kind::deviceVolume: {
            const auto reply = connection.call(QStringLiteral("SetDeviceVolume"),
                                               {target, command.percent}, status);
            return reply || connection.notSaved_ ? show(connection, command, idOf(reply), status)
                                                 : status;
        }
        case Kind::together: {
            const auto reply =
                connection.call(QStringLiteral("PlayTogether"), {qtexts(command.devices)}, status);
            // No identifier is passed, since the method returns nothing and show() prints the
            // whole property.
            return reply || connection.notSaved_ ? show(connection, command, {}, status) : status;
        }
        case Kind::stopTogether: {
            const auto reply = connection.call(QStringLiteral("StopPlayingTogether"), {}, status);
            return reply || connection.notSaved_ ? show(connection, command, {}, status) : status;
        }
        case Kind::checkUpdates:
            // The reply brings nothing to print; a failure has been said by send() and is in
            // `status`.
            connection.call(QStringLiteral("CheckForUpdates"), {}, status);
            return status;
        case Kind::open:
            connection.call(QStringLiteral("OpenPanel"), {}, status);
            return status;
        case Kind::quit:
            // A reply means just that the request was accepted, so the command goes on to wait
            // until the name is released.
            if (!connection.call(QStringLiteral("Quit"), {}, status)) return status;
            return awaitQuit(connection);
        case Kind::autostart: {
            // Without a value the command changes nothing and just prints the current setting.
            if (command.enabled) {
                const auto reply = connection.call(QStringLiteral("SetStartAtLogin"),
                                                   {*command.enabled}, status);
                if (!reply) return status;
            }
            return show(connection, command, {}, status);
        }
        // Answered above; named here so that the switch covers the kind without a default.
        case Kind::help:
            break;
    }
    return status;
}

// Maps a D-Bus error to an exit status and the line to print. `stillRunning` matters for missing
// replies only, and the program's own message is used wherever it gave one that says more than the
// error name.
Failure failureOf(const std::string& errorName, const std::string& message, bool stillRunning) {
    const auto is = [&errorName](const char* name) {
        return errorName == std::string("org.freedesktop.DBus.Error.") + name;
    };
    // An ambiguous name is a mistake in the command as typed, so it ends with the usage status and
    // not as a refusal.
    if (errorName == std::string(ControlBus::kErrorPrefix) + ControlSurface::kAmbiguous)
        return {kUsage, message};
    if (is("ServiceUnknown") || is("NameHasNoOwner") || is("Disconnected"))
        return {kNotRunning, "Vantrel stopped before it answered"};
    // No reply comes when the program went away with the call, or when it
    // did not answer in time; which it was, its name on the bus tells.
    if (is("NoReply") || is("Timeout") || is("TimedOut")) {
        // The same error has two readings: with the name gone the program ended during the call,
        // with the name still owned it was too slow.
        if (!stillRunning) return {kNotRunning, "Vantrel stopped before it answered"};
        // Integer division gives whole seconds: a timeout of 25000 would read as "25 s".
        return {kRefused, "Vantrel did not answer within " +
                              std::to_string(kCallTimeoutMilliseconds / 1000) + " s"};
    }
    // What is left is a refusal by the program, or a bus error with no special case, passed on in
    // its own words.
    return {kRefused, message};
}

}  // namespace ControlClient

#include "ControlClient.moc"
