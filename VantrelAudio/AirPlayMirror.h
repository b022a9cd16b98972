#pragma once
// AirPlayMirror: plays what the system sends to an AirPlay device — which
// must stay the system output — on further devices too, through one mirror
// route per further device. It stops itself and reports once when the
// system output moves away from the AirPlay device, when that device stops
// being alive, or when one of its routes fails. Main thread; held by
// shared_ptr, callbacks hold it weakly.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "VantrelAudio/AppRoute.h"
#include "VantrelAudio/AudioDevice.h"
#include "VantrelAudio/RouteObservation.h"
#include "VantrelAudio/VantrelAudioError.h"

class AirPlayMirror : public std::enable_shared_from_this<AirPlayMirror> {
public:
    /// Watches the system output and builds routes to every member except
    /// the source. Throws VantrelAudioError (selectAirPlayOutput when the
    /// source is not the system output, or a route's error).
    static std::shared_ptr<AirPlayMirror> make(const AudioDevice& source, const std::vector<AudioDevice>& members);
    ~AirPlayMirror();
    AirPlayMirror(const AirPlayMirror&) = delete;
    AirPlayMirror& operator=(const AirPlayMirror&) = delete;

    /// Changes the further devices; existing routes of kept members stay.
    /// A stopped or failed mirror is never revived: it throws the error it
    /// failed with (selectAirPlayOutput once stopped) and builds nothing.
    void update(const std::vector<AudioDevice>& members);
    void stop();
    /// One peak per route (each read resets that route's meter).
    std::vector<float> peaks();

    const AudioDevice& source() const { return source_; }
    const std::map<AudioObjectID, std::shared_ptr<AppRoute>>& routes() const { return routes_; }

    std::function<void(const VantrelAudioError&)> onFailure;

private:
    explicit AirPlayMirror(const AudioDevice& source) : source_(source) {}
    void checkSource() const;
    void fail(const VantrelAudioError& error);

    const AudioDevice source_;
    std::map<AudioObjectID, std::shared_ptr<AppRoute>> routes_;
    std::shared_ptr<RouteObservation> selection_;
    std::optional<VantrelAudioError> failure_;
};
