/*
 * Runs the multi-output cleanup against the given defaults and turns its results into "[launch]"
 * log lines: one per problem reported, then one listing the removed names, if any.
 */
#include "application/AppDelegate.h"

#include "VantrelAudio/MultiOutput.h"
#include "platform/foundation/SystemLog.h"

void AppDelegate::recoverAfterCrash(UserDefaults& defaults) {
    const auto removed = MultiOutput::recoverAfterCrash(
        defaults, [](const std::string& message) { SystemLog::log("[launch] cleanup incomplete: " + message); });
    if (removed.empty()) return;
    std::string names;
    for (const auto& name : removed) names += (names.empty() ? "" : ", ") + name;
    SystemLog::log("[launch] removed leftover multi-output device(s): " + names);
}
