#pragma once
// UserDriver: how the updater talks to the person — the update dialog. The
// user interface implements it; HeadlessUserDriver stands in without one.
// Main thread only; the updater calls it and it answers through `reply`,
// now or later, at most once (a reply after dismissUpdate() is ignored).

#include <cstdint>
#include <functional>
#include <optional>

#include "application/updates/UpdateError.h"
#include "application/updates/UpdateItem.h"
#include "application/updates/UpdaterDelegate.h"

struct UpdateState {
    /// The person asked for this check (otherwise it was scheduled).
    bool userInitiated = false;
};

class UserDriver {
public:
    virtual ~UserDriver() = default;

    /// Offers `item`: install it, skip this version, or decide later.
    virtual void showUpdateFound(const UpdateItem& item, const UpdateState& state,
                                 std::function<void(UserUpdateChoice)> reply) = 0;
    /// A check the person asked for found nothing newer.
    virtual void showUpdateNotFound(const UpdateError&) {}
    /// A check the person asked for, or an installation, failed.
    virtual void showUpdaterError(const UpdateError&) {}
    virtual void showDownloadProgress(std::uint64_t /*received*/, std::optional<std::uint64_t> /*total*/) {}
    /// The archive is verified and unpacked; the program is replaced and
    /// restarts next.
    virtual void showInstallingUpdate(const UpdateItem&) {}
    /// The offer is withdrawn (a newer check replaces it); close it.
    virtual void dismissUpdate() {}
};
