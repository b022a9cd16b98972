#pragma once
// Which devices an application's sound reaches: the devices its route plays
// on; else, when the system output plays on several devices together, those;
// else the system output alone.

#include <optional>
#include <set>
#include <string>

namespace AppVolumeTargets {

using UIDs = std::set<std::string>;

inline UIDs uids(const UIDs& routed, const std::optional<std::string>& system, const UIDs& multi) {
    if (!routed.empty()) return routed;
    if (!multi.empty()) return multi;
    return system ? UIDs{*system} : UIDs{};
}

}  // namespace AppVolumeTargets
