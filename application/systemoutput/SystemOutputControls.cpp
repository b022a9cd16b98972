#include "application/systemoutput/SystemOutputControls.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "VantrelAudio/MultiOutput.h"
#include "VantrelAudio/VantrelAudioError.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"

namespace {

using UIDs = SystemOutputControls::UIDs;

constexpr auto intersection = SystemMultiOutputIntent::intersection;
constexpr auto difference = SystemMultiOutputIntent::difference;

// An end that did not finish is tried again every 3 s for a minute, as the
// audio system's other refused removals are; after that at the next refresh
// or at the user's next action.
constexpr double kEndRetryInterval = 3.0;
constexpr int kEndRetries = 20;

std::optional<std::string> currentSystemUID() {
    const auto device = SystemOutput::current();
    if (!device) return std::nullopt;
    auto uid = device->uid();
    if (uid.empty()) return std::nullopt;
    return uid;
}

/// Runs `action`; the user-facing text of the error it threw, if it failed.
template <class Action>
std::optional<std::string> failureOf(Action&& action) {
    try {
        action();
        return std::nullopt;
    } catch (const VantrelAudioError& error) {
        return error.errorDescription();
    } catch (const MultiOutputError& error) {
        return error.localizedDescription();
    }
}

}  // namespace

std::shared_ptr<SystemOutputControls> SystemOutputControls::make(OutputName outputName) {
    std::shared_ptr<SystemOutputControls> controls(new SystemOutputControls(std::move(outputName)));
    controls->install();
    return controls;
}

SystemOutputControls::SystemOutputControls(OutputName outputName) : outputName_(std::move(outputName)) {}

SystemOutputControls::~SystemOutputControls() {
    if (pending_) pending_->cancel();
}

void SystemOutputControls::install() {
    std::weak_ptr<SystemOutputControls> weak = shared_from_this();
    const auto changed = [weak] {
        if (auto self = weak.lock()) self->scheduleRefresh(0.25);
    };
    for (const auto& listen : {&HALListener::devices, &HALListener::systemOutput}) {
        try {
            listeners_.push_back(listen(changed));
        } catch (const VantrelAudioError& error) {
            SystemLog::log("[outputs] " + error.errorDescription());
        }
    }
}

std::size_t SystemOutputControls::addObserver(Observer observer) {
    observers_.emplace(nextObserver_, std::move(observer));
    return nextObserver_++;
}

void SystemOutputControls::removeObserver(std::size_t token) { observers_.erase(token); }

void SystemOutputControls::announce(Field field) {
    // An observer may add or remove observers while it is told.
    std::vector<std::size_t> tokens;
    for (const auto& [token, observer] : observers_) tokens.push_back(token);
    for (const auto token : tokens) {
        const auto found = observers_.find(token);
        if (found == observers_.end()) continue;
        const Observer observer = found->second;
        observer(field);
    }
}

void SystemOutputControls::setRows(std::vector<OutputRow> rows) {
    if (rows == rows_) return;
    announce(Field::rows);
    rows_ = std::move(rows);
}

void SystemOutputControls::setSelection(UIDs selection) {
    if (selection == selection_) return;
    announce(Field::selection);
    selection_ = std::move(selection);
}

void SystemOutputControls::setActive(UIDs active) {
    if (active == active_) return;
    announce(Field::active);
    active_ = std::move(active);
}

void SystemOutputControls::setMessage(std::optional<std::string> message) {
    if (message == message_) return;
    announce(Field::message);
    message_ = std::move(message);
}

void SystemOutputControls::setIntent(SystemMultiOutputIntent intent) {
    if (intent == intent_) return;
    announce(Field::intent);
    intent_ = std::move(intent);
}

void SystemOutputControls::scheduleRefresh(double seconds) {
    if (!showsRows() && !session_ && !intent_.suspension) return;
    if (pending_) pending_->cancel();
    std::weak_ptr<SystemOutputControls> weak = shared_from_this();
    pending_ = std::make_shared<DispatchWorkItem>([weak] {
        const auto self = weak.lock();
        if (!self) return;
        // A replaced item is cancelled and never runs, so this one is pending_.
        self->pending_.reset();
        self->refresh();
    });
    DispatchQueue::main()->asyncAfter(fromSeconds(seconds), pending_);
}

void SystemOutputControls::refresh() {
    // An end that did not finish comes first: nothing may start or change
    // while the old device remains, and once it is gone, the devices and the
    // output it left are what the request follows.
    const bool ending = session_ && session_->state() != MultiOutput::State::active && !finishEnding();
    std::vector<AudioDevice> devices;
    std::vector<std::string> uids;
    for (const auto& device : AudioDevice::outputs()) {
        if (!device.isAlive()) continue;
        auto uid = device.uid();
        if (uid.empty()) continue;
        devices.push_back(device);
        uids.push_back(std::move(uid));
    }
    const UIDs available(uids.begin(), uids.end());
    const auto current = currentSystemUID();

    const bool selectionFollowsRequest = selection_ == intersection(lastAvailable_, intent_.requested);
    if (!ending) followDevices(devices, available, current);

    if (!intent_.requested.empty() && selectionFollowsRequest) {
        setSelection(intersection(available, intent_.requested));
    } else if (!session_ && intent_.requested.empty()) {
        // Without playing together, the tick follows the system output.
        if (current && (current != lastSystemUID_ || selection_.empty()) && available.contains(*current)) {
            setSelection({*current});
        }
    }
    lastSystemUID_ = current;
    lastAvailable_ = available;
    setSelection(intersection(selection_, available));

    if (!showsRows()) return;
    std::vector<OutputRow> rows;
    rows.reserve(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& device = devices[i];
        rows.emplace_back(uids[i], device, outputName_(device), device.transport(), device.volume());
    }
    setRows(OutputRow::sortedByName(std::move(rows)));
    if (!volumeWatch_) {
        std::weak_ptr<SystemOutputControls> weak = shared_from_this();
        volumeWatch_ = std::make_unique<VolumeWatch>([weak](const AudioDevice& device) {
            if (auto self = weak.lock()) self->volumeChanged(device);
        });
    }
    volumeWatch_->update(devices);
}

void SystemOutputControls::hide() {
    visible_ = false;
    if (volumeWatch_ && !followed_) volumeWatch_->update({});
}

void SystemOutputControls::setFollowed(bool followed) {
    followed_ = followed;
    if (!showsRows() && volumeWatch_) volumeWatch_->update({});
}

void SystemOutputControls::followDevices(const std::vector<AudioDevice>& devices, const UIDs& available,
                                         const std::optional<std::string>& current) {
    using Kind = SystemMultiOutputIntent::Change::Kind;
    const auto change = intent_.change(available, active_, current, session_ && session_->isSystemOutput());
    switch (change.kind) {
        case Kind::suspend: suspendPlayback(change.uids); return;
        case Kind::stop: stopPlayback(); return;
        case Kind::unchanged: failedAttempt_.reset(); return;
        case Kind::play: break;
    }

    const UIDs& live = change.uids;
    if (!failedAttempt_ || failedAttempt_->members != live || failedAttempt_->systemOutput != current) {
        failedAttemptCount_ = 0;
    }
    // The same automatic attempt is not made a third time until the members
    // or the system output change.
    if (failedAttemptCount_ >= 2) return;

    std::vector<AudioDevice> members;
    for (const auto& device : devices) {
        if (live.contains(device.uid())) members.push_back(device);
    }
    const auto failure = startOrUpdate(members);
    if (!failure) {
        if (intent_.suspension) {
            std::string names;
            for (std::size_t i = 0; i < members.size(); ++i) names += (i ? " + " : "") + members[i].name();
            SystemLog::log("[outputs] Restored multi-output: " + names);
        }
        auto intent = intent_;
        intent.suspension.reset();
        setIntent(std::move(intent));
        failedAttempt_.reset();
        setMessage(std::nullopt);
        return;
    }
    if (std::ranges::includes(available, intent_.requested)) {
        failedAttempt_ = AutomaticAttempt{live, current};
        // One retry a second later, in case the hardware was only not ready.
        if (failedAttemptCount_++ == 0) scheduleRefresh(1.0);
    } else {
        // The failed attempt is kept through the suspension: it would
        // otherwise be tried again at once, fail again and suspend again,
        // for ever. Like any other it is tried twice at most.
        failedAttempt_ = AutomaticAttempt{live, current};
        ++failedAttemptCount_;
        suspendPlayback(difference(intent_.requested, available), true);
    }
    setMessage(*failure);
}

std::optional<std::string> SystemOutputControls::startOrUpdate(const std::vector<AudioDevice>& members) {
    // A session whose end did not finish takes no changes, so the new
    // members would be claimed while nothing plays on them: that session is
    // ended first, or nothing new starts and the message keeps saying why.
    if (session_ && session_->state() != MultiOutput::State::active && !endSession()) return message_;
    return failureOf([&] {
        if (session_) {
            session_->update(members);
        } else {
            auto session = MultiOutput::start(members, UserDefaults::standard());
            std::weak_ptr<SystemOutputControls> weakSelf = shared_from_this();
            std::weak_ptr<MultiOutput> weakSession = session;
            session->onFailure = [weakSelf, weakSession](const VantrelAudioError& error) {
                const auto self = weakSelf.lock();
                const auto failed = weakSession.lock();
                if (!self || !failed || self->session_ != failed) return;
                self->stopPlayback();
                self->setMessage(error.errorDescription());
            };
            session_ = std::move(session);
        }
        UIDs uids;
        for (const auto& member : members) uids.insert(member.uid());
        setActive(std::move(uids));
    });
}

void SystemOutputControls::apply() {
    std::vector<AudioDevice> members;
    UIDs found;
    for (const auto& device : AudioDevice::outputs()) {
        if (!device.isAlive()) continue;
        auto uid = device.uid();
        if (!selection_.contains(uid)) continue;
        members.push_back(device);
        found.insert(std::move(uid));
    }
    if (selection_.size() < 2 || found != selection_) {
        refresh();
        setMessage(kChooseTwoMessage);
        return;
    }
    if (const auto failure = startOrUpdate(members)) {
        setMessage(*failure);
        return;
    }
    setIntent(SystemMultiOutputIntent{selection_, std::nullopt});
    failedAttempt_.reset();
    setMessage(std::nullopt);
}

void SystemOutputControls::stopPlayback() {
    setIntent(SystemMultiOutputIntent{});
    failedAttempt_.reset();
    fallbackAfterEnd_ = false;
    // While the list is shown, a refresh that notifications asked for must
    // still bring it up to date (a session that fails by itself stops in the
    // same burst that removes its device); with nothing requested any more,
    // it cannot start playing together again.
    if (pending_ && !showsRows()) pending_->cancel();
    if (!endSession()) return;
    const auto current = currentSystemUID();
    setSelection(current ? UIDs{*current} : UIDs{});
    setMessage(std::nullopt);
}

void SystemOutputControls::suspendPlayback(const UIDs& returning, bool keepFailedAttempt) {
    // The request waits, and can be cancelled, while the session still ends:
    // the output to return to is the one its end leaves.
    const bool ended = endSession();
    if (!keepFailedAttempt) failedAttempt_.reset();
    auto intent = intent_;
    intent.suspension =
        SystemMultiOutputIntent::Suspension{ended ? currentSystemUID() : std::nullopt, returning};
    fallbackAfterEnd_ = !ended;
    setIntent(std::move(intent));
    SystemLog::log("[outputs] Multi-output waiting for devices to reconnect");
    if (ended) scheduleRefresh(0);
}

bool SystemOutputControls::endSession(bool retrying) {
    if (!session_) {
        setActive({});
        return true;
    }
    const bool stopped = session_->stop([this, retrying](const std::string& message) {
        if (retrying && message == message_) return;
        setMessage(message);
        SystemLog::log("[outputs] " + message);
    });
    // A session that is ending plays on none of its members, however long
    // it takes to finish.
    setActive({});
    if (!stopped) {
        if (!retrying) endRetriesLeft_ = kEndRetries;
        // A refresh already on its way tries again itself.
        if (endRetriesLeft_ > 0 && !(pending_ && !pending_->isCancelled())) {
            --endRetriesLeft_;
            scheduleRefresh(kEndRetryInterval);
        }
        return false;
    }
    session_.reset();
    endRetriesLeft_ = 0;
    if (std::exchange(fallbackAfterEnd_, false) && intent_.suspension) {
        auto intent = intent_;
        intent.suspension->fallback = currentSystemUID();
        setIntent(std::move(intent));
    }
    return true;
}

bool SystemOutputControls::finishEnding() {
    if (!endSession(true)) return false;
    setMessage(std::nullopt);
    if (intent_.requested.empty()) {
        const auto current = currentSystemUID();
        setSelection(current ? UIDs{*current} : UIDs{});
    }
    return true;
}

void SystemOutputControls::setVolume(float volume, const std::string& uid) {
    const auto row = std::ranges::find_if(rows_, [&](const OutputRow& r) { return r.id() == uid; });
    if (row == rows_.end()) return;
    const AudioDevice device = row->device();
    if (!device.isAlive() || device.uid() != uid || !device.hasVolume()) {
        refresh();
        return;
    }
    setMessage(failureOf([&] { device.setVolume(volume); }));
    volumeChanged(device);
}

void SystemOutputControls::volumeChanged(const AudioDevice& device) {
    const auto uid = device.uid();
    const auto row = std::ranges::find_if(rows_, [&](const OutputRow& r) {
        return r.device() == device && r.id() == uid;
    });
    if (row == rows_.end()) return;
    const auto volume = device.volume();
    if (row->volume() == volume) return;
    auto rows = rows_;
    rows[static_cast<std::size_t>(row - rows_.begin())].setVolume(volume);
    setRows(std::move(rows));
}
