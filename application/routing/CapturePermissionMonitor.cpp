/*
 * Keeps a permission status current by launching the program's own executable as a child and
 * decoding its exit code. The timer, the system notification and callers enter through check();
 * the answer returns on the main queue to finish(), and change() stores it and tells the observer.
 * reading_ and readAgain_ keep children from overlapping.
 */
#include "application/routing/CapturePermissionMonitor.h"

#include "application/launch/Launch.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Notify.h"
#include "platform/foundation/Task.h"

using Status = CapturePermission::Status;

std::shared_ptr<CapturePermissionMonitor> CapturePermissionMonitor::make() {
    std::shared_ptr<CapturePermissionMonitor> monitor(new CapturePermissionMonitor());
    monitor->status_ = CapturePermission::status();
    std::weak_ptr<CapturePermissionMonitor> weak = monitor;
    if (notify_register_dispatch(kChangeNotification, &monitor->token_, DispatchQueue::main(), [weak](int) {
            if (auto self = weak.lock()) self->check();
        }) != NOTIFY_STATUS_OK) {
        // With -1, stop() has nothing to cancel, and the shorter interval below makes up for the
        // absent notification.
        monitor->token_ = -1;
    }
    const double interval = monitor->token_ != -1 ? 60.0 : 3.0;
    monitor->timer_ = Timer::scheduledRepeating(fromSeconds(interval), fromSeconds(interval / 10), [weak] {
        if (auto self = weak.lock()) self->check();
    });
    monitor->check();
    return monitor;
}

CapturePermissionMonitor::~CapturePermissionMonitor() { stop(); }

void CapturePermissionMonitor::stop() {
    stopped_ = true;
    if (timer_) timer_->invalidate();
    if (token_ != -1) {
        notify_cancel(token_);
        token_ = -1;
    }
}

void CapturePermissionMonitor::check() {
    if (stopped_) return;
    const auto& executable = Bundle::main().executablePath();
    if (!executable || executable->empty()) return;
    if (reading_) {
        readAgain_ = true;
        return;
    }
    auto task = Task::make(*executable, {Launch::kPermissionProbeArgument});
    std::weak_ptr<CapturePermissionMonitor> weak = shared_from_this();
    task->terminationHandler = [weak](Task::TerminationReason reason, int code) {
        std::optional<Status> answer;
        // Exit codes 20 to 22 map to status values 0 to 2, so 21 gives value 1. A signal or
        // another code leaves the answer empty, and finish() then keeps the current status.
        if (reason == Task::TerminationReason::exit && code >= 20 && code <= 22) {
            answer = static_cast<Status>(code - 20);
        }
        DispatchQueue::main()->async([weak, answer] {
            if (auto self = weak.lock()) self->finish(answer);
        });
    };
    reading_ = true;
    try {
        task->launch();
    } catch (const std::system_error&) {
        // No child will report back after a failed launch, so the flag is cleared here; left set,
        // it would block later checks.
        reading_ = false;
        if (stopped_) return;
        if (readAgain_) {
            readAgain_ = false;
            check();
        }
    }
}

void CapturePermissionMonitor::finish(std::optional<Status> answer) {
    reading_ = false;
    if (stopped_) return;
    // This answer may predate the event that asked for another check, so it is discarded and a new
    // child decides.
    if (readAgain_) {
        readAgain_ = false;
        check();
        return;
    }
    if (!answer) return;
    if (*answer == Status::unknown) {
        // A child that cannot tell does not undo what the user just answered;
        // only a definite answer of a child replaces the recorded one.
        if (recentRequestResult_) answer = recentRequestResult_;
    } else {
        recentRequestResult_.reset();
    }
    change(*answer);
}

void CapturePermissionMonitor::recordRequestResult(bool granted) {
    if (stopped_) return;
    recentRequestResult_ = granted ? Status::authorized : Status::denied;
    change(*recentRequestResult_);
    // If a child is already running, this sets readAgain_, so its older answer is thrown away and
    // cannot override the one just recorded.
    check();
}

void CapturePermissionMonitor::change(Status status) {
    if (status == status_) return;
    status_ = status;
    if (onChange) onChange();
}
