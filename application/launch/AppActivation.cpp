#include "application/launch/AppActivation.h"

#include <utility>

namespace {

std::function<void()>& action() {
    static std::function<void()> current;
    return current;
}

}  // namespace

namespace AppActivation {

void activateIgnoringOtherApps() {
    // A copy: the action may install another while it runs.
    if (auto current = action()) current();
}

std::function<void()> setAction(std::function<void()> replacement) {
    return std::exchange(action(), std::move(replacement));
}

}  // namespace AppActivation
