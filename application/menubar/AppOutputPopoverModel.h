#pragma once
// AppOutputPopoverModel: publishes the popover's state to its views, and
// gives each application's volume slider a two-way binding that hands on
// values rounded to hundredths. Main thread.

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "application/menubar/AppOutputPopoverState.h"

class AppOutputPopoverModel {
public:
    /// A slider's value: read from the current state, written through a
    /// change action.
    struct Binding {
        std::function<float()> get;
        std::function<void(float)> set;
    };

    const AppOutputPopoverState& state() const { return state_; }
    /// Every assignment is announced to the observers, after it is made.
    void setState(AppOutputPopoverState state);
    /// Returns a token for removeObserver(); a view that goes before the
    /// model removes itself with it.
    std::size_t addObserver(std::function<void()> observer) {
        observers_.emplace(nextObserver_, std::move(observer));
        return nextObserver_++;
    }
    void removeObserver(std::size_t token) { observers_.erase(token); }

    /// Reads the volume of the app of `app`'s id in the current state (or
    /// `app`'s own when it is no longer listed); writes `change(id, value)`
    /// with the value rounded to the nearest hundredth, halves away from 0.
    Binding appVolumeBinding(const AppOutputPopoverState::App& app,
                             std::function<void(const std::string&, float)> change) const;

    static float roundedVolume(float value);

private:
    AppOutputPopoverState state_;
    std::map<std::size_t, std::function<void()>> observers_;
    std::size_t nextObserver_ = 0;
};
