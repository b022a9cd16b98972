/*
 * Ties a refresh action to a subscription whose life is that of the object. A held unsubscribe
 * action means the observation is active; taking it out with exchange ends it and ensures it is
 * run only once.
 */
#include "VantrelAudio/RouteObservation.h"

#include <optional>
#include <string>
#include <utility>

std::shared_ptr<RouteObservation> RouteObservation::make(
    const Subscribe& subscribe, Action refresh, std::function<void(const VantrelAudioError&)> onFailure) {
    // The constructor is private, so make_shared could not reach it.
    std::shared_ptr<RouteObservation> observation(
        new RouteObservation(std::move(refresh), std::move(onFailure)));
    // A strong capture could form a cycle through the stored unsubscribe action and keep the
    // observation alive. Locking also holds the object until changed() returns, even if the
    // refresh drops its last other owner.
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
    // Changes delivered before make() has stored the unsubscribe action, or after the observation
    // ended, are ignored.
    if (!unsubscribe_) return;
    std::optional<VantrelAudioError> failure;
    try {
        refresh_();
        return;
    } catch (const VantrelAudioError& error) {
        failure = error;
    } catch (const std::exception& error) {
        // Anything else a refresh throws (an allocation that failed, say)
        // ends the observation just the same, reported in the engine's terms.
        failure = VantrelAudioError::coreAudio(std::string("refresh the route: ") + error.what(),
                                               kAudioHardwareUnspecifiedError);
    } catch (...) {
        failure = VantrelAudioError::coreAudio("refresh the route", kAudioHardwareUnspecifiedError);
    }
    // The member is emptied first, so isSubscribed() is already false when onFailure_ runs.
    auto unsubscribe = std::exchange(unsubscribe_, nullptr);
    unsubscribe();
    if (onFailure_) onFailure_(*failure);
}
