#pragma once
// UserDriverDelegate: what the program decides about showing updates that a
// scheduled check found. Main thread only, called synchronously by the
// updater; the defaults show every update at once.
//
// With gentle reminders supported, a scheduled update is shown by the dialog
// only when shouldHandleShowingScheduledUpdate says so; either way
// willHandleShowingUpdate tells whether the dialog shows it. An update the
// dialog does not show stays offered: a user-initiated check shows it.

#include "application/updates/UpdateItem.h"
#include "application/updates/UserDriver.h"

class UserDriverDelegate {
public:
    virtual ~UserDriverDelegate() = default;

    virtual bool supportsGentleScheduledUpdateReminders() { return false; }
    /// `immediateFocus`: the update was found by the check at launch or
    /// while the application is active, so the person is looking.
    virtual bool shouldHandleShowingScheduledUpdate(const UpdateItem&, bool /*immediateFocus*/) { return true; }
    virtual void willHandleShowingUpdate(bool /*handleShowingUpdate*/, const UpdateItem&, const UpdateState&) {}
};
