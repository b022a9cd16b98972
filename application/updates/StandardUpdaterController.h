#pragma once
// StandardUpdaterController: the updater together with its user driver —
// what the application holds. Making one starts the updater at once (a
// check right after start, then periodic ones). The user driver is the
// update dialog when the caller passes one, else HeadlessUserDriver.
//
// Main thread only. The delegates must outlive the controller.

#include <memory>

#include "application/updates/Updater.h"
#include "application/updates/UserDriver.h"

class StandardUpdaterController {
public:
    StandardUpdaterController(UpdaterConfiguration configuration, UpdaterDelegate* updaterDelegate,
                              UserDriverDelegate* userDriverDelegate, std::shared_ptr<UserDriver> userDriver = nullptr);
    StandardUpdaterController(const StandardUpdaterController&) = delete;
    StandardUpdaterController& operator=(const StandardUpdaterController&) = delete;

    Updater& updater() const noexcept { return *updater_; }
    UserDriver& userDriver() const noexcept { return *userDriver_; }
    /// The person's own check: shows what it finds, or that nothing is newer.
    void checkForUpdates() { updater_->checkForUpdates(); }

private:
    // Declared first: the updater refers to the driver until it is gone.
    std::shared_ptr<UserDriver> userDriver_;
    std::shared_ptr<Updater> updater_;
};
