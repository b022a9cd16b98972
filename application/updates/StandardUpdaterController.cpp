/*
 * Picks the caller's driver or the logging one, builds the updater around it and starts it.
 */
#include "application/updates/StandardUpdaterController.h"

#include "application/updates/HeadlessUserDriver.h"

// The initializer of updater_ dereferences userDriver_, so the driver must be set by then, and a
// null argument is replaced before that.
StandardUpdaterController::StandardUpdaterController(UpdaterConfiguration configuration,
                                                     UpdaterDelegate* updaterDelegate,
                                                     UserDriverDelegate* userDriverDelegate,
                                                     std::shared_ptr<UserDriver> userDriver)
    : userDriver_(userDriver ? std::move(userDriver) : std::make_shared<HeadlessUserDriver>()),
      updater_(Updater::make(std::move(configuration), *userDriver_, updaterDelegate, userDriverDelegate)) {
    updater_->start();
}
