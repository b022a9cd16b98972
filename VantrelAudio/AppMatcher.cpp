/*
 * Maps a process to its owning application by identifier text alone; belongs() settles the direct
 * match itself and leaves the rest to owner().
 */
#include "VantrelAudio/AppMatcher.h"

namespace AppMatcher {

const std::set<std::string>& sharedHelpers() {
    static const std::set<std::string> helpers{"com.apple.WebKit.GPU", "com.apple.WebKit.WebContent"};
    return helpers;
}

std::optional<std::string> owner(const std::string& processBundleID,
                                 const std::optional<std::string>& responsibleBundleID) {
    if (responsibleBundleID && !responsibleBundleID->empty() &&
        *responsibleBundleID != processBundleID && !sharedHelpers().contains(*responsibleBundleID)) {
        return responsibleBundleID;
    }
    if (processBundleID.empty() || sharedHelpers().contains(processBundleID)) return std::nullopt;
    // With "com.example.app.helper.gpu" the first two endings fail, ".helper.gpu" fits and
    // "com.example.app" remains.
    for (const auto suffix : kHelperSuffixes) {
        if (!processBundleID.ends_with(suffix)) continue;
        if (processBundleID.size() > suffix.size()) {
            return processBundleID.substr(0, processBundleID.size() - suffix.size());
        }
        return processBundleID;
    }
    return processBundleID;
}

bool belongs(const std::string& processBundleID,
             const std::optional<std::string>& responsibleBundleID, const std::string& appBundleID) {
    if (appBundleID.empty()) return false;
    // Comes before owner(), so a process keeps its own identifier even when another application is
    // responsible for it.
    if (processBundleID == appBundleID) return true;
    // An absent owner compares unequal to every identifier.
    return owner(processBundleID, responsibleBundleID) == appBundleID;
}

}  // namespace AppMatcher
