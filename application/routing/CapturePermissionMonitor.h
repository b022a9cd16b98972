#pragma once
// CapturePermissionMonitor: the live, trusted "System Audio Recording"
// status. The in-process answer of the privacy store is not trusted to
// follow changes, so the monitor re-reads it in a fresh child process — the
// program's own executable in its permission-check mode — every 60 s, and
// whenever the system announces a change of privacy settings (every 3 s when
// that announcement cannot be registered for). At most one child runs at a
// time; checks asked for meanwhile fold into one more.
//
// Main thread only. Held by shared_ptr; the timer, the notification and the
// child's answer hold it weakly. After stop() nothing changes and nobody is
// called.

#include <functional>
#include <memory>
#include <optional>

#include "VantrelAudio/CapturePermission.h"
#include "platform/dispatch/Timer.h"

class CapturePermissionMonitor : public std::enable_shared_from_this<CapturePermissionMonitor> {
public:
    static constexpr const char* kChangeNotification = "com.apple.tcc.access.changed";

    static std::shared_ptr<CapturePermissionMonitor> make();
    ~CapturePermissionMonitor();
    CapturePermissionMonitor(const CapturePermissionMonitor&) = delete;
    CapturePermissionMonitor& operator=(const CapturePermissionMonitor&) = delete;

    CapturePermission::Status status() const { return status_; }
    /// Called after each change of status.
    std::function<void()> onChange;

    /// Starts a child-process check now (or once the running one ends).
    void check();
    /// Applies the answer of a permission request at once, then checks.
    void recordRequestResult(bool granted);
    void stop();

    bool isNotificationRegistered() const { return token_ != -1; }
    const std::shared_ptr<Timer>& timerForTesting() const { return timer_; }

private:
    CapturePermissionMonitor() = default;
    void finish(std::optional<CapturePermission::Status> answer);
    void change(CapturePermission::Status status);

    CapturePermission::Status status_ = CapturePermission::Status::unknown;
    int token_ = -1;
    std::shared_ptr<Timer> timer_;
    bool reading_ = false;
    bool readAgain_ = false;
    bool stopped_ = false;
    std::optional<CapturePermission::Status> recentRequestResult_;
};
