/*
 * Turns the updater's callbacks into one value, the display version of an available update or
 * none, and holds the process-wide manager that receives them. The delegate methods that change
 * the value go through set(), which assigns it on the main queue and then posts kDidChange, so it
 * changes there and in the order of the calls. The shared instance and the options it is made with
 * sit behind one mutex, taken by each function that touches them.
 */
#include "application/updates/UpdateManager.h"

#include <cstdlib>
#include <mutex>

#include "application/launch/AppActivation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/SystemLog.h"

namespace {

std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}

// Immortal: the manager lives as long as the process, and tearing it down
// among the statics at exit would reach a run loop already gone.
std::shared_ptr<UpdateManager>& sharedInstance() {
    static auto* instance = new std::shared_ptr<UpdateManager>();
    return *instance;
}

}  // namespace

namespace {

UpdateManager::Options& firstOptions() {
    static UpdateManager::Options options;
    return options;
}

}  // namespace

// The instance is made while the mutex is held, so two first callers cannot make two. The mutex is
// not recursive: nothing make() runs on this thread may call back into shared(), sharedIfMade() or
// the two setters. The options are copied, not moved, so they still serve if setShared() empties
// the slot and shared() makes another.
UpdateManager& UpdateManager::shared() {
    std::lock_guard lock(sharedMutex());
    auto& instance = sharedInstance();
    if (!instance) instance = make(firstOptions());
    return *instance;
}

std::shared_ptr<UpdateManager> UpdateManager::sharedIfMade() {
    std::lock_guard lock(sharedMutex());
    return sharedInstance();
}

void UpdateManager::setOptionsOfShared(Options options) {
    std::lock_guard lock(sharedMutex());
    firstOptions() = std::move(options);
}

std::shared_ptr<UpdateManager> UpdateManager::setShared(std::shared_ptr<UpdateManager> manager) {
    std::lock_guard lock(sharedMutex());
    return std::exchange(sharedInstance(), std::move(manager));
}

std::shared_ptr<UpdateManager> UpdateManager::make(Options options) {
    // The constructor is private, which rules out make_shared. The shared_ptr must exist before
    // the controller is built: a callback during that construction reaches set(), whose
    // weak_from_this() would otherwise be empty and lose the change.
    std::shared_ptr<UpdateManager> manager(new UpdateManager());
    auto configuration = options.configuration ? std::move(*options.configuration) : UpdaterConfiguration::fromMainBundle();
    manager->controller_ = std::make_unique<StandardUpdaterController>(std::move(configuration), manager.get(),
                                                                        manager.get(), std::move(options.userDriver));
    return manager;
}

std::optional<std::string> UpdateManager::feedURLString(Updater&) {
    if (const char* value = std::getenv(kFeedVariable)) return std::string(value);
    return std::nullopt;
}

void UpdateManager::didFindValidUpdate(Updater&, const UpdateItem& item) {
    SystemLog::log("[updates] found " + item.displayVersion);
    set(item.displayVersion);
}

void UpdateManager::didNotFindUpdate(Updater&, const UpdateError&) { set(std::nullopt); }

void UpdateManager::willInstallUpdate(Updater&, const UpdateItem&) { set(std::nullopt); }

void UpdateManager::userDidMakeChoice(Updater&, UserUpdateChoice choice, const UpdateItem&) {
    // Any other choice leaves the version available.
    if (choice == UserUpdateChoice::skip) set(std::nullopt);
}

void UpdateManager::didFinishUpdateCycle(Updater&, const std::optional<UpdateError>& error) {
    if (!error) return;
    // A cycle that merely found nothing new also ends with an error, which is not worth a log
    // line. The domain is tested along with the code, so another domain's error is still logged.
    if (std::string(error->domain()) == UpdateError::kDomain && error->code() == UpdateError::Code::noUpdateFound) return;
    SystemLog::log("[updates] " + error->localizedDescription());
}

void UpdateManager::willHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem&, const UpdateState&) {
    if (handleShowingUpdate) return;
    // The dialog is not shown by itself: a check of the person's own brings
    // it, with the application, to the front.
    AppActivation::activateIgnoringOtherApps();
    controller().checkForUpdates();
}

void UpdateManager::set(std::optional<std::string> version) {
    // The weak pointer keeps a queued change from prolonging the manager's life; if it is gone by
    // then, nothing is assigned or posted. Until the block runs, available() still gives the old
    // value.
    DispatchQueue::main()->async([weak = weak_from_this(), version = std::move(version)] {
        const auto self = weak.lock();
        if (!self) return;
        self->available_ = version;
        NotificationCenter::defaultCenter().post(kDidChange);
    });
}
