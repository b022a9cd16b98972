/*
 * Turns stream activity, the capture permission and a level meter into one playback state,
 * reported when it changes. The poll and the process listeners all lead to refresh, which creates
 * or drops the meter; while the meter exists, its own timer calls readMeter, which chooses between
 * signal and idle. A meter that cannot be created leaves the state at streamOpen until a later
 * refresh succeeds. Callbacks lock a weak reference first, so one that arrives after the last
 * release does nothing.
 */
#include "application/menubar/AudioPlaybackMonitor.h"

#include <unistd.h>

#include <algorithm>

#include "VantrelAudio/VantrelAudioError.h"
#include "platform/foundation/SystemLog.h"

namespace {

double uptime() { return toSeconds(RunLoop::main().now()); }

}  // namespace

AudioPlaybackMonitor::AudioPlaybackMonitor(CapturePermission::Status status, std::function<bool()> readStreamActivity,
                                           std::function<void(AudioPlaybackState)> onChange)
    : permission(status),
      ownPID_(getpid()),
      onChange_(std::move(onChange)),
      readStreamActivity_(std::move(readStreamActivity)) {}

std::shared_ptr<AudioPlaybackMonitor> AudioPlaybackMonitor::make(CapturePermission::Status permission,
                                                                 double pollInterval,
                                                                 std::function<bool()> readStreamActivity,
                                                                 std::function<void(AudioPlaybackState)> onChange) {
    // The constructor is private, so make_shared could not reach it. The weak reference below
    // needs this shared_ptr, which is why listeners and timers are set up here and not in the
    // constructor.
    std::shared_ptr<AudioPlaybackMonitor> monitor(
        new AudioPlaybackMonitor(permission, std::move(readStreamActivity), std::move(onChange)));
    std::weak_ptr<AudioPlaybackMonitor> weak = monitor;
    const auto refreshWeak = [weak] {
        if (auto self = weak.lock()) self->refresh();
    };
    if (!monitor->readStreamActivity_) {
        // Without the listener the poll below still notices every change
        // within one interval.
        try {
            monitor->processList_ = HALListener::processes(refreshWeak);
        } catch (const VantrelAudioError&) {
        }
    }
    // The tolerance is a tenth of the interval: a poll every 2 seconds may be 0.2 seconds off.
    monitor->streamPoll_ = Timer::scheduledRepeating(fromSeconds(pollInterval), fromSeconds(pollInterval / 10),
                                                     refreshWeak);
    monitor->refresh();
    return monitor;
}

AudioPlaybackMonitor::~AudioPlaybackMonitor() {
    if (timer_) timer_->invalidate();
    if (streamPoll_) streamPoll_->invalidate();
}

bool AudioPlaybackMonitor::otherProcessPlays() {
    std::vector<AudioProcess> others = AudioProcess::all();
    std::erase_if(others, [this](const AudioProcess& process) { return process.pid() == ownPID_; });
    // Dropping the entries of processes that have gone releases their listeners and keeps the map
    // from growing; the loop below then adds only processes without an entry.
    std::erase_if(activity_, [&others](const auto& entry) {
        return std::find(others.begin(), others.end(), entry.first) == others.end();
    });
    for (const AudioProcess& process : others) {
        if (activity_.contains(process)) continue;
        std::weak_ptr<AudioPlaybackMonitor> weak = shared_from_this();
        try {
            activity_.emplace(process, HALListener::isPlaying(process, [weak] {
                                  if (auto self = weak.lock()) self->refresh();
                              }));
        } catch (const VantrelAudioError&) {
            // No entry: the next check tries again.
        }
    }
    // The answer is read from the processes now, not from the listeners, so a process whose
    // listener failed still counts.
    return std::any_of(others.begin(), others.end(), [](const AudioProcess& process) { return process.isPlaying(); });
}

void AudioPlaybackMonitor::refresh() {
    // onChange may release the owner's last reference.
    const auto keepAlive = shared_from_this();
    const bool open = readStreamActivity_ ? readStreamActivity_() : otherProcessPlays();
    if (open && permission == CapturePermission::Status::authorized) {
        // Returns early when measurement is already running, or when the last failure is less than
        // kMeterRetryDelay old: after a failure at 10.0 the next attempt waits until 13.0.
        if (meter_ || uptime() < retryMeterAfter_) return;
        try {
            meter_ = std::make_unique<AudioOutputMeter>();
        } catch (const VantrelAudioError& error) {
            retryMeterAfter_ = uptime() + kMeterRetryDelay;
            // Repeated failures with the state already at streamOpen are neither logged nor
            // announced again.
            if (state_ != AudioPlaybackState::streamOpen) {
                SystemLog::log("[playback] " + error.errorDescription());
                change(AudioPlaybackState::streamOpen);
            }
            return;
        }
        // The timer starts before onChange runs, so that a refresh made from
        // onChange finds the measurement complete and can end it.
        std::weak_ptr<AudioPlaybackMonitor> weak = keepAlive;
        timer_ = Timer::scheduledRepeating(fromSeconds(kMeterInterval), fromSeconds(kMeterTolerance), [weak] {
            if (auto self = weak.lock()) self->readMeter();
        });
        // Until the first reading proves there is sound, a stream being measured counts as idle,
        // so streamOpen does not linger.
        if (state_ != AudioPlaybackState::idle) change(AudioPlaybackState::idle);
        return;
    }
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
    meter_.reset();
    // Clearing the retry time and the signal history lets the next stream start measuring at once,
    // without the delay or levels of the last one.
    retryMeterAfter_ = 0;
    signal_ = PlaybackActivity{};
    const auto next = open ? AudioPlaybackState::streamOpen : AudioPlaybackState::idle;
    if (next != state_) change(next);
}

void AudioPlaybackMonitor::readMeter() {
    if (!meter_) return;
    const float peak = meter_->meter().read().peak;
    const bool playing = signal_.update(peak, uptime());
    const auto next = playing ? AudioPlaybackState::signal : AudioPlaybackState::idle;
    if (next != state_) change(next);
}

void AudioPlaybackMonitor::change(AudioPlaybackState state) {
    state_ = state;
    if (onChange_) onChange_(state);
}
