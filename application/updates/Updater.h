#pragma once
// Updater: checks the feed, offers a newer release through the user driver
// and installs the one the person accepts.
//
// A check runs at start (posted to the main queue) and then every
// checkInterval on the main run loop's timer; checkForUpdates() is the
// person's own check and takes the same path. A program the system's
// package manager installed is left to it: each check ends at once with
// UpdateError packageManager, which says so, and no scheduled one follows
// the one at start. One installed under a prefix is checked as ever, but a
// newer release ends the cycle with UpdateError installedUnderPrefix, which
// says how to install it, and is not offered. One cycle at a time:
//   idle → checking (feed fetched on a background queue) → offering (the
//   user driver asked) → installing (download, signature, unpack on the
//   background queue; willInstallUpdate; swap; relaunch) → idle.
// A check asked for while checking or installing is dropped. While an offer
// waits for its answer, a user-initiated check shows it again and a
// scheduled one withdraws it (dismissUpdate) and checks afresh.
// A scheduled check does not offer the version the person skipped (kept in
// the standard user defaults under kSkippedVersionKey); their own check does.
//
// The archive may come from a server on this machine only when the feed that
// names it came from this machine.
//
// Main thread only. Held by shared_ptr; background work and replies hold it
// weakly, and destroying it, like cancel(), ends a transfer in flight. The
// delegates and the user driver must outlive it.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "application/updates/UpdateError.h"
#include "application/updates/UpdateItem.h"
#include "application/updates/UpdaterConfiguration.h"
#include "application/updates/UpdaterDelegate.h"
#include "application/updates/UserDriver.h"
#include "application/updates/UserDriverDelegate.h"
#include "platform/dispatch/Timer.h"

class Updater : public std::enable_shared_from_this<Updater> {
public:
    static constexpr const char* kSkippedVersionKey = "Updater.skippedVersion";

    static std::shared_ptr<Updater> make(UpdaterConfiguration configuration, UserDriver& userDriver,
                                         UpdaterDelegate* delegate, UserDriverDelegate* userDriverDelegate);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    /// Schedules the check at start and the periodic ones, and removes what
    /// an earlier run that ended as it installed left beside the program
    /// (UpdateInstaller::leftovers). Once.
    void start();
    void checkForUpdates();
    void checkForUpdatesInBackground();
    /// For a program that quits: ends a transfer in flight within a tenth
    /// of a second, stops unpacking, removes what was staged and not yet
    /// swapped in, and the updater checks and installs nothing more. What
    /// the cycle under way would have reported is not reported.
    void cancel();

    bool sessionInProgress() const noexcept { return phase_ != Phase::idle; }
    const UpdaterConfiguration& configuration() const noexcept { return configuration_; }

private:
    enum class Phase { idle, checking, offering, installing };
    enum class Kind { atLaunch, scheduled, userInitiated };
    struct Feed {
        std::vector<UpdateItem> items;
        /// Where it came from after redirects is this machine.
        bool fromThisMachine = false;
    };
    using FeedResult = std::variant<Feed, UpdateError>;

    Updater(UpdaterConfiguration configuration, UserDriver& userDriver, UpdaterDelegate* delegate,
            UserDriverDelegate* userDriverDelegate);

    void check(Kind kind);
    std::string feedURL();
    void checked(const FeedResult& result);
    void present(bool userInitiated);
    void choose(UserUpdateChoice choice, unsigned generation);
    void install(const UpdateItem& item);
    void readyToInstall(const UpdateItem& item);
    void swapAndRelaunch();
    void finish(const std::optional<UpdateError>& error);

    const UpdaterConfiguration configuration_;
    UserDriver& userDriver_;
    UpdaterDelegate* const delegate_;
    UserDriverDelegate* const userDriverDelegate_;
    UpdaterDelegate noDelegate_;
    const std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    /// What an installation staged and has not swapped in yet. The
    /// background queue puts it here unless the updater was cancelled; the
    /// swap takes it, and so do cancel() and the destructor, which remove
    /// it: a program that quits runs its main queue no more.
    struct Staged {
        std::mutex mutex;
        std::filesystem::path path;
        /// Empties the slot; what it held.
        std::filesystem::path take() {
            std::lock_guard lock(mutex);
            return std::exchange(path, {});
        }
    };
    const std::shared_ptr<Staged> staged_ = std::make_shared<Staged>();

    std::shared_ptr<Timer> timer_;
    bool started_ = false;
    bool cancelledByCaller_ = false;
    Phase phase_ = Phase::idle;
    Kind kind_ = Kind::scheduled;
    std::optional<UpdateItem> offer_;
    bool offerFromThisMachine_ = false;
    /// Tells a reply to an offer from a reply to a later one.
    unsigned generation_ = 0;
};
