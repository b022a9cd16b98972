// The simulated privacy store's shared library: the two functions the program
// loads at run time. Answers come from the shared state file, so every
// process of the user sees the same permission.

#include "platform/foundation/PrivacyStore.h"
#include "platform/sim/privacy/PrivacyStoreState.h"

namespace {

constexpr const char* kAudioCapture = "kTCCServiceAudioCapture";

bool isAudioCapture(CFStringRef service) {
    if (!service) return false;
    const auto* name = CFValue(service).string();
    return name && *name == kAudioCapture;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int TCCAccessPreflight(CFStringRef service,
                                                                          CFDictionaryRef) {
    if (!isAudioCapture(service)) return 2;
    const auto state = sim::privacy::read();
    if (state.preflightResult) return *state.preflightResult;
    if (state.audioCapture == "granted") return 0;
    if (state.audioCapture == "denied") return 1;
    return 2;
}

// The simulated user answers at once, on the calling thread, as the state
// file says; a decision already made is not asked again.
extern "C" __attribute__((visibility("default"))) void TCCAccessRequest(
    CFStringRef service, CFDictionaryRef, TCCAccessRequestCompletion completion, void* context) {
    if (!completion) return;
    if (!isAudioCapture(service)) {
        completion(context, false);
        return;
    }
    auto state = sim::privacy::read();
    if (state.audioCapture == "undetermined") {
        state.audioCapture = state.grantOnRequest ? "granted" : "denied";
        sim::privacy::write(state);
    }
    completion(context, state.audioCapture == "granted");
}
