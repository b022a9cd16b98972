/*
 * Runs an update cycle as a chain of short steps on the main queue, with network and unpacking
 * work between them on a background queue. check() fetches the feed, checked() picks a release,
 * present() and choose() put it to the person, install() downloads and unpacks it, and
 * swapAndRelaunch() puts it in place. phase_, kind_, offer_ and generation_ belong to the main
 * thread and carry the cycle between steps until finish() ends it. Background jobs hold the
 * updater weakly and share the cancelled_ flag and the staged_ slot with it, so they can outlast
 * it.
 */
#include "application/updates/Updater.h"

#include <cassert>

#include "application/updates/UpdateFeed.h"
#include "application/updates/UpdateInstaller.h"
#include "application/updates/UpdateSignature.h"
#include "application/updates/UpdateURL.h"
#include "application/updates/UpdateVersion.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/UserDefaults.h"

namespace {

std::shared_ptr<DispatchQueue> backgroundQueue() { return DispatchQueue::global(DispatchQueue::QoS::utility); }

// What the updater does not expect (memory running out, a file system error
// in the standard library's words) ends the cycle as its own errors do.
UpdateError unexpected(const std::string& what, const std::exception& error) {
    // The text of a bad_alloc differs between standard libraries, so it gets fixed words, as in
    // "The update check failed: there was not enough memory".
    const bool memory = dynamic_cast<const std::bad_alloc*>(&error) != nullptr;
    return UpdateError(UpdateError::Code::unexpected,
                       what + ": " + (memory ? std::string("there was not enough memory") : UpdateText::printable(error.what())));
}

// Called only inside assert(), which a build with NDEBUG drops; the attribute keeps such a build
// from warning of an unused function.
[[maybe_unused]] bool onMainThread() { return DispatchQueue::main()->isCurrent(); }

// Posts the download's progress to the main queue at each whole percent (or
// each MiB when no length is known), not at every block.
class ProgressPoster {
public:
    explicit ProgressPoster(std::weak_ptr<Updater> updater, UserDriver& driver) : updater_(std::move(updater)), driver_(driver) {}

    void operator()(std::uint64_t received, std::optional<std::uint64_t> total) {
        // With a total this is a percentage: 1,500,000 of 3,000,000 bytes gives 50. Without one it
        // counts whole MiB: 3,500,000 bytes gives 3.
        const std::uint64_t step = total ? received * 100 / *total : received >> 20;
        // posted_ is empty before the first call, so step 0 is posted too.
        if (posted_ && step == *posted_) return;
        posted_ = step;
        // The driver has to outlive the updater but not this block, so it is touched only while
        // the updater still exists.
        DispatchQueue::main()->async([updater = updater_, &driver = driver_, received, total] {
            if (updater.lock()) driver.showDownloadProgress(received, total);
        });
    }

private:
    std::weak_ptr<Updater> updater_;
    UserDriver& driver_;
    std::optional<std::uint64_t> posted_;
};

}  // namespace

// The constructor is private, which rules out std::make_shared here. A shared_ptr must own the
// updater from the outset because its methods call shared_from_this().
std::shared_ptr<Updater> Updater::make(UpdaterConfiguration configuration, UserDriver& userDriver,
                                       UpdaterDelegate* delegate, UserDriverDelegate* userDriverDelegate) {
    return std::shared_ptr<Updater>(new Updater(std::move(configuration), userDriver, delegate, userDriverDelegate));
}

// A null delegate is replaced by noDelegate_, so delegate_ is called without a test.
// userDriverDelegate_ may stay null, and present() tests it.
Updater::Updater(UpdaterConfiguration configuration, UserDriver& userDriver, UpdaterDelegate* delegate,
                 UserDriverDelegate* userDriverDelegate)
    : configuration_(std::move(configuration)),
      userDriver_(userDriver),
      delegate_(delegate ? delegate : &noDelegate_),
      userDriverDelegate_(userDriverDelegate) {}

Updater::~Updater() {
    cancelled_->store(true, std::memory_order_relaxed);
    if (timer_) timer_->invalidate();
    if (const auto staging = staged_->take(); !staging.empty()) UpdateInstaller::discard(staging);
}

void Updater::start() {
    assert(onMainThread());
    // started_ is what stops a second call after the package manager branch, which leaves timer_
    // null.
    if (timer_ || started_) return;
    started_ = true;
    std::weak_ptr<Updater> weak = shared_from_this();
    // The package manager's updates are the person's to take: the check at
    // launch only says so, and none follows.
    if (configuration_.installation.kind == Installation::Layout::Kind::packageManager) {
        // Posted rather than called, so start() returns before the delegate or the user driver
        // hears anything.
        DispatchQueue::main()->async([weak] {
            if (auto self = weak.lock()) self->check(Kind::atLaunch);
        });
        return;
    }
    const auto interval = configuration_.checkInterval;
    timer_ = Timer::scheduledRepeating(interval, interval / 10, [weak] {
        if (auto self = weak.lock()) self->check(Kind::scheduled);
    });
    DispatchQueue::main()->async([weak] {
        if (auto self = weak.lock()) self->check(Kind::atLaunch);
    });
    // Found now, removed off the main thread: what this run stages later
    // has a name of its own. Only a folder of the program's own is staged
    // beside.
    if (configuration_.executable.empty() || configuration_.installation.installed()) return;
    if (auto found = UpdateInstaller::leftovers(configuration_.executable.parent_path()); !found.empty()) {
        backgroundQueue()->async([found = std::move(found)] { UpdateInstaller::removeLeftovers(found); });
    }
}

void Updater::checkForUpdates() { check(Kind::userInitiated); }

// Two flags, for two sides: cancelledByCaller_ makes later steps on the main queue return, and
// cancelled_ is polled by the background work. phase_ is left as it was, so sessionInProgress()
// can stay true afterwards.
void Updater::cancel() {
    assert(onMainThread());
    cancelledByCaller_ = true;
    // Set before the slot is emptied. The background job tests the flag under the slot's mutex: if
    // it locks first, take() finds its path; if it locks after take(), the mutex makes this store
    // visible to it, relaxed as it is. Emptying the slot first would let a path slip in between.
    cancelled_->store(true, std::memory_order_relaxed);
    if (timer_) timer_->invalidate();
    // Staged, with the swap still to come on a main queue that may not run
    // again.
    if (const auto staging = staged_->take(); !staging.empty()) UpdateInstaller::discard(staging);
}

void Updater::checkForUpdatesInBackground() { check(Kind::scheduled); }

void Updater::check(Kind kind) {
    assert(onMainThread());
    if (cancelledByCaller_) return;
    if (phase_ == Phase::checking || phase_ == Phase::installing) {
        // A person asking while a scheduled check runs hears its outcome.
        if (kind == Kind::userInitiated && phase_ == Phase::checking) kind_ = kind;
        return;
    }
    if (phase_ == Phase::offering) {
        if (kind == Kind::userInitiated) {
            kind_ = kind;
            // Shows the stored offer without fetching again. generation_ does not change, so the
            // earlier reply is still valid; whichever answer comes first moves phase_ on, and the
            // other is ignored.
            present(true);
            return;
        }
        userDriver_.dismissUpdate();
        // Closes the old cycle for the delegate and raises generation_, so a late answer to the
        // withdrawn offer is dropped. The new check then goes on below.
        finish(std::nullopt);
    }
    kind_ = kind;
    if (configuration_.installation.kind == Installation::Layout::Kind::packageManager) {
        finish(UpdateError(UpdateError::Code::packageManager,
                           "Vantrel was installed by the system's package manager; its updates come from there"));
        return;
    }
    std::string url;
    try {
        url = feedURL();
        UpdateURL::check(url, "The update feed URL");
        // checked() dereferences runningVersion without a test and relies on this one;
        // configuration_ is const, so the result holds.
        if (!configuration_.runningVersion || !UpdateVersion::isValid(*configuration_.runningVersion)) {
            throw UpdateError(UpdateError::Code::configuration,
                              "The program's version \"" + configuration_.runningVersion.value_or("") +
                                  "\" (CFBundleVersion) is not a version that updates can be compared with");
        }
    } catch (const UpdateError& error) {
        finish(error);
        return;
    }
    phase_ = Phase::checking;
    std::weak_ptr<Updater> weak = shared_from_this();
    HTTPFetch::Request request;
    request.url = url;
    request.what = "the update feed";
    request.limits = configuration_.feedLimits;
    // The configured feed (or the one the person named) is trusted to be
    // where it is.
    request.mayReachThisMachine = UpdateURL::isThisMachine(UpdateURL::parse(url, "The update feed URL").host);
    request.network = configuration_.networkForTesting;
    // The job captures copies and no plain this, since the updater may be destroyed while it runs.
    backgroundQueue()->async([weak, request = std::move(request), cancelled = cancelled_,
                              step = configuration_.stepForTesting]() mutable {
        // The request takes a raw pointer; the captured shared_ptr keeps the flag alive for as
        // long as the job.
        request.cancelled = cancelled.get();
        FeedResult result = Feed{};
        try {
            auto response = HTTPFetch::get(request);
            if (step) step("feed fetched");
            // Judged by the address that answered, not the one asked for, because a redirect may
            // lead to another host. install() later uses this to decide whether the archive may
            // come from this machine.
            result = Feed{UpdateFeed::parse(response.body),
                          UpdateURL::isThisMachine(UpdateURL::parse(response.url, "The update feed URL").host)};
        } catch (const UpdateError& error) {
            result = error;
        } catch (const std::exception& error) {
            result = unexpected("The update check failed", error);
        }
        DispatchQueue::main()->async([weak, result = std::move(result)] {
            if (auto self = weak.lock()) self->checked(result);
        });
    });
}

// The delegate's answer wins over the configured feed. The throw is caught in check(), which ends
// the cycle with it before anything is fetched.
std::string Updater::feedURL() {
    if (auto chosen = delegate_->feedURLString(*this)) return *chosen;
    if (configuration_.feedURL) return *configuration_.feedURL;
    throw UpdateError(UpdateError::Code::configuration,
                      std::string("No update feed is configured (") + UpdaterConfiguration::kFeedURLKey + ")");
}

void Updater::checked(const FeedResult& result) {
    if (phase_ != Phase::checking || cancelledByCaller_) return;
    if (const auto* error = std::get_if<UpdateError>(&result)) {
        finish(*error);
        return;
    }
    const auto& feed = std::get<Feed>(result);
    const auto best = UpdateFeed::best(feed.items, *configuration_.runningVersion, configuration_.systemVersion);
    if (!best) {
        finish(UpdateError(UpdateError::Code::noUpdateFound, "Vantrel is up to date"));
        return;
    }
    if (kind_ != Kind::userInitiated) {
        const auto skipped = UserDefaults::standard().string(kSkippedVersionKey);
        // Only the same version is held back: with "120" skipped, "120" ends the check and "121"
        // is offered. A stored value that is no valid version is ignored.
        if (skipped && UpdateVersion::isValid(*skipped) && UpdateVersion::compare(*skipped, best->version) == 0) {
            finish(UpdateError(UpdateError::Code::noUpdateFound,
                               "Vantrel " + best->displayVersion + " is skipped as asked; no other update is newer"));
            return;
        }
    }
    if (configuration_.installation.kind == Installation::Layout::Kind::prefix) {
        // Not a folder of the program's own: told, not offered.
        delegate_->didFindValidUpdate(*this, *best);
        finish(UpdateError(UpdateError::Code::installedUnderPrefix,
                           "Vantrel " + best->displayVersion + " is available. This copy is installed under " +
                               configuration_.installation.prefix.string() +
                               ": to update it, install the new release there the way this one was installed"));
        return;
    }
    // The offer and the phase are set before the delegate is told, so a check it asks for from
    // within that call finds an offer waiting.
    offer_ = best;
    offerFromThisMachine_ = feed.fromThisMachine;
    phase_ = Phase::offering;
    delegate_->didFindValidUpdate(*this, *best);
    // Tested again because the delegate may have ended the offer, for instance with a background
    // check, which withdraws it and moves phase_ to checking.
    if (phase_ == Phase::offering) present(kind_ == Kind::userInitiated);
}

void Updater::present(bool userInitiated) {
    // A copy, since finish() clears offer_ and may run inside one of the calls below.
    const UpdateItem item = *offer_;
    const UpdateState state{userInitiated};
    bool handle = true;
    if (!userInitiated && userDriverDelegate_ && userDriverDelegate_->supportsGentleScheduledUpdateReminders()) {
        const bool active = configuration_.isApplicationActive && configuration_.isApplicationActive();
        // A check at launch counts as immediate focus whether or not the application is active; a
        // timer's check does only when it is active.
        handle = userDriverDelegate_->shouldHandleShowingScheduledUpdate(item, kind_ == Kind::atLaunch || active);
    }
    const unsigned generation = generation_;
    // The delegate may answer by asking for a user-initiated check, which
    // shows the offer from within this call.
    if (userDriverDelegate_) userDriverDelegate_->willHandleShowingUpdate(handle, item, state);
    if (!handle || phase_ != Phase::offering || generation != generation_) return;
    std::weak_ptr<Updater> weak = shared_from_this();
    // The reply carries the number of its offer: if it was shown at generation 4 and a scheduled
    // check has since raised that to 5, choose() ignores it.
    userDriver_.showUpdateFound(item, state, [weak, generation](UserUpdateChoice choice) {
        if (auto self = weak.lock()) self->choose(choice, generation);
    });
}

void Updater::choose(UserUpdateChoice choice, unsigned generation) {
    assert(onMainThread());
    if (phase_ != Phase::offering || generation != generation_ || cancelledByCaller_) return;
    const UpdateItem item = *offer_;
    delegate_->userDidMakeChoice(*this, choice, item);
    switch (choice) {
        case UserUpdateChoice::skip:
            // Stores the version that checked() compares, not the display version. Dismissing
            // stores nothing, so the next scheduled check offers the release again.
            UserDefaults::standard().set(kSkippedVersionKey, item.version);
            finish(std::nullopt);
            break;
        case UserUpdateChoice::dismiss:
            finish(std::nullopt);
            break;
        case UserUpdateChoice::install:
            install(item);
            break;
    }
}

void Updater::install(const UpdateItem& item) {
    // Set before the first test that can fail, because finish() shows an error of this phase to
    // the person even when a scheduled check found the update.
    phase_ = Phase::installing;
    const std::string what = "the update " + item.displayVersion;
    if (configuration_.executable.empty()) {
        finish(UpdateError(UpdateError::Code::configuration, "The program's own location is unknown; " + what + " is not installed"));
        return;
    }
    try {
        // Nothing is downloaded for a folder that will not be replaced.
        UpdateInstaller::checkReplaceable(configuration_.executable.parent_path());
    } catch (const UpdateError& error) {
        finish(error);
        return;
    }
    if (item.archiveLength > configuration_.archiveLimits.maxBytes) {
        finish(UpdateError(UpdateError::Code::tooLarge, "The feed announces " + HTTPFetch::byteCount(item.archiveLength) +
                                                            " for " + what + ", more than the " +
                                                            HTTPFetch::byteCount(configuration_.archiveLimits.maxBytes) +
                                                            " an update may have"));
        return;
    }
    std::weak_ptr<Updater> weak = shared_from_this();
    HTTPFetch::Request request;
    request.url = item.archiveURL;
    request.what = what;
    request.limits = configuration_.archiveLimits;
    // Lowers the limit to the announced length. Together with the test for a short download below,
    // only an archive of exactly that length goes on to the signature check.
    request.limits.maxBytes = item.archiveLength;
    request.mayReachThisMachine = offerFromThisMachine_;
    request.network = configuration_.networkForTesting;
    backgroundQueue()->async([weak, item, what, request = std::move(request), publicKey = configuration_.publicKey,
                              executable = configuration_.executable, cancelled = cancelled_,
                              progress = ProgressPoster(weak, userDriver_), step = configuration_.stepForTesting,
                              staged = staged_]() mutable {
        // Errors cross to the main queue before finish() runs. After cancel() they are dropped, so
        // a transfer ended on purpose is not reported as a failure.
        const auto failed = [&weak](const UpdateError& error) {
            DispatchQueue::main()->async([weak, error] {
                const auto self = weak.lock();
                if (self && !self->cancelledByCaller_) self->finish(error);
            });
        };
        // What was staged, until the main queue has it.
        std::filesystem::path staging;
        try {
            request.cancelled = cancelled.get();
            // std::ref passes the poster without copying it; it lives in this closure beside the
            // request.
            request.progress = std::ref(progress);
            const auto archive = HTTPFetch::get(request).body;
            if (archive.size() < item.archiveLength) {
                throw UpdateError(UpdateError::Code::truncated,
                                  "The download of " + what + " ended after " + HTTPFetch::byteCount(archive.size()) +
                                      " of the " + HTTPFetch::byteCount(item.archiveLength) + " the feed announces");
            }
            // Comes before stage(), so no byte is unpacked until the signature has been checked.
            // What it throws finds staging still empty, with nothing to discard.
            UpdateSignature::verify(archive, item.signature, publicKey, what);
            if (step) step("verified");
            // A program that quits runs its main queue no more: nothing is
            // staged for it, and what was staged goes here.
            if (cancelled->load(std::memory_order_relaxed)) return;
            if (step) step("staging");
            staging = UpdateInstaller::stage(archive, executable.parent_path(), executable.filename().string(), item.version,
                                             cancelled.get());
            if (step) step("staged");
            {
                // Either cancel() finds it here and removes it, or the flag
                // it set is seen here and it goes at once.
                std::lock_guard lock(staged->mutex);
                // The exchange leaves the local path empty, so neither the test below nor the
                // catch blocks remove a folder that the slot now owns.
                if (!cancelled->load(std::memory_order_relaxed)) staged->path = std::exchange(staging, {});
            }
            // Still set only when the updater was cancelled. The removal runs after the lock is
            // released, so cancel() does not wait for it on the main thread.
            if (!staging.empty()) {
                UpdateInstaller::discard(staging);
                return;
            }
            // The path stays in the slot rather than travelling with this block, so cancel() can
            // remove the folder even if the block never runs.
            DispatchQueue::main()->async([weak, item] {
                const auto self = weak.lock();
                if (self && !self->cancelledByCaller_) self->readyToInstall(item);
            });
        } catch (const UpdateError& error) {
            if (!staging.empty()) UpdateInstaller::discard(staging);
            failed(error);
        } catch (const std::exception& error) {
            if (!staging.empty()) UpdateInstaller::discard(staging);
            failed(unexpected("The update " + item.displayVersion + " could not be installed", error));
        }
    });
}

void Updater::readyToInstall(const UpdateItem& item) {
    delegate_->willInstallUpdate(*this, item);
    userDriver_.showInstallingUpdate(item);
    // What the delegate queued on the main queue in answer runs before the
    // program is replaced.
    std::weak_ptr<Updater> weak = shared_from_this();
    DispatchQueue::main()->async([weak] {
        const auto self = weak.lock();
        // Tested once more, since the delegate or the driver may have called cancel() during the
        // calls above.
        if (self && !self->cancelledByCaller_) self->swapAndRelaunch();
    });
}

void Updater::swapAndRelaunch() {
    // Taking the path makes this method responsible for the folder: cancel() no longer finds it,
    // so each failure below discards it.
    const auto staging = staged_->take();
    if (staging.empty()) return;
    try {
        UpdateInstaller::swap(staging, configuration_.executable.parent_path());
    } catch (const UpdateError& error) {
        UpdateInstaller::discard(staging);
        finish(error);
        return;
    } catch (const std::exception& error) {
        UpdateInstaller::discard(staging);
        finish(unexpected("The update could not be installed", error));
        return;
    }
    // Ends the cycle before the relaunch, because a relaunch that replaces the process does not
    // return to report anything.
    finish(std::nullopt);
    if (configuration_.relaunch) configuration_.relaunch(configuration_.executable);
}

void Updater::finish(const std::optional<UpdateError>& error) {
    // Both are read before phase_ is reset, as they decide below who hears of the error.
    const bool userInitiated = kind_ == Kind::userInitiated;
    const bool installing = phase_ == Phase::installing;
    // The state is back to idle before any callback, so a delegate that asks for a new check from
    // one of them gets a fresh cycle.
    phase_ = Phase::idle;
    offer_.reset();
    ++generation_;
    if (error) {
        if (error->code() == UpdateError::Code::noUpdateFound) {
            delegate_->didNotFindUpdate(*this, *error);
            if (userInitiated) userDriver_.showUpdateNotFound(*error);
        } else if (userInitiated || installing) {
            userDriver_.showUpdaterError(*error);
        }
    }
    delegate_->didFinishUpdateCycle(*this, error);
}
