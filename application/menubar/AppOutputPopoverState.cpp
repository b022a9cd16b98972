#include "application/menubar/AppOutputPopoverState.h"

#include <algorithm>

#include "application/routing/AppVolumeTargets.h"

namespace {

AppOutputPopoverState::UIDs reached(const AppOutputPopoverState& state, const AppOutputPopoverState::App& app) {
    return AppVolumeTargets::uids(app.liveOutputs, std::nullopt, state.systemOutputs);
}

}  // namespace

std::string AppOutputPopoverState::destination(const App& app) const {
    const auto targets = reached(*this, app);
    if (targets.size() >= 2) return std::to_string(targets.size()) + " outputs";
    const auto it = std::find_if(outputs.begin(), outputs.end(),
                                 [&](const Output& output) { return targets.contains(output.id); });
    return it != outputs.end() ? it->name : systemName;
}

AppOutputPopoverState::OutputMark AppOutputPopoverState::outputMark(const Output& output, const App& app) const {
    if (std::any_of(app.offline.begin(), app.offline.end(), [&](const Output& o) { return o.id == output.id; })) {
        return OutputMark::savedOffline;
    }
    if (reached(*this, app).contains(output.id)) {
        return app.liveOutputs.contains(output.id) ? OutputMark::currentSelected : OutputMark::currentSystem;
    }
    return app.selections.contains(output.id) ? OutputMark::saved : OutputMark::notSelected;
}
