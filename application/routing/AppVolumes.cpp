/*
 * Loads per-application volumes from the user defaults into a map of those below 1, and writes the
 * whole map back whenever an entry changes. Entries that fail the range check are held in memory
 * at load, and the first real write moves them to a separate key before it replaces the stored
 * value.
 */
#include "application/routing/AppVolumes.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/foundation/SystemLog.h"

namespace {

// Why `value` cannot be an app's volume, if it cannot.
std::optional<std::string> volumeProblem(const PropertyList& value) {
    // A boolean is refused before number() is asked, so a stored true cannot pass for 1.
    const auto number = value.boolean() ? std::nullopt : value.number();
    if (!number) return std::string("is ") + value.kindDescription() + ", not a number";
    // The range is tested after narrowing to float, the type that is kept. 0.99999999 rounds to
    // 1.0F here and is refused, though as a double it is below 1. NaN fails both comparisons and
    // is refused too.
    const auto volume = static_cast<float>(*number);
    if (volume >= 0.0F && volume < 1.0F) return std::nullopt;
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, *number).ptr;
    const auto shown = std::isnan(*number) ? std::string("NaN") : std::string(text, end);
    return "is " + shown + ", not at least 0 and below 1";
}

}  // namespace

AppVolumes::AppVolumes(UserDefaults& defaults) : defaults_(defaults) {
    const auto stored = defaults_.object(kKey);
    if (!stored) return;
    const auto* entries = stored->dictionary();
    if (!entries) {
        SystemLog::log("[routing] Saved volumes in " + defaults_.path().string() + " hold " +
                       stored->kindDescription() +
                       ", not a dictionary of applications; every app plays at 100 %");
        dropped_ = *stored;
        return;
    }
    PropertyList::Dictionary dropped;
    for (const auto& [app, value] : *entries) {
        if (const auto problem = volumeProblem(value)) {
            SystemLog::log("[routing] Saved volume for " + app + " in " +
                           defaults_.path().string() + " " + *problem + "; it plays at 100 %");
            dropped.emplace(app, value);
            continue;
        }
        overrides_.emplace(app, static_cast<float>(*value.number()));
    }
    if (!dropped.empty()) dropped_ = PropertyList(std::move(dropped));
}

void AppVolumes::keepDropped() {
    if (!dropped_) return;
    const auto key = defaults_.keepAside(kKey, *dropped_);
    dropped_.reset();
    SystemLog::log("[routing] Kept the unusable saved volumes of " + defaults_.path().string() +
                   " under \"" + key + "\"");
}

void AppVolumes::set(float volume, const std::string& app) {
    if (!std::isfinite(volume)) return;
    const float clamped = std::clamp(volume, 0.0F, 1.0F);
    const auto it = overrides_.find(app);
    if (clamped < 1.0F) {
        // An unchanged volume returns before keepDropped(), so unusable entries stay where they
        // are until something is really written.
        if (it != overrides_.end() && it->second == clamped) return;
        overrides_[app] = clamped;
    } else {
        if (it == overrides_.end()) return;
        overrides_.erase(it);
    }
    keepDropped();
    // Raising the last lowered app to 1 deletes the key instead of storing an empty dictionary.
    if (overrides_.empty()) {
        defaults_.removeObject(kKey);
        return;
    }
    PropertyList::Dictionary stored;
    for (const auto& [name, value] : overrides_) stored.emplace(name, static_cast<double>(value));
    defaults_.set(kKey, std::move(stored));
}
