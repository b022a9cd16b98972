#include "application/launch/AppDelegate.h"

#include <csignal>

#include "VantrelAudio/MultiOutput.h"
#include "application/launch/Launch.h"
#include "application/updates/UpdateManager.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SystemLog.h"

AppDelegate::~AppDelegate() {
    for (auto& source : signalSources_) source->cancel();
}

AppDelegate::Menu AppDelegate::makeMainMenu() {
    return {"Edit",
            {{"Undo", "undo", "z"},
             {"Redo", "redo", "Z"},
             {},
             {"Cut", "cut", "x"},
             {"Copy", "copy", "c"},
             {"Paste", "paste", "v"},
             {"Select All", "selectAll", "a"}}};
}

void AppDelegate::didFinishLaunching(UserDefaults& defaults) {
    application_.becomeAccessory();
    application_.setMainMenu(makeMainMenu());
    recoverAfterCrash(defaults);
    UpdateManager::shared();  // its first use starts the updater
    menuBarController_ = MenuBarController::make(application_.makeStatusItem(), [this] { application_.terminate(); });
    signalSources_ = quitOnSignals([this] { application_.terminate(); });
    SystemLog::log(Launch::versionLine());
}

bool AppDelegate::shouldHandleReopen(bool) {
    if (menuBarController_) menuBarController_->showAppPanel();
    return false;
}

void AppDelegate::willTerminate() {
    if (menuBarController_) menuBarController_->stopAll();
    // A download must not hold the process up as it ends; a manager not
    // made yet is not made for it.
    if (const auto updates = UpdateManager::sharedIfMade()) updates->cancel();
    // After everything stopped: ending a session writes the settings too.
    // The standard settings as they are now: those given at launch may have
    // been replaced since.
    saveSettingsBeforeQuit(UserDefaults::standard());
    SystemLog::log("[quit] Vantrel terminated");
}

void AppDelegate::saveSettingsBeforeQuit(UserDefaults& defaults) {
    if (defaults.synchronize()) return;
    SystemLog::log("[settings] Could not write settings to " + defaults.path().string() + " before quitting (" +
                   defaults.unsavedReason().value_or("unknown reason") +
                   "); the changes made since they were last saved are lost");
}

void AppDelegate::recoverAfterCrash(UserDefaults& defaults) {
    const auto removed = MultiOutput::recoverAfterCrash(
        defaults, [](const std::string& message) { SystemLog::log("[launch] cleanup incomplete: " + message); });
    if (removed.empty()) return;
    std::string names;
    for (const auto& name : removed) names += (names.empty() ? "" : ", ") + name;
    SystemLog::log("[launch] removed leftover multi-output device(s): " + names);
}

std::vector<std::shared_ptr<DispatchSourceSignal>> AppDelegate::quitOnSignals(std::function<void()> quit) {
    std::vector<std::shared_ptr<DispatchSourceSignal>> sources;
    // Each source catches its signal from the moment it is resumed. Setting
    // the signal to be ignored first would lose one that arrives in between.
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        auto source = DispatchSourceSignal::make(signalNumber, DispatchQueue::main());
        source->setEventHandler(quit);
        source->resume();
        sources.push_back(std::move(source));
    }
    return sources;
}
