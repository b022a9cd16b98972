/*
 * Writes the found version to the system log and leaves the reply callback uncalled, so no choice
 * is reported back.
 */
#include "application/updates/HeadlessUserDriver.h"

#include "platform/foundation/SystemLog.h"

void HeadlessUserDriver::showUpdateFound(const UpdateItem& item, const UpdateState&,
                                         std::function<void(UserUpdateChoice)>) {
    SystemLog::log("[updates] Vantrel " + item.displayVersion + " is available; running headless, so nothing asks to install it");
}
