// The simulated privacy store's shared library: the two functions the program
// loads at run time. Answers come from the shared state file, so every
// process of the user sees the same permission.
//
// The library links nothing of the program: what it needs of the process it
// finds by name at run time (PrivacyStoreHost.h), and no exception leaves it.

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/foundation/PrivacyStore.h"
#include "platform/sim/privacy/PrivacyStoreHost.h"
#include "platform/sim/privacy/PrivacyStoreState.h"

namespace {

constexpr const char* kAudioCapture = "kTCCServiceAudioCapture";

bool isAudioCapture(const char* service) { return service && std::strcmp(service, kAudioCapture) == 0; }

template <class Function>
Function hostFunction(const char* name) {
    void* const address = dlsym(RTLD_DEFAULT, name);
    Function function = nullptr;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return function;
}

void announceChange() {
    static const auto changed = hostFunction<VantrelPrivacyStoreChangedFunction>(sim::privacy::kChangedSymbol);
    if (changed) changed();
}

void log(const std::string& line) {
    static const auto host = hostFunction<VantrelPrivacyStoreLogFunction>(sim::privacy::kLogSymbol);
    if (host) {
        host(line.c_str());
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// The state, or nothing for a file that cannot be used. What is wrong with a
// file is told once, not at every look at it (a route start reads the status).
std::optional<sim::privacy::State> readState() {
    static std::mutex mutex;
    static std::string lastComplaint;
    auto reading = sim::privacy::read();
    if (!reading.problem) {
        // A file that is mended and then breaks again is reported again.
        std::lock_guard lock(mutex);
        lastComplaint.clear();
        return std::move(reading.state);
    }
    const std::string complaint = "[privacy] Ignoring the privacy store's state file " +
                                  sim::privacy::statePath().string() + ": " + *reading.problem;
    std::lock_guard lock(mutex);
    if (complaint != lastComplaint) {
        lastComplaint = complaint;
        log(complaint);
    }
    return std::nullopt;
}

int preflight(const char* service) {
    if (!isAudioCapture(service)) return 2;
    const auto state = readState();
    if (!state) return 2;
    if (state->preflightResult) return *state->preflightResult;
    if (state->audioCapture == "granted") return 0;
    if (state->audioCapture == "denied") return 1;
    return 2;
}

// A file that cannot be used is left as it is for whoever wrote it to mend;
// the simulated user is then not asked and nothing is granted.
bool request(const char* service) {
    if (!isAudioCapture(service)) return false;
    auto state = readState();
    if (!state) return false;
    ++state->requests;
    const bool decides = state->audioCapture == "undetermined";
    if (decides) state->audioCapture = state->grantOnRequest ? "granted" : "denied";
    if (sim::privacy::write(*state) && decides) announceChange();
    return state->audioCapture == "granted";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int TCCAccessPreflight(const char* service, const char*) {
    try {
        return preflight(service);
    } catch (...) {
        return 2;
    }
}

// The simulated user answers at once, on the calling thread, as the state
// file says; a decision already made is not asked again.
extern "C" __attribute__((visibility("default"))) void TCCAccessRequest(const char* service, const char*,
                                                                        TCCAccessRequestCompletion completion,
                                                                        void* context) {
    if (!completion) return;
    bool granted = false;
    try {
        granted = request(service);
    } catch (...) {
        granted = false;
    }
    completion(context, granted ? 1 : 0);
}
