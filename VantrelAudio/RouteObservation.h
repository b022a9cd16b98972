#pragma once
// RouteObservation: re-runs a refresh on every change it is subscribed to,
// and ends itself at the first refresh that fails, reporting that error once
// after its listeners are gone. It ends when dropped; it never resubscribes.
// Main thread.

#include <functional>
#include <memory>

#include "VantrelAudio/VantrelAudioError.h"

class RouteObservation : public std::enable_shared_from_this<RouteObservation> {
public:
    using Action = std::function<void()>;
    /// Receives the change action, subscribes it (typically to HALListeners)
    /// and returns the action that unsubscribes. May throw.
    using Subscribe = std::function<Action(Action changed)>;

    /// Subscribes and runs `refresh` once at once. Throws what `subscribe`
    /// or the first refresh throws; nothing stays subscribed then, and
    /// `onFailure` is not called for it.
    static std::shared_ptr<RouteObservation> make(const Subscribe& subscribe, Action refresh,
                                                  std::function<void(const VantrelAudioError&)> onFailure);
    ~RouteObservation();
    RouteObservation(const RouteObservation&) = delete;
    RouteObservation& operator=(const RouteObservation&) = delete;

    bool isSubscribed() const noexcept { return static_cast<bool>(unsubscribe_); }

private:
    RouteObservation(Action refresh, std::function<void(const VantrelAudioError&)> onFailure)
        : refresh_(std::move(refresh)), onFailure_(std::move(onFailure)) {}
    void changed();

    Action unsubscribe_;
    Action refresh_;
    std::function<void(const VantrelAudioError&)> onFailure_;
};
