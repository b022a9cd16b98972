#include "VantrelAudio/RouteObservation.h"

#include <utility>

std::shared_ptr<RouteObservation> RouteObservation::make(
    const Subscribe& subscribe, Action refresh, std::function<void(const VantrelAudioError&)> onFailure) {
    std::shared_ptr<RouteObservation> observation(
        new RouteObservation(std::move(refresh), std::move(onFailure)));
    std::weak_ptr<RouteObservation> weak = observation;
    observation->unsubscribe_ = subscribe([weak] {
        if (auto self = weak.lock()) self->changed();
    });
    try {
        observation->refresh_();
    } catch (...) {
        if (auto unsubscribe = std::exchange(observation->unsubscribe_, nullptr)) unsubscribe();
        throw;
    }
    return observation;
}

RouteObservation::~RouteObservation() {
    if (auto unsubscribe = std::exchange(unsubscribe_, nullptr)) unsubscribe();
}

void RouteObservation::changed() {
    if (!unsubscribe_) return;
    try {
        refresh_();
    } catch (const VantrelAudioError& error) {
        auto unsubscribe = std::exchange(unsubscribe_, nullptr);
        unsubscribe();
        if (onFailure_) onFailure_(error);
    }
}
