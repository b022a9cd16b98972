#include "VantrelAudio/CapturePermission.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/PrivacyStore.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Workspace.h"

namespace CapturePermission {

namespace {

// The privacy store: its library and functions are looked up once, on first
// use (function-local statics are initialised exactly once, also under
// concurrent first use).
namespace TCC {

const char* service() { return "kTCCServiceAudioCapture"; }

// Without the store every answer is `unknown`; the one line saying why is
// the only sign of it a person gets.
void* load() {
    const auto path = PrivacyStore::libraryPath();
    void* const library = dlopen(path.c_str(), RTLD_NOW);
    if (!library) {
        const char* error = dlerror();
        std::string reason = error ? error : "unknown error";
        // The loader starts its text with the path, which the line names already.
        if (reason.starts_with(path + ": ")) reason.erase(0, path.size() + 2);
        SystemLog::log("[privacy] Could not load the privacy store's library " + path + " (" + reason +
                       "); System Audio Recording reads as unknown");
        return nullptr;
    }
    std::string missing;
    for (const char* name : {PrivacyStore::kPreflightSymbol, PrivacyStore::kRequestSymbol}) {
        if (!dlsym(library, name)) missing += (missing.empty() ? "" : " and ") + std::string(name);
    }
    if (!missing.empty()) {
        SystemLog::log("[privacy] The privacy store's library " + path + " lacks " + missing +
                       "; System Audio Recording reads as unknown");
    }
    return library;
}

void* handle() {
    static void* const library = load();
    return library;
}

template <class Function>
Function symbol(const char* name) {
    void* const library = handle();
    if (!library) return nullptr;
    void* const address = dlsym(library, name);
    Function function = nullptr;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return function;
}

TCCAccessPreflightFunction preflightFunction() {
    static const auto function = symbol<TCCAccessPreflightFunction>(PrivacyStore::kPreflightSymbol);
    return function;
}

TCCAccessRequestFunction requestFunction() {
    static const auto function = symbol<TCCAccessRequestFunction>(PrivacyStore::kRequestSymbol);
    return function;
}

}  // namespace TCC

using Completion = std::function<void(std::optional<bool>)>;

}  // namespace

std::string_view rawValue(Status status) noexcept {
    switch (status) {
        case Status::authorized:
            return "authorized";
        case Status::denied:
            return "denied";
        case Status::unknown:
            return "unknown";
    }
    return "unknown";
}

std::optional<Status> fromRawValue(std::string_view text) noexcept {
    for (auto status : {Status::authorized, Status::denied, Status::unknown}) {
        if (rawValue(status) == text) return status;
    }
    return std::nullopt;
}

Status status() {
    const auto preflight = TCC::preflightFunction();
    if (!preflight) return Status::unknown;
    switch (preflight(TCC::service(), nullptr)) {
        case 0:
            return Status::authorized;
        case 1:
            return Status::denied;
        default:
            return Status::unknown;
    }
}

void request(Completion completion) {
    const auto ask = TCC::requestFunction();
    if (!ask) {
        DispatchQueue::main()->async([completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    // The store calls back exactly once, on a thread of its choosing; the
    // answer always continues on the main queue.
    auto* context = new Completion(std::move(completion));
    ask(TCC::service(), nullptr,
        [](void* raw, int granted) {
            std::unique_ptr<Completion> pending(static_cast<Completion*>(raw));
            DispatchQueue::main()->async(
                [done = std::move(*pending), granted = granted != 0] { done(granted); });
        },
        context);
}

bool openSystemSettings() {
    if (Workspace::shared().open(kSystemSettingsURL)) return true;
    SystemLog::log(std::string("[privacy] Nothing on this system shows System Settings (") + kSystemSettingsURL +
                   "); System Audio Recording stays as it is");
    return false;
}

}  // namespace CapturePermission
