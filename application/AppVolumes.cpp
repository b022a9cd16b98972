/*
 * Holds the volumes of apps set below full as overrides, read once from the defaults and written
 * back whole after each real change; an app without an entry is at full volume.
 */
#include "application/AppVolumes.h"

#include <algorithm>
#include <cmath>

AppVolumes::AppVolumes(UserDefaults& defaults) : defaults_(defaults) {
    const auto stored = defaults_.dictionary(kKey);
    if (!stored) return;
    for (const auto& [app, value] : *stored) {
        if (value.boolean()) continue;
        const auto number = value.number();
        if (!number) continue;
        const auto volume = static_cast<float>(*number);
        // NaN fails both comparisons, so it is dropped along with 1.0 and values out of range.
        if (volume >= 0.0F && volume < 1.0F) overrides_.emplace(app, volume);
    }
}

void AppVolumes::set(float volume, const std::string& app) {
    if (!std::isfinite(volume)) return;
    const float clamped = std::clamp(volume, 0.0F, 1.0F);
    const auto it = overrides_.find(app);
    // A request for 1.4 clamps to 1.0 and so erases the entry.
    if (clamped < 1.0F) {
        if (it != overrides_.end() && it->second == clamped) return;
        overrides_[app] = clamped;
    } else {
        if (it == overrides_.end()) return;
        overrides_.erase(it);
    }
    if (overrides_.empty()) {
        defaults_.removeObject(kKey);
        return;
    }
    PropertyList::Dictionary stored;
    for (const auto& [name, value] : overrides_) stored.emplace(name, static_cast<double>(value));
    defaults_.set(kKey, std::move(stored));
}
