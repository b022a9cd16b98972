/*
 * Holds the popover's current state and calls the observers after each replacement, while slider
 * bindings read volumes back out of that state and hand edits to a callback instead of writing
 * them into it.
 */
#include "application/menubar/AppOutputPopoverModel.h"

#include <algorithm>
#include <cmath>

void AppOutputPopoverModel::setState(AppOutputPopoverState state) {
    state_ = std::move(state);
    // A copy: an observer may remove itself, or another, while told.
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) observer();
}

float AppOutputPopoverModel::roundedVolume(float value) {
    const float hundredths = value * 100.0F;
    // 0.49999997 is the largest float below one half, so a value just under a half is not carried
    // up; 0.125 gives 12.5, the sum rounds to 13 and the result is 0.13.
    return std::trunc(hundredths + std::copysign(0.49999997F, hundredths)) / 100.0F;
}

AppOutputPopoverModel::Binding AppOutputPopoverModel::appVolumeBinding(
    const AppOutputPopoverState::App& app, std::function<void(const std::string&, float)> change) const {
    return {
        [this, app] {
            const auto& apps = state_.apps;
            const auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.id == app.id; });
            return it != apps.end() ? it->volume : app.volume;
        },
        [id = app.id, change = std::move(change)](float value) { change(id, roundedVolume(value)); },
    };
}
