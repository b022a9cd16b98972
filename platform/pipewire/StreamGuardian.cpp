// The stream guardian: the program's side (starting it, the records, the
// clean close) and the guardian itself (reading the records, and putting
// the streams back once the program is gone). See StreamGuardian.h.

#include "platform/pipewire/StreamGuardian.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/foundation/SystemLog.h"
#include "platform/pipewire/PipeWireConnection.h"

extern char** environ;

namespace pipewire {

using namespace detail;

namespace {

constexpr std::string_view kDone = "done";
// A record is a line of a few hundred bytes; anything much longer is no
// record, and is not kept whole.
constexpr std::size_t kLongestLine = 16 * 1024;
// How long a clean close waits for the guardian to end.
constexpr int kEndMilliseconds = 1000;

std::mutex executableMutex;
std::optional<std::filesystem::path> guardianExecutable;

std::string tapPrefix() {
    return std::string(kTapMark) + ".";
}

// A line as the log shows outside input: control characters as \xNN, and
// no more than a screen of it.
std::string shown(std::string_view line) {
    std::string text;
    for (const char c : line.substr(0, 200)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    if (line.size() > 200) text += "…";
    return text;
}

std::optional<std::uint64_t> serialIn(const nlohmann::json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

std::optional<std::string> tapIn(const nlohmann::json& record) {
    const auto tap = record.find("tap");
    if (tap == record.end() || !tap->is_string()) return std::nullopt;
    auto name = tap->get<std::string>();
    // Only the program's own sinks: the guardian never touches an entry
    // that names anything else.
    if (!name.starts_with(tapPrefix()) || name.size() == tapPrefix().size()) return std::nullopt;
    return name;
}

}  // namespace

std::string StreamGuardian::lineOf(const Moved& record) {
    nlohmann::json line{
        {"moved", record.serial}, {"tap", record.tap}, {"mark", record.mark}, {"app", record.app}};
    line["before"] = record.before ? nlohmann::json{{"type", record.before->type},
                                                    {"value", record.before->value}}
                                   : nlohmann::json();
    // Names from PipeWire may hold any bytes; the line stays one line.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StreamGuardian::lineOf(const Back& record) {
    return nlohmann::json{{"back", record.serial}, {"tap", record.tap}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

StreamGuardian::Record StreamGuardian::parse(std::string_view line) {
    if (line == kDone) return Done{};
    if (line.size() > kLongestLine) return Malformed{"it is longer than any record"};
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return Malformed{"it is no record"};
    if (json.contains("moved") == json.contains("back"))
        return Malformed{"it says neither moved nor back, or both"};
    const bool movedRecord = json.contains("moved");
    const auto serial = serialIn(json[movedRecord ? "moved" : "back"]);
    if (!serial) return Malformed{"its stream's serial is no whole number"};
    const auto tap = tapIn(json);
    if (!tap) return Malformed{"it names no sink of Vantrel's"};
    if (!movedRecord) return Back{*serial, *tap};
    Moved moved{*serial, *tap, {}, std::nullopt, {}};
    const auto mark = json.find("mark");
    if (mark == json.end() || !mark->is_string() || mark->get<std::string>().empty()) {
        return Malformed{"its sink's mark is missing"};
    }
    moved.mark = mark->get<std::string>();
    if (const auto app = json.find("app"); app != json.end()) {
        if (!app->is_string()) return Malformed{"its app's name is no text"};
        moved.app = app->get<std::string>();
    }
    const auto before = json.find("before");
    if (before == json.end()) return Malformed{"it says nothing of where the stream was"};
    if (!before->is_null()) {
        const auto type = before->is_object() ? before->find("type") : before->end();
        const auto value = before->is_object() ? before->find("value") : before->end();
        if (!before->is_object() || type == before->end() || !type->is_string() ||
            value == before->end() || !value->is_string() || value->get<std::string>().empty()) {
            return Malformed{"where the stream was is no target"};
        }
        moved.before = Target{type->get<std::string>(), value->get<std::string>()};
    }
    return moved;
}

void StreamGuardian::setExecutable(std::filesystem::path executable) {
    std::lock_guard lock(executableMutex);
    guardianExecutable = std::move(executable);
}

// ---- The program's side ----

bool StreamGuardian::start() {
    if (socket_ >= 0) return true;
    if (failed_) return false;
    std::optional<std::filesystem::path> executable;
    {
        std::lock_guard lock(executableMutex);
        executable = guardianExecutable;
    }
    if (!executable) return false;
    failed_ = true;  // until it runs
    const auto refuse = [](const std::string& why) {
        SystemLog::log("[audio-system] The stream guardian did not start (" + why +
                       "): should Vantrel be killed, its routed apps play on the default output "
                       "until it starts "
                       "again");
        return false;
    };
    int ends[2];
    // Close-on-exec: no other child of the program holds the socket open,
    // or the guardian would not see the program go.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return refuse(std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The terminal's signals are held back until the guardian ignores
    // them: Ctrl-C reaches the program's whole process group.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&held, signal);
    posix_spawnattr_setsigmask(&attributes, &held);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::string path = executable->string();
    std::string argument = kArgument;
    char* argv[] = {path.data(), argument.data(), nullptr};
    const int status = posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (status != 0) {
        close(ends[0]);
        pid_ = -1;
        return refuse(path + ": " + std::strerror(status));
    }
    socket_ = ends[0];
    failed_ = false;
    return true;
}

void StreamGuardian::send(const std::string& line) {
    if (socket_ < 0 || failed_) return;
    const std::string text = line + "\n";
    // Never waits under PipeWire's lock: a guardian that stopped reading
    // gets no more, and what it has stays safe (it only acts on entries
    // that still name the program's sinks).
    const auto sent = ::send(socket_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(text.size())) return;
    failed_ = true;
    SystemLog::log(std::string("[audio-system] The stream guardian stopped listening (") +
                   (sent < 0 ? std::strerror(errno) : "a record was cut short") +
                   "): should Vantrel be killed, its routed apps play on the default output until "
                   "it starts again");
}

void StreamGuardian::moved(std::uint32_t stream, const Moved& record) {
    if (!start()) return;
    serials_[{stream, record.tap}] = record.serial;
    send(lineOf(record));
}

void StreamGuardian::back(std::uint32_t stream, const std::string& tap) {
    const auto it = serials_.find({stream, tap});
    if (it == serials_.end()) return;
    send(lineOf(Back{it->second, tap}));
    serials_.erase(it);
}

StreamGuardian::~StreamGuardian() {
    if (pid_ < 0) return;
    if (socket_ >= 0) {
        send(std::string(kDone));
        close(socket_);
    }
    // The guardian ends on "done" and its input's end; it is the program's
    // child, and is reaped here rather than left behind.
    int raw = 0;
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == 0) {
        const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (handle >= 0) {
            pollfd ended{handle, POLLIN, 0};
            while (poll(&ended, 1, kEndMilliseconds) < 0 && errno == EINTR) {
            }
            close(handle);
        }
        done = waitpid(pid_, &raw, WNOHANG);
    }
    if (done == 0)
        SystemLog::log(
            "[audio-system] The stream guardian did not end with Vantrel; it ends by itself");
}

// ---- The guardian ----

namespace {

// The records still to act on: the streams moved and not put back, by
// serial and tap.
struct Records {
    std::map<std::pair<std::uint64_t, std::string>, StreamGuardian::Moved> moved;
    bool done = false;

    void take(std::string_view line) {
        const auto record = StreamGuardian::parse(line);
        if (const auto* m = std::get_if<StreamGuardian::Moved>(&record)) {
            moved[{m->serial, m->tap}] = *m;
        } else if (const auto* b = std::get_if<StreamGuardian::Back>(&record)) {
            moved.erase({b->serial, b->tap});
        } else if (std::holds_alternative<StreamGuardian::Done>(record)) {
            done = true;
        } else {
            SystemLog::log("[audio-system] The stream guardian skips a record it cannot read (" +
                           std::get<StreamGuardian::Malformed>(record).why + "): \"" + shown(line) +
                           "\"");
        }
    }
};

// Reads records until the input ends. Blocks; nothing else runs.
Records readRecords(int input) {
    Records records;
    std::string pending;
    bool skipping = false;  // the rest of a line too long to keep
    char buffer[4096];
    for (;;) {
        const auto n = read(input, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            if (buffer[i] != '\n') {
                if (!skipping) pending += buffer[i];
                if (pending.size() > kLongestLine && !skipping) {
                    records.take(pending);
                    pending.clear();
                    skipping = true;
                }
                continue;
            }
            if (!skipping) records.take(pending);
            pending.clear();
            skipping = false;
        }
    }
    // A last line without its newline was cut short by the program's end.
    if (!pending.empty() && !skipping) records.take(pending);
    return records;
}

// A connection of the guardian's own, for the few moments it needs one: the
// nodes as the registry lists them, the program's taps' sinks bound (their
// mark is no global property), and the "default" metadata.
struct Session {
    struct Node {
        Properties global;  // what the registry says of it
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        Properties info;  // a tap's sink's own properties
    };

    pw_main_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    pw_proxy* metadata = nullptr;
    spa_hook metadataListener{};
    std::map<uint32_t, std::unique_ptr<Node>> nodes;
    std::map<uint32_t, std::map<std::string, StreamGuardian::Target>> entries;
    int sequence = -1;
    std::string error;

    ~Session() {
        for (auto& [id, node] : nodes) {
            if (!node->proxy) continue;
            spa_hook_remove(&node->listener);
            pw_proxy_destroy(node->proxy);
        }
        if (metadata) {
            spa_hook_remove(&metadataListener);
            pw_proxy_destroy(metadata);
        }
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        if (context) pw_context_destroy(context);
        if (loop) pw_main_loop_destroy(loop);
    }

    // Everything asked before has been answered when it returns true.
    bool roundTrip() {
        sequence = syncCore(core, sequence);
        pw_main_loop_run(loop);
        return error.empty();
    }

    const Node* nodeWith(const char* key, const std::string& value) const {
        for (const auto& [id, node] : nodes) {
            if (valueOf(node->global, key) == value) return node.get();
        }
        return nullptr;
    }
    std::optional<uint32_t> idOfSerial(std::uint64_t serial) const {
        for (const auto& [id, node] : nodes) {
            if (valueOf(node->global, PW_KEY_OBJECT_SERIAL) == std::to_string(serial)) return id;
        }
        return std::nullopt;
    }
};

Properties toProperties(const spa_dict* dict) {
    Properties out;
    if (!dict) return out;
    const spa_dict_item* item = nullptr;
    spa_dict_for_each(item, dict) {
        if (item->key && item->value) out[item->key] = item->value;
    }
    return out;
}

void onNodeInfo(void* data, const pw_node_info* info) {
    auto* node = static_cast<Session::Node*>(data);
    if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) node->info = toProperties(info->props);
}
const pw_node_events kGuardianNodeEvents = {
    .version = PW_VERSION_NODE_EVENTS, .info = onNodeInfo, .param = nullptr};

int onProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value) {
    auto& entries = static_cast<Session*>(data)->entries;
    if (!key) {
        entries.erase(subject);
    } else if (value) {
        entries[subject][key] = {type ? type : "", value};
    } else {
        entries[subject].erase(key);
    }
    return 0;
}
const pw_metadata_events kGuardianMetadataEvents = {.version = PW_VERSION_METADATA_EVENTS,
                                                    .property = onProperty};

void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
              const spa_dict* props) {
    auto& session = *static_cast<Session*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
        if (session.metadata || !name || std::strcmp(name, "default") != 0) return;
        session.metadata = static_cast<pw_proxy*>(pw_registry_bind(
            session.registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (session.metadata) {
            listenToMetadata(session.metadata, &session.metadataListener, &kGuardianMetadataEvents,
                             &session);
        }
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    auto node = std::make_unique<Session::Node>();
    node->global = toProperties(props);
    if (valueOf(node->global, PW_KEY_NODE_NAME).starts_with(tapPrefix())) {
        node->proxy = static_cast<pw_proxy*>(
            pw_registry_bind(session.registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (node->proxy)
            pw_proxy_add_object_listener(node->proxy, &node->listener, &kGuardianNodeEvents,
                                         node.get());
    }
    session.nodes[id] = std::move(node);
}
const pw_registry_events kGuardianRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS, .global = onGlobal, .global_remove = nullptr};

void onDone(void* data, uint32_t id, int sequence) {
    auto& session = *static_cast<Session*>(data);
    if (id == PW_ID_CORE && sequence == session.sequence) pw_main_loop_quit(session.loop);
}
void onError(void* data, uint32_t id, int, int result, const char* message) {
    auto& session = *static_cast<Session*>(data);
    // Only the connection's own end matters: a refusal about one object
    // concerns that object.
    if (id != PW_ID_CORE || result != -EPIPE) return;
    session.error = std::string(message ? message : "") + " (" + std::strerror(-result) + ")";
    pw_main_loop_quit(session.loop);
}
const pw_core_events kGuardianCoreEvents = {.version = PW_VERSION_CORE_EVENTS,
                                            .info = nullptr,
                                            .done = onDone,
                                            .ping = nullptr,
                                            .error = onError,
                                            .remove_id = nullptr,
                                            .bound_id = nullptr,
                                            .add_mem = nullptr,
                                            .remove_mem = nullptr};

std::string plural(std::size_t count) {
    return count == 1 ? "1 routed app" : std::to_string(count) + " routed apps";
}

// Puts back what the records name, as the program would at the end of a
// route (PipeWireAudioHardware::Connection::putBack). Returns the exit status.
int putBack(const Records& records) {
    const auto unreachable = [&](const std::string& why) {
        SystemLog::log("[audio-system] Vantrel ended without sending " +
                       plural(records.moved.size()) +
                       " back, and its stream guardian could not reach PipeWire (" + why +
                       "); Vantrel sends them back when it starts again");
        return 1;
    };
    pw_init(nullptr, nullptr);
    int status = 0;
    {
        Session session;
        session.loop = pw_main_loop_new(nullptr);
        if (!session.loop) return unreachable(std::strerror(errno));
        session.context = pw_context_new(
            pw_main_loop_get_loop(session.loop),
            pw_properties_new(PW_KEY_APP_NAME, "Vantrel stream guardian", nullptr), 0);
        if (!session.context) return unreachable(std::strerror(errno));
        session.core = pw_context_connect(session.context, nullptr, 0);
        if (!session.core) return unreachable(std::strerror(errno));
        listenToCore(session.core, &session.coreListener, &kGuardianCoreEvents, &session);
        session.registry = pw_core_get_registry(session.core, PW_VERSION_REGISTRY, 0);
        listenToRegistry(session.registry, &session.registryListener, &kGuardianRegistryEvents,
                         &session);
        // The globals, then what the binds report (the metadata's entries,
        // the taps' sinks' properties).
        if (!session.roundTrip() || !session.roundTrip()) return unreachable(session.error);
        if (!session.metadata) return unreachable("it has no \"default\" metadata");

        for (const auto& [key, record] : records.moved) {
            const auto stream = session.idOfSerial(record.serial);
            // Gone: it took its entry along.
            if (!stream) continue;
            auto& entries = session.entries[*stream];
            const auto target = entries.find(kTargetObjectKey);
            if (target == entries.end() || target->second.value != record.tap) continue;
            // A sink of that name that a later run made is that run's.
            if (const auto* sink = session.nodeWith(PW_KEY_NODE_NAME, record.tap);
                sink && valueOf(sink->info, kTapMark) != record.mark) {
                continue;
            }
            // Where it goes: the target it had, or (none) the one
            // WirePlumber remembers for it, by id, else its own choice.
            const Session::Node* sink = nullptr;
            if (record.before) {
                setMetadata(session.metadata, *stream, kTargetObjectKey,
                            record.before->type.empty() ? nullptr : record.before->type.c_str(),
                            record.before->value.c_str());
                sink = session.nodeWith(PW_KEY_NODE_NAME, record.before->value);
                if (!sink) sink = session.nodeWith(PW_KEY_OBJECT_SERIAL, record.before->value);
            } else {
                setMetadata(session.metadata, *stream, kTargetObjectKey, nullptr, nullptr);
                // As keepRememberedTarget does: what WirePlumber remembers
                // for the stream's role stays as it was.
                if (const auto node = entries.find(kTargetNodeKey); node != entries.end()) {
                    setMetadata(session.metadata, *stream, kTargetNodeKey, nullptr, nullptr);
                    setMetadata(session.metadata, *stream, kTargetNodeKey,
                                node->second.type.empty() ? nullptr : node->second.type.c_str(),
                                node->second.value.c_str());
                    if (const auto id = numberOf({{"id", node->second.value}}, "id");
                        id && *id >= 0) {
                        if (const auto it = session.nodes.find(static_cast<uint32_t>(*id));
                            it != session.nodes.end()) {
                            sink = it->second.get();
                        }
                    }
                }
            }
            std::string where = "it plays where PipeWire sends it again";
            if (sink) {
                auto name = valueOf(sink->global, PW_KEY_NODE_DESCRIPTION);
                if (name.empty()) name = valueOf(sink->global, PW_KEY_NODE_NAME);
                where = "it plays on " + name + " again";
            }
            SystemLog::log("[audio-system] Vantrel ended without sending " +
                           (record.app.empty() ? std::string("an app") : record.app) +
                           " back: " + where);
        }
        // What was asked reaches the daemon before the guardian goes.
        if (!session.roundTrip()) status = unreachable(session.error);
    }
    pw_deinit();
    return status;
}

}  // namespace

int StreamGuardian::main(const std::vector<std::string>& arguments) {
    struct stat input {};
    if (fstat(STDIN_FILENO, &input) != 0 || !(S_ISSOCK(input.st_mode) || S_ISFIFO(input.st_mode))) {
        SystemLog::log(
            std::string("[launch] ") + kArgument +
            " is for Vantrel's own use: it reads from Vantrel, on standard input, which streams to "
            "put "
            "back should Vantrel end without doing so, and standard input is no socket or pipe");
        return 2;
    }
    // The terminal's signals are the program's: it ends, and says "done"
    // when it ends cleanly, and the guardian does its work after it. They
    // were held back until now (see start()).
    for (const int signal : {SIGINT, SIGHUP, SIGTERM}) std::signal(signal, SIG_IGN);
    // The log may be a pipe whose reader is gone.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!arguments.empty()) {
        SystemLog::log(std::string("[launch] ") + kArgument + " takes no arguments; the " +
                       std::to_string(arguments.size()) + " given are ignored");
    }
    const auto records = readRecords(STDIN_FILENO);
    if (records.done || records.moved.empty()) return 0;
    return putBack(records);
}

}  // namespace pipewire
