#pragma once
// AudioPlaybackMonitor: decides whether sound is playing, for the menu-bar
// icon. It always knows whether another process has an output stream running
// (process flags, cheap, no permission). With the "System Audio Recording"
// permission it also measures the system output while such a stream runs —
// and only then — so that an open but silent stream reads as idle.
//
// Main thread only: the timers run on the main run loop and the listeners
// deliver on the main queue. Held by shared_ptr; the timers and listeners
// hold it weakly. Releasing it ends the timers, the listeners and the meter.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "VantrelAudio/AudioOutputMeter.h"
#include "VantrelAudio/AudioProcess.h"
#include "VantrelAudio/CapturePermission.h"
#include "VantrelAudio/HALListener.h"
#include "application/menubar/AudioPlaybackState.h"
#include "application/menubar/PlaybackActivity.h"
#include "platform/dispatch/Timer.h"

class AudioPlaybackMonitor : public std::enable_shared_from_this<AudioPlaybackMonitor> {
public:
    static constexpr double kMeterInterval = 0.15;
    static constexpr double kMeterTolerance = 0.025;
    static constexpr double kMeterRetryDelay = 3.0;

    /// `readStreamActivity`, when given, replaces the built-in check of the
    /// other processes' streams. `onChange` is called on every change of
    /// state. Checks once before returning.
    static std::shared_ptr<AudioPlaybackMonitor> make(CapturePermission::Status permission, double pollInterval,
                                                      std::function<bool()> readStreamActivity,
                                                      std::function<void(AudioPlaybackState)> onChange);
    ~AudioPlaybackMonitor();
    AudioPlaybackMonitor(const AudioPlaybackMonitor&) = delete;
    AudioPlaybackMonitor& operator=(const AudioPlaybackMonitor&) = delete;

    /// The owner sets a new status and then calls refresh().
    CapturePermission::Status permission;
    void refresh();

    AudioPlaybackState state() const noexcept { return state_; }
    bool isMeteringForTesting() const noexcept { return meter_ != nullptr; }
    const std::shared_ptr<Timer>& meterTimerForTesting() const noexcept { return timer_; }
    const std::shared_ptr<Timer>& streamPollForTesting() const noexcept { return streamPoll_; }
    std::size_t watchedProcessesForTesting() const noexcept { return activity_.size(); }
    const AudioOutputMeter* meterForTesting() const noexcept { return meter_.get(); }

private:
    AudioPlaybackMonitor(CapturePermission::Status status, std::function<bool()> readStreamActivity,
                         std::function<void(AudioPlaybackState)> onChange);
    bool otherProcessPlays();
    void readMeter();
    void change(AudioPlaybackState state);

    const pid_t ownPID_;
    const std::function<void(AudioPlaybackState)> onChange_;
    const std::function<bool()> readStreamActivity_;
    std::shared_ptr<HALListener> processList_;
    std::unordered_map<AudioProcess, std::shared_ptr<HALListener>> activity_;
    AudioPlaybackState state_ = AudioPlaybackState::idle;
    std::unique_ptr<AudioOutputMeter> meter_;
    double retryMeterAfter_ = 0;
    std::shared_ptr<Timer> timer_;
    std::shared_ptr<Timer> streamPoll_;
    PlaybackActivity signal_;
};
