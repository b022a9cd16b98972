#include "platform/sim/privacy/PrivacyStoreHost.h"

#include "platform/foundation/SystemLog.h"
#include "platform/sim/privacy/StateWatcher.h"

// Called from the store's library, which cannot take an exception.
extern "C" __attribute__((visibility("default"))) void vantrel_privacy_store_changed() {
    try {
        sim::privacy::StateWatcher::announceChangeByStore();
    } catch (...) {
        // The file's watch, where there is one, still announces the change.
    }
}

extern "C" __attribute__((visibility("default"))) void vantrel_privacy_store_log(const char* line) {
    if (!line) return;
    try {
        SystemLog::log(line);
    } catch (...) {
        // A line that cannot be logged is dropped.
    }
}
