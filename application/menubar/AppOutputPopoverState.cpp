/*
 * Answers the views' questions from the state alone: which outputs an application reaches, how
 * each output is marked for it, and what the notices say. The card text and the marks both go
 * through reached, so they agree on where an application plays.
 */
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
    // With no target, or one whose UID is not among the listed outputs, the card falls back to
    // systemName.
    return it != outputs.end() ? it->name : systemName;
}

AppOutputPopoverState::OutputMark AppOutputPopoverState::outputMark(const Output& output, const App& app) const {
    // Offline is tested first, so an output in the offline list is savedOffline whatever the other
    // sets hold.
    if (std::any_of(app.offline.begin(), app.offline.end(), [&](const Output& o) { return o.id == output.id; })) {
        return OutputMark::savedOffline;
    }
    if (reached(*this, app).contains(output.id)) {
        // An output that is reached but not in liveOutputs came from systemOutputs, hence
        // currentSystem.
        return app.liveOutputs.contains(output.id) ? OutputMark::currentSelected : OutputMark::currentSystem;
    }
    // A saved output that is listed but not playing now ends here as saved.
    return app.selections.contains(output.id) ? OutputMark::saved : OutputMark::notSelected;
}

std::string AppOutputPopoverState::noticeText(VolumeNotice notice) {
    switch (notice) {
        case VolumeNotice::allowAccess:
        case VolumeNotice::openSettings: return "Not applied \u00b7 System Audio Recording required";
        case VolumeNotice::requestingAccess: return "Waiting for System Audio Recording permission\u2026";
        case VolumeNotice::notApplied: return "Not applied \u00b7 Waiting for audio routing";
    }
    return {};
}

std::string AppOutputPopoverState::unsavedNotice(const std::string& reason) {
    return "Your choices could not be saved: " + reason;
}
