/*
 * Keeps one mirror route per further device beside an AirPlay source and ends them together.
 * make() subscribes to changes of the system output before update() builds the routes, and
 * update() refuses to work without that subscription. An error from the subscription or from a
 * route goes to fail(), which keeps the first one, stops everything and then calls onFailure.
 */
#include "VantrelAudio/AirPlayMirror.h"

#include "VantrelAudio/HAL.h"
#include "VantrelAudio/HALListener.h"

std::shared_ptr<AirPlayMirror> AirPlayMirror::make(const AudioDevice& source,
                                                   const std::vector<AudioDevice>& members) {
    std::shared_ptr<AirPlayMirror> mirror(new AirPlayMirror(source));
    // Weak, because the mirror owns selection_: a strong capture would form a cycle and the
    // destructor would not run.
    std::weak_ptr<AirPlayMirror> weak = mirror;
    mirror->selection_ = RouteObservation::make(
        [](RouteObservation::Action changed) -> RouteObservation::Action {
            auto listener = HALListener::systemOutput(std::move(changed));
            return [listener] { listener->cancel(); };
        },
        [weak] {
            if (auto self = weak.lock()) self->checkSource();
        },
        [weak](const VantrelAudioError& error) {
            if (auto self = weak.lock()) self->fail(error);
        });
    // If this throws, the last reference goes and the destructor ends the watch.
    mirror->update(members);
    return mirror;
}

AirPlayMirror::~AirPlayMirror() { stop(); }

void AirPlayMirror::checkSource() const {
    const auto alive = HAL::scalar<UInt32>(source_.id(), HAL::address(kAudioDevicePropertyDeviceIsAlive));
    const auto current = HAL::scalar<UInt32>(kAudioObjectSystemObject,
                                             HAL::address(kAudioHardwarePropertyDefaultOutputDevice));
    // A value that cannot be read counts as a lost source.
    if (!alive || *alive == 0 || !current || *current == 0 || *current != source_.id()) {
        throw VantrelAudioError::selectAirPlayOutput();
    }
}

void AirPlayMirror::update(const std::vector<AudioDevice>& members) {
    // Without its watch on the system output a mirror could play on long
    // after the AirPlay device stopped being the output.
    if (failure_) throw *failure_;
    if (!selection_) throw VantrelAudioError::selectAirPlayOutput();
    // Built aside: if a new route or checkSource() throws, routes_ stays as it was and the new
    // routes stop as this map is destroyed.
    std::map<AudioObjectID, std::shared_ptr<AppRoute>> fresh;
    std::weak_ptr<AirPlayMirror> weak = shared_from_this();
    for (const auto& member : members) {
        // Skips the source, which already plays the sound, and members listed twice.
        if (member == source_ || fresh.contains(member.id())) continue;
        if (const auto it = routes_.find(member.id()); it != routes_.end()) {
            fresh.emplace(member.id(), it->second);
            continue;
        }
        auto route = AppRoute::mirror(source_, member);
        route->onFailure = [weak](const VantrelAudioError& error) {
            if (auto self = weak.lock()) self->fail(error);
        };
        fresh.emplace(member.id(), std::move(route));
    }
    checkSource();
    // Routes of members no longer listed end here, whoever else holds them.
    for (auto& [id, route] : routes_) {
        if (!fresh.contains(id)) route->stop();
    }
    routes_ = std::move(fresh);
}

void AirPlayMirror::stop() {
    selection_.reset();
    for (auto& [id, route] : routes_) route->stop();
    routes_.clear();
}

void AirPlayMirror::fail(const VantrelAudioError& error) {
    // Stopping can follow only the first error; later ones are dropped.
    if (failure_) return;
    failure_ = error;
    auto self = shared_from_this();  // the callback may drop the last reference
    stop();
    if (onFailure) onFailure(error);
}

std::vector<float> AirPlayMirror::peaks() {
    std::vector<float> values;
    // The values follow the order of routes(), by ascending device id.
    for (auto& [id, route] : routes_) values.push_back(route->meter().read().peak);
    return values;
}
