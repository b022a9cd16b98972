/*
 * Replaces process-wide services (standard defaults, main bundle, update manager, activation
 * action and URL handler) for the length of a test and restores the previous ones afterwards. A
 * test sets the permission or devices, then calls start(); until then the controller pointer is
 * null, and state() and app() must not be used. What the controller does to the outside comes back
 * as counters and recorded URLs.
 */
#pragma once
// The menu-bar controller on the simulated Mac with a stand-in status item,
// the permission as the privacy store says, and an update manager that
// checks nothing.

#include <gtest/gtest.h>

#include "application/launch/AppActivation.h"
#include "application/menubar/MenuBarController.h"
#include "application/updates/UpdateManager.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Workspace.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RouteFixture.h"
#include "tests/support/StandInStatusItem.h"

namespace {

using State = AppOutputPopoverState;
using Notice = State::VolumeNotice;
using Target = SavedRoutes::Target;
using UIDs = std::set<std::string>;

class MenuBar : public RouteFixture {
protected:
    MenuBar() : previousDefaults(UserDefaults::setStandard(defaults)) {
        // The permission monitor runs the program's own probe.
        previousBundle = Bundle::setMain(std::make_shared<Bundle>(PropertyList::Dictionary{}, vantrelExecutable()));
        previousUpdates = UpdateManager::setShared(UpdateManager::make({UpdaterConfiguration{}, nullptr}));
        setPermission("granted");
        previousActivation = AppActivation::setAction([this] { ++activations; });
        // The platform's System Settings, as far as the controller can tell.
        previousURLHandler = Workspace::shared().setURLHandler([this](const std::string& url) {
            // The URL is recorded whatever the answer, so a test can tell a request that found no
            // settings from one never made.
            shownURLs.push_back(url);
            return settingsShow;
        });
    }
    ~MenuBar() override {
        // The controller goes first and pending work runs out while the replacements still stand,
        // so late callbacks do not reach the real services. The activation action and URL handler
        // capture this object and must be replaced before its members are destroyed.
        if (controller) controller->stopAll();
        controller.reset();
        mac.time().runUntilIdle();
        UpdateManager::setShared(previousUpdates);
        AppActivation::setAction(previousActivation);
        Workspace::shared().setURLHandler(previousURLHandler);
        Bundle::setMain(previousBundle);
        UserDefaults::setStandard(previousDefaults);
    }

    // Writes a whole new store state, so the count of requests starts again too. A controller that
    // is already running notices it only when its permission monitor checks.
    void setPermission(const std::string& decision, bool grantOnRequest = true) {
        sim::privacy::State state;
        state.audioCapture = decision;
        state.grantOnRequest = grantOnRequest;
        sim::privacy::write(state);
    }
    int permissionRequests() const { return sim::privacy::read().state.requests; }

    void start() {
        controller = MenuBarController::make(item, [this] { ++terminations; });
        // The routing controller's first pass and its AirPlay lookup.
        mac.time().advance(0.25);
        controller->panel().state();
    }
    const State& state() const { return controller->panel().state(); }
    // The pointer leads into the current state and is good only until that state is replaced. An
    // app that is not listed gives null.
    const State::App* app(const std::string& id) const {
        for (const auto& a : state().apps) {
            if (a.id == id) return &a;
        }
        return nullptr;
    }
    std::vector<std::string> names(const std::vector<State::App>& apps) const {
        std::vector<std::string> result;
        for (const auto& a : apps) result.push_back(a.name);
        return result;
    }

    // Must stay declared before previousDefaults: members are initialized in declaration order,
    // and that one's initializer passes this pointer on.
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(home.config() / "defaults.plist");
    std::shared_ptr<UserDefaults> previousDefaults;
    std::shared_ptr<const Bundle> previousBundle;
    std::shared_ptr<UpdateManager> previousUpdates;
    std::shared_ptr<StandInStatusItem> item = std::make_shared<StandInStatusItem>();
    std::shared_ptr<MenuBarController> controller;
    int terminations = 0;
    int activations = 0;
    std::function<void()> previousActivation;
    Workspace::URLHandler previousURLHandler;
    bool settingsShow = true;
    std::vector<std::string> shownURLs;
    SystemLog::Capture log;
};

}  // namespace
