#pragma once
// MultiOutput: one "Playing together" session, the system output heard on
// two or more devices at once.
//
// Stacked: a public stacked aggregate named "Vantrel" of the members becomes
// the system output; the previous output's UID is saved first
// ("MultiOutput.previousOutputUID") so that it comes back even after a
// crash (MultiOutputCleanup). AirPlay: when a member is an AirPlay device it
// must be the only one and already the system output; an AirPlayMirror then
// copies what the system sends it to the other members. AirPlay devices are
// never sub-devices of the program's aggregates.
//
// Also the composition rules shared by the route device of an app route and
// the stacked device: members without duplicates or the program's own
// devices, wired devices first (the first one keeps the clock), and the
// description dictionary the audio hardware is given.
//
// Main thread; held by shared_ptr. Releasing a session that is not stopped
// stops it without reporting; a replaced device the audio system still
// refuses to remove then joins the program's refused removals (HAL.h).

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VantrelAudio/AirPlayMirror.h"
#include "VantrelAudio/AudioDevice.h"
#include "VantrelAudio/MultiOutputCleanup.h"
#include "platform/foundation/PropertyList.h"
#include "platform/dispatch/Time.h"
#include "platform/foundation/UserDefaults.h"

/// The error of domain "Vantrel.MultiOutput": leaving stacked mode for
/// AirPlay mode while the old aggregate could not be removed (code 1); its
/// description is the first cleanup message.
class MultiOutputError : public std::runtime_error {
public:
    static constexpr std::string_view domain = "Vantrel.MultiOutput";
    MultiOutputError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}
    int code() const noexcept { return code_; }
    const char* localizedDescription() const noexcept { return what(); }

private:
    int code_;
};

class MultiOutput : public std::enable_shared_from_this<MultiOutput> {
public:
    enum class State { active, stopping, stopped };

    /// Begins a session on `members` (deduplicated, in clock order). Throws
    /// VantrelAudioError: needsTwoOutputs, selectAirPlayOutput, or coreAudio
    /// ("create multi-output device", "set default output", a mirror's).
    /// A failed start leaves no device of its own behind; one the hardware
    /// refuses to remove joins the program's refused removals.
    static std::shared_ptr<MultiOutput> start(const std::vector<AudioDevice>& members, UserDefaults& defaults);
    ~MultiOutput();
    MultiOutput(const MultiOutput&) = delete;
    MultiOutput& operator=(const MultiOutput&) = delete;

    /// Changes the members of an active session: in place when the hardware
    /// confirms the new composition within 500 ms, else on a new aggregate;
    /// or between stacked and AirPlay mode. Throws VantrelAudioError or
    /// MultiOutputError; the session is unchanged then.
    void update(const std::vector<AudioDevice>& members);
    /// Ends the session; each failure message goes to `report`. Returns
    /// whether the session is fully stopped: none of its devices remains,
    /// including those replaced by rebuilds in either mode. An incomplete
    /// stop has reported at least one message and is retried by the next
    /// call.
    bool stop(const std::function<void(const std::string&)>& report);

    /// The stacked aggregate, or the mirror's AirPlay source.
    AudioDevice device() const;
    const std::vector<AudioDevice>& members() const { return members_; }
    const std::vector<std::string>& memberUIDs() const { return memberUIDs_; }
    State state() const { return state_; }
    bool isStacked() const { return !mirror_; }
    /// The session is active and the system's default output is readable,
    /// non-zero and device().
    bool isSystemOutput() const;
    /// AirPlay mode: one peak per mirror route (reading resets them).
    std::optional<std::vector<float>> mirrorPeaks();
    const std::shared_ptr<AirPlayMirror>& mirrorForTesting() const { return mirror_; }
    /// Devices this session replaced whose removal the audio system refused;
    /// tried again at every change and every stop.
    const std::vector<MultiOutputCleanup::Device>& retiredForTesting() const { return retired_; }

    /// Called when an AirPlay-mode session fails by itself (it is stopped).
    std::function<void(const VantrelAudioError&)> onFailure;

    /// Removes multi-output devices an earlier run left behind; each problem
    /// goes to `report`. Returns the names of the devices removed.
    static std::vector<std::string> recoverAfterCrash(UserDefaults& defaults,
                                                      const std::function<void(const std::string&)>& report);

    static constexpr std::string_view uidPrefix = "app.qoval.vantrel.";
    static constexpr std::string_view deviceName = "Vantrel";

    /// Keeps the first device of each UID; drops devices whose UID is empty
    /// or unreadable and the program's own devices.
    static std::vector<AudioDevice> distinct(const std::vector<AudioDevice>& devices);

    /// Stable sort by connection: built-in, USB, HDMI and DisplayPort first;
    /// aggregate, virtual and other next; Bluetooth and AirPlay last.
    static std::vector<AudioDevice> orderedForClock(const std::vector<AudioDevice>& devices);
    /// The same order for any elements, given how to read each one's
    /// transport. Each transport is read exactly once, before sorting: a
    /// device can vanish between two reads, and a comparator whose answers
    /// change while the standard library sorts breaks the sort itself.
    template <class Element>
    static std::vector<Element> orderedForClock(
        std::vector<Element> elements, const std::function<AudioDevice::Transport(const Element&)>& transport) {
        std::vector<std::pair<int, std::size_t>> keys;
        keys.reserve(elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i) keys.emplace_back(clockClass(transport(elements[i])), i);
        std::stable_sort(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Element> ordered;
        ordered.reserve(elements.size());
        for (const auto& [key, index] : keys) ordered.push_back(std::move(elements[index]));
        return ordered;
    }

    /// The stacked, public aggregate of `memberUIDs` with the first as clock.
    static PropertyList::Dictionary description(const std::string& uid,
                                                const std::vector<std::string>& memberUIDs);

    /// Writes a new composition and waits up to `timeout` for the full
    /// sub-device list to match. `observe` registers a listener signalling
    /// on every change and returns its cancellation; `write` returns false
    /// when the hardware refused. Throws what `observe` throws.
    static bool applyComposition(Nanos timeout, const std::function<std::function<void()>(std::function<void()>)>& observe,
                                 const std::function<bool()>& write, const std::function<bool()>& matches);

private:
    MultiOutput(std::vector<AudioDevice> members, std::vector<std::string> memberUIDs, UserDefaults& defaults);
    static MultiOutputCleanup::Device startStacked(const std::vector<std::string>& uids, UserDefaults& defaults);
    static MultiOutputCleanup::Device create(const std::vector<std::string>& uids);
    void updateStacked(const std::vector<std::string>& uids);
    void rebuild(const std::vector<std::string>& uids);
    /// Removes a device the session no longer plays on, or keeps it for
    /// removeRetired() when the audio system refuses.
    void retire(const MultiOutputCleanup::Device& device);
    /// Tries again to remove the retired devices; true when none is left.
    bool removeRetired(const std::function<void(const std::string&)>& report);
    void observeMirror();
    static int clockClass(AudioDevice::Transport transport) noexcept;

    std::vector<AudioDevice> members_;
    UserDefaults& defaults_;
    // The playback: the stacked aggregate, or (AirPlay mode) the mirror.
    MultiOutputCleanup::Device stacked_;
    std::shared_ptr<AirPlayMirror> mirror_;
    std::vector<std::string> memberUIDs_;
    // Public devices left over from rebuilds: they must not outlive the
    // session, or the user is left with an output device of ours that plays
    // nothing.
    std::vector<MultiOutputCleanup::Device> retired_;
    const MultiOutputCleanup& cleanup_;
    State state_ = State::active;
};
