#pragma once
// SystemOutputControls: the model behind the system output section of the
// popover. It lists the connected outputs with their volumes, keeps the
// devices the user ticked, and starts, changes and stops "Playing together"
// (a MultiOutput session) on them. It keeps the session in line with the
// hardware: when members disconnect it shrinks the session, or suspends it
// when fewer than two are left, and resumes when they return; when the user
// moves the system output to an unrelated device it gives up.
//
// Observing: rows, selection, active, message and intent are published.
// Each observer added with addObserver() is called with the field just
// before that field takes a different value, so the old value is still
// readable; assigning the value a field already has announces nothing. The
// view re-reads what it shows when called.
//
// Rows are only built while the popover is visible or the rows are
// followed. Device-list and system-output notifications fold into one
// refresh 0.25 s after the last of a burst, on the main queue; while no one
// shows the rows and nothing is playing together or waiting, nothing is
// scheduled at all.
//
// Main thread only. Held by shared_ptr; listeners, scheduled work and the
// session's failure callback hold it weakly. Releasing the controls
// releases the session, which ends itself.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VantrelAudio/AudioDevice.h"
#include "VantrelAudio/HALListener.h"
#include "application/systemoutput/OutputRow.h"
#include "application/systemoutput/SystemMultiOutputIntent.h"
#include "application/systemoutput/VolumeWatch.h"
#include "platform/dispatch/DispatchWorkItem.h"

class MultiOutput;

class SystemOutputControls : public std::enable_shared_from_this<SystemOutputControls> {
public:
    using UIDs = std::set<std::string>;
    using OutputName = std::function<std::string(const AudioDevice&)>;

    /// An automatic start or update of playing together: the members and
    /// the system output it was tried with.
    struct AutomaticAttempt {
        UIDs members;
        std::optional<std::string> systemOutput;
        bool operator==(const AutomaticAttempt&) const = default;
    };

    enum class Field { rows, selection, active, message, intent };
    using Observer = std::function<void(Field)>;

    static constexpr const char* kChooseTwoMessage = "Choose at least two connected output devices.";

    /// `outputName` names the rows (AirPlay receivers by their lookup names).
    /// Listens to the device list and the system output.
    static std::shared_ptr<SystemOutputControls> make(OutputName outputName);
    ~SystemOutputControls();
    SystemOutputControls(const SystemOutputControls&) = delete;
    SystemOutputControls& operator=(const SystemOutputControls&) = delete;

    /// The output devices, in the order a file browser lists their names.
    const std::vector<OutputRow>& rows() const noexcept { return rows_; }
    /// The devices ticked in the list.
    const UIDs& selection() const noexcept { return selection_; }
    void setSelection(UIDs selection);
    /// The members of the running session; empty without one.
    const UIDs& active() const noexcept { return active_; }
    /// What the section says under the list, if anything.
    const std::optional<std::string>& message() const noexcept { return message_; }
    const SystemMultiOutputIntent& intent() const noexcept { return intent_; }
    const std::shared_ptr<MultiOutput>& session() const noexcept { return session_; }

    /// Returns a token for removeObserver().
    std::size_t addObserver(Observer observer);
    void removeObserver(std::size_t token);

    /// Whether the popover is on screen; set it before refresh() on showing.
    bool visible() const noexcept { return visible_; }
    void setVisible(bool visible) noexcept { visible_ = visible; }
    /// The popover closed: not visible, and no device volume is watched
    /// unless the rows are followed.
    void hide();
    /// Whether something besides the popover (the control interface) shows
    /// the rows: they are then kept up to date, with the devices' volumes
    /// watched, whether the popover is visible or not.
    bool followed() const noexcept { return followed_; }
    void setFollowed(bool followed);

    /// Re-reads the devices and the system output, follows them with the
    /// session, and rebuilds the rows when visible.
    void refresh();
    /// Plays together on the ticked devices, or changes the running session
    /// to them.
    void apply();
    /// Stops playing together and forgets the request.
    void stopPlayback();
    /// Sets the volume of the device of the row `uid`.
    void setVolume(float volume, const std::string& uid);

    const std::optional<AutomaticAttempt>& failedAttemptForTesting() const { return failedAttempt_; }
    int failedAttemptCountForTesting() const { return failedAttemptCount_; }
    bool isRefreshPendingForTesting() const { return pending_ && !pending_->isCancelled(); }
    const VolumeWatch* volumeWatchForTesting() const { return volumeWatch_.get(); }

private:
    explicit SystemOutputControls(OutputName outputName);
    void install();
    bool showsRows() const noexcept { return visible_ || followed_; }
    void scheduleRefresh(double seconds);
    void followDevices(const std::vector<AudioDevice>& devices, const UIDs& available,
                       const std::optional<std::string>& current);
    /// Plays together on `members`: changes the session, or starts one once
    /// an earlier session has finished ending. Returns the user-facing text
    /// of what went wrong, if anything did; `members` are not active then.
    std::optional<std::string> startOrUpdate(const std::vector<AudioDevice>& members);
    void suspendPlayback(const UIDs& returning, bool keepFailedAttempt = false);
    /// Ends the session. One whose end does not finish is kept, claiming
    /// none of its devices, and tried again on a timer; `retrying` such an
    /// end does not say again what it already says.
    bool endSession(bool retrying = false);
    /// Tries again to end a session whose end did not finish; once it has
    /// ended, does what stopping left undone.
    bool finishEnding();
    void volumeChanged(const AudioDevice& device);

    void announce(Field field);
    void setRows(std::vector<OutputRow> rows);
    void setActive(UIDs active);
    void setMessage(std::optional<std::string> message);
    void setIntent(SystemMultiOutputIntent intent);

    std::vector<OutputRow> rows_;
    UIDs selection_;
    UIDs active_;
    std::optional<std::string> message_;
    SystemMultiOutputIntent intent_;
    std::shared_ptr<MultiOutput> session_;
    bool visible_ = false;
    bool followed_ = false;
    HALListener::List listeners_;
    std::shared_ptr<DispatchWorkItem> pending_;
    std::optional<std::string> lastSystemUID_;
    UIDs lastAvailable_;
    std::optional<AutomaticAttempt> failedAttempt_;
    int failedAttemptCount_ = 0;
    // A suspension made while its session could not end yet returns to the
    // output that end leaves, once it is over.
    bool fallbackAfterEnd_ = false;
    // Timed retries left for an end that did not finish.
    int endRetriesLeft_ = 0;
    const OutputName outputName_;
    std::unique_ptr<VolumeWatch> volumeWatch_;

    std::map<std::size_t, Observer> observers_;
    std::size_t nextObserver_ = 0;
};
