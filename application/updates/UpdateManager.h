#pragma once
// UpdateManager: the program's one bridge to the update mechanism. It makes
// and starts the standard updater controller, answers it as both the
// updater's delegate and the user driver's delegate, and turns its events
// into one fact: the display version of an available update, or none.
// Every assignment of that fact (also one that changes nothing) is followed
// by kDidChange on the default notification center.
//
// shared() is made on first use and lives as long as the process; tests
// install their own with setShared(). Main thread only: set() hops to the
// main queue even when called there, and observers read available() there.

#include <memory>
#include <optional>
#include <string>

#include "application/updates/StandardUpdaterController.h"

class UpdateManager final : public UpdaterDelegate,
                            public UserDriverDelegate,
                            public std::enable_shared_from_this<UpdateManager> {
public:
    static constexpr const char* kDidChange = "VantrelUpdatesChanged";
    /// Names the feed to use instead of the configured one, when set (even empty).
    static constexpr const char* kFeedVariable = "VANTREL_FEED";

    struct Options {
        /// Read from the program's metadata when absent.
        std::optional<UpdaterConfiguration> configuration;
        /// The update dialog; HeadlessUserDriver when absent.
        std::shared_ptr<UserDriver> userDriver;
    };

    static UpdateManager& shared();
    /// The shared instance when shared() has made it (or one was set), else
    /// none: for what only stops it, as a quit does.
    static std::shared_ptr<UpdateManager> sharedIfMade();
    /// What shared() makes its instance with when it is first used (the
    /// interface's dialog, say); the updater starts only then.
    static void setOptionsOfShared(Options options);
    /// Replaces the shared instance and returns the one it replaces.
    static std::shared_ptr<UpdateManager> setShared(std::shared_ptr<UpdateManager> manager);
    /// A manager whose controller has started its updater.
    static std::shared_ptr<UpdateManager> make(Options options = {});

    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    const std::optional<std::string>& available() const noexcept { return available_; }
    StandardUpdaterController& controller() const noexcept { return *controller_; }
    /// The program quits: a transfer in flight ends at once, so that the
    /// process need not wait for it, and nothing more is checked.
    void cancel() { controller_->updater().cancel(); }

    // UpdaterDelegate
    std::optional<std::string> feedURLString(Updater&) override;
    void didFindValidUpdate(Updater&, const UpdateItem& item) override;
    void didNotFindUpdate(Updater&, const UpdateError&) override;
    void willInstallUpdate(Updater&, const UpdateItem&) override;
    void userDidMakeChoice(Updater&, UserUpdateChoice choice, const UpdateItem&) override;
    void didFinishUpdateCycle(Updater&, const std::optional<UpdateError>& error) override;

    // UserDriverDelegate
    bool supportsGentleScheduledUpdateReminders() override { return true; }
    bool shouldHandleShowingScheduledUpdate(const UpdateItem&, bool immediateFocus) override { return immediateFocus; }
    void willHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem&, const UpdateState&) override;

    /// As if the updater had reported `version` (or none).
    void setAvailableForTesting(std::optional<std::string> version) { set(std::move(version)); }

private:
    UpdateManager() = default;
    void set(std::optional<std::string> version);

    std::optional<std::string> available_;
    std::unique_ptr<StandardUpdaterController> controller_;
};
