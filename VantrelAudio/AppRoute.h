#pragma once
// AppRoute: sends the sound of one application (or, for a mirror, what the
// system plays to one device) to one or more chosen output devices, with its
// own volume.
//
// A route owns three audio objects, created in this order and destroyed in
// the reverse one: a process tap that captures the app's processes as a
// stereo mixdown and mutes them while it is read; a private aggregate device
// (the route device) holding the chosen outputs and the tap; and an IO block
// on the route device that copies the tap to every output with the route's
// gain (RouteRenderCallback, on the route's own serial IO queue).
//
// An app route follows its app: when the app's audio processes change, the
// tap is updated in place, or rebuilt when the new processes share none with
// the old; with no process left the route waits, audio closed, still
// listening. When an output goes away or the route cannot continue, it stops
// itself and reports the error once through onFailure.
//
// Main thread only, apart from the render callback. Held by shared_ptr;
// callbacks handed to listeners hold it weakly; releasing the last reference
// stops it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelAudio/AtomicGain.h"
#include "VantrelAudio/AudioDevice.h"
#include "VantrelAudio/AudioProcess.h"
#include "VantrelAudio/CapturePermission.h"
#include "VantrelAudio/Meter.h"
#include "VantrelAudio/PlayingRoute.h"
#include "VantrelAudio/RouteObservation.h"
#include "VantrelAudio/VantrelAudioError.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/PropertyList.h"

class AppRoute final : public PlayingRoute, public std::enable_shared_from_this<AppRoute> {
public:
    using Processes = std::vector<AudioProcess>;

    /// Routes every current and future audio process of `app`. Throws
    /// VantrelAudioError; the returned route is started.
    static std::shared_ptr<AppRoute> start(const std::string& app, const std::vector<AudioDevice>& outputs,
                                           CapturePermission::Status permission, float initialGain);
    static std::shared_ptr<AppRoute> start(const std::string& app, const AudioDevice& output);
    static std::shared_ptr<AppRoute> start(const std::string& app, const AudioDevice& output,
                                           CapturePermission::Status permission);
    /// Routes exactly `processes`, without following any app.
    static std::shared_ptr<AppRoute> start(const Processes& processes, const AudioDevice& output);
    static std::shared_ptr<AppRoute> start(const Processes& processes, const std::vector<AudioDevice>& outputs);
    /// Plays what the system sends to `source` on `destination` as well; the
    /// source keeps playing.
    static std::shared_ptr<AppRoute> mirror(const AudioDevice& source, const AudioDevice& destination);

    ~AppRoute() override;
    AppRoute(const AppRoute&) = delete;
    AppRoute& operator=(const AppRoute&) = delete;

    /// Non-finite becomes 1, negative 0, above 1 becomes 1; the render
    /// callback fades to it over 10 ms.
    void setGain(float gain) override;
    /// True once a fade to exactly 1.0 has been rendered to its end.
    bool hasRenderedUnityGain() const override;
    /// Open, or waiting for the app to play again.
    bool isRunning() const override;
    /// Ends everything; harmless to call again.
    void stop() override;

    const AudioDevice& output() const { return outputs_.front(); }
    const std::vector<AudioDevice>& outputs() const { return outputs_; }
    const Processes& processes() const { return processes_; }
    const std::optional<std::string>& appBundleID() const { return appBundleID_; }
    Meter& meter() const { return *meter_; }
    const std::optional<VantrelAudioError>& lastError() const { return lastError_; }
    std::optional<AudioStreamBasicDescription> tapFormat() const;

    std::function<void(const Processes&)> onProcessesChanged;
    std::function<void()> onOutputLost;
    std::function<void(const VantrelAudioError&)> onFailure;

    AudioObjectID tapIDForTesting() const { return tapID_; }
    AudioObjectID aggregateIDForTesting() const { return aggregateID_; }
    bool hasIOBlockForTesting() const { return procID_ != nullptr; }
    /// Frames of a 10 ms fade at `sampleRate`: 1 % of the rate rounded half
    /// away from zero, at least 1; 480 when the rate is unknown.
    static std::int64_t rampLength(Float64 sampleRate);
    /// The route device description for these outputs and tap.
    static PropertyList::Dictionary aggregateDescription(const std::string& uid,
                                                         const std::vector<std::string>& outputUIDs,
                                                         const std::string& tapUID);

private:
    AppRoute(Processes processes, std::vector<AudioDevice> outputs, float initialGain);
    static std::shared_ptr<AppRoute> startCore(Processes processes, std::vector<AudioDevice> outputs,
                                               CapturePermission::Status permission, float initialGain);

    void openAudio();
    void openAudio(CATapDescription tap);
    void closeAudio();
    void observeOutputs();
    void refreshProcesses();
    void update(const Processes& fresh);
    void replaceAudio(const Processes& fresh);
    void fail(const VantrelAudioError& error, bool outputLost);
    std::vector<int> checkLayout(const std::vector<std::string>& outputUIDs) const;

    Processes processes_;
    const std::vector<AudioDevice> outputs_;
    std::optional<std::string> appBundleID_;
    std::optional<VantrelAudioError> lastError_;
    const std::shared_ptr<Meter> meter_;
    AudioObjectID tapID_ = 0;
    AudioObjectID aggregateID_ = 0;
    AudioDeviceIOProcID procID_ = nullptr;
    bool running_ = false;
    std::optional<CATapDescription> tap_;
    std::shared_ptr<RouteObservation> processListener_;
    std::vector<std::shared_ptr<RouteObservation>> aliveListeners_;
    const std::shared_ptr<AtomicGain> gain_;
    std::shared_ptr<DispatchQueue> ioQueue_;
};
