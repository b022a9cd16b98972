// PipeWireAudioHardware's life: connecting to the session's PipeWire on a
// thread loop of its own and waiting for the first complete view of its
// objects, the launch line, and closing down (taps and IO undone, what was
// asked sent before the connection goes). The rest of it: see
// PipeWireConnection.h.
//
// Threads: connect and the destructor run on the caller's thread and take
// the loop's lock for what they do with PipeWire.

#include "platform/pipewire/PipeWireAudioHardware.h"

#include "platform/pipewire/PipeWireConnection.h"

namespace pipewire {

using namespace detail;

namespace {

void onReconcile(void* data, uint64_t) { static_cast<PipeWireAudioHardware::Connection*>(data)->reconcileLinks(); }

std::string socketDescription() {
    if (const char* remote = std::getenv("PIPEWIRE_REMOTE"); remote && *remote) return remote;
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
        if (const char* folder = std::getenv(variable); folder && *folder) {
            return std::string(folder) + "/pipewire-0";
        }
    }
    return "pipewire-0 (XDG_RUNTIME_DIR is unset)";
}

}  // namespace

PipeWireAudioHardware::PipeWireAudioHardware() : connection_(std::make_unique<Connection>()) {}

PipeWireAudioHardware::~PipeWireAudioHardware() = default;

std::shared_ptr<PipeWireAudioHardware> PipeWireAudioHardware::connect() {
    static std::once_flag initialized;
    std::call_once(initialized, [] { pw_init(nullptr, nullptr); });
    std::shared_ptr<PipeWireAudioHardware> hardware(new PipeWireAudioHardware());
    Connection& c = *hardware->connection_;
    c.loop = pw_thread_loop_new("vantrel-pipewire", nullptr);
    if (!c.loop) throw PipeWireError(std::string("PipeWire's event loop did not start: ") + std::strerror(errno));
    // The data thread plays every route: PipeWire's configuration for
    // real-time clients asks for real-time priority for it (module-rt, through
    // the rtprio limit or RealtimeKit) where the system grants it, and runs
    // as the plain one where it does not; the plain one where it is missing.
    c.context = pw_context_new(pw_thread_loop_get_loop(c.loop),
                               pw_properties_new(PW_KEY_APP_NAME, "Vantrel", PW_KEY_CONFIG_NAME, "client-rt.conf",
                                                 nullptr),
                               0);
    if (!c.context) {
        c.context = pw_context_new(pw_thread_loop_get_loop(c.loop),
                                   pw_properties_new(PW_KEY_APP_NAME, "Vantrel", nullptr), 0);
    }
    if (!c.context) throw PipeWireError(std::string("PipeWire could not be set up: ") + std::strerror(errno));
    if (pw_thread_loop_start(c.loop) != 0) throw PipeWireError("PipeWire's event loop did not start");

    pw_thread_loop_lock(c.loop);
    c.reconcileSource = addEvent(pw_thread_loop_get_loop(c.loop), onReconcile, &c);
    std::string failure;
    c.core = pw_context_connect(c.context, nullptr, 0);
    if (!c.core) {
        const int error = errno;
        // PipeWire says "host is down" when no daemon listens on the socket.
        failure = "PipeWire is not reachable at " + socketDescription() + ": " +
                  (error == EHOSTDOWN ? std::string("no PipeWire daemon listens there") : std::strerror(error));
    } else {
        listenToCore(c.core, &c.coreListener, &kCoreEvents, &c);
        c.registry = pw_core_get_registry(c.core, PW_VERSION_REGISTRY, 0);
        listenToRegistry(c.registry, &c.registryListener, &kRegistryEvents, &c);
        // The first round brings every global (and the binds made for
        // them); the second, what those binds report; the third, the
        // sinks' Props (their volume and mute) asked for on their info.
        if (!c.waitForSync() || !c.waitForSync() || !c.waitForSync()) {
            failure = "PipeWire at " + socketDescription() + " did not answer: " + c.fatalError;
        } else {
            c.connected = true;
            c.forgetEarlierTaps();
        }
    }
    pw_thread_loop_unlock(c.loop);
    if (!failure.empty()) throw PipeWireError(failure);
    return hardware;
}

std::string PipeWireAudioHardware::serverDescription() const {
    pw_thread_loop_lock(connection_->loop);
    std::string text = "PipeWire " + connection_->serverVersion + " at " + socketDescription();
    pw_thread_loop_unlock(connection_->loop);
    return text;
}

void PipeWireAudioHardware::Connection::closeRouting() {
    for (auto& [key, proc] : procs) proc->io->stop();
    procs.clear();
    std::set<uint32_t> present;
    {
        std::lock_guard lock(mutex);
        for (const auto& [process, streams] : model.streamsOf) present.insert(streams.begin(), streams.end());
    }
    for (auto& [id, tap] : taps) {
        for (const auto& [stream, before] : tap.moved) putBack(stream, before, present.contains(stream));
        tap.moved.clear();
        if (tap.sink) {
            // Destroying the proxy of an object this client made destroys
            // the object.
            pw_proxy_destroy(tap.sink);
            tap.sink = nullptr;
        }
    }
    std::lock_guard lock(mutex);
    taps.clear();
    aggregates.clear();
}

PipeWireAudioHardware::Connection::~Connection() {
    if (loop) {
        pw_thread_loop_lock(loop);
        closeRouting();
        // What was asked of the daemon reaches it before the connection goes.
        roundTrip();
        // Sinks of several devices stay, with their links, as public devices
        // do; the next start (or whoever finds them) removes them.
        forgetPendingLinks();
        if (reconcileSource) destroySource(pw_thread_loop_get_loop(loop), reconcileSource);
        pw_thread_loop_unlock(loop);
    }
    if (loop) pw_thread_loop_stop(loop);
    for (auto& [global, entry] : bound) {
        spa_hook_remove(&entry->objectListener);
        pw_proxy_destroy(entry->proxy);
    }
    bound.clear();
    if (defaults) {
        spa_hook_remove(&defaultsListener);
        pw_proxy_destroy(defaults);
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
    if (loop) pw_thread_loop_destroy(loop);
}

}  // namespace pipewire
