#pragma once
// UpdaterDelegate: what the program tells the updater and learns from it.
// Every call comes on the main thread, synchronously from the updater; the
// defaults answer nothing and ignore the event.
//
// One update cycle (a check, and what follows from it) reports, in order:
//  - found: didFindValidUpdate, then the user's choice (userDidMakeChoice);
//    installing reports willInstallUpdate right before the program's folder
//    is replaced;
//  - none: didNotFindUpdate with the error noUpdateFound (1001);
//  - and at its end, always, didFinishUpdateCycle, with the error that ended
//    it (noUpdateFound included) or none.

#include <optional>
#include <string>

#include "application/updates/UpdateError.h"
#include "application/updates/UpdateItem.h"

class Updater;

/// The user's answer to an offered update; skipping comes first.
enum class UserUpdateChoice { skip, install, dismiss };

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;

    /// The feed to read instead of the one in the program's metadata;
    /// nothing keeps the configured one. Asked at the start of every check.
    virtual std::optional<std::string> feedURLString(Updater&) { return std::nullopt; }
    virtual void didFindValidUpdate(Updater&, const UpdateItem&) {}
    virtual void didNotFindUpdate(Updater&, const UpdateError&) {}
    virtual void willInstallUpdate(Updater&, const UpdateItem&) {}
    virtual void userDidMakeChoice(Updater&, UserUpdateChoice, const UpdateItem&) {}
    virtual void didFinishUpdateCycle(Updater&, const std::optional<UpdateError>&) {}
};
