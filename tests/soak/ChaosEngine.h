#pragma once
// The chaos soak's events and invariants, shared by the in-process soak and
// the chaos program that the kill-and-restart soak runs and kills.
//
// It drives the menu-bar controller with its routing controller, saved rules
// and volumes and playing together, on the simulated Mac in virtual time,
// with a random stream of events — devices coming and going (also in the
// middle of a pass), apps and their helpers starting and stopping sound, the
// system output moving, the AirPlay receiver reconnecting under a new
// session UID, rules, volumes and the permission changing, playing together
// started, changed and stopped, HAL calls failing with random statuses and
// composition changes confirmed late or never.
//
// After every event each tap, aggregate and IO block must have an owner, no
// process may be captured twice and no running route may play to a device
// that is gone; once the faults are over and the retries have run, no
// listener may be left on a vanished device or process, every waiting app
// must show exactly its status text, the system output must not be left on
// a device of the program's own without its session, and the saved rules and
// volumes, in memory and on disk, must be what the soak chose.
//
// The same seed gives the same events. Main thread, the loop's own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "VantrelAudio/AppRoute.h"
#include "application/menubar/MenuBarController.h"
#include "application/routing/SavedRoutes.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "tests/support/StandInStatusItem.h"

class ChaosEngine {
public:
    enum class Event {
        plug,
        unplug,
        unplugMidPass,
        soundStarts,
        soundStops,
        helperAppears,
        helperLeaves,
        systemOutputMoves,
        airPlayReconnects,
        toggleRule,
        clearRule,
        moveVolume,
        flipPermission,
        playTogether,
        changePlayingTogether,
        stopPlayingTogether,
        halFaults,
        lateConfirmation,
        popover,
    };
    static const char* name(Event event);

    /// Rules by app as the soak compares them: each target by its device's
    /// UID, or by the AirPlay receiver whatever session UID it had.
    using KeyedRules = std::map<std::string, std::vector<std::string>>;
    using Volumes = std::map<std::string, float>;

    struct Setup {
        sim::SimulatedAudioHardware& hardware;
        /// The virtual-time main loop.
        RunLoop& loop;
        /// Made by the owner before the first step, and kept by it.
        std::shared_ptr<MenuBarController>& controller;
        StandInStatusItem& item;
        /// The settings file the controller's saved choices live in.
        std::filesystem::path settings;
        /// Makes the privacy store answer "granted" or "denied".
        std::function<void(const std::string& decision)> setPermission;
        std::uint64_t seed = 1;
        /// Whether the AirPlay receiver reconnects under new session UIDs.
        /// Where the program starts again on a world of its own, a receiver
        /// under such a UID is not there, and an output saved as it cannot
        /// come back.
        bool reconnectsAirPlay = true;
        /// Told, before each event, before each choice of rules or volumes
        /// reaches the program and after each move of the system output,
        /// what the user has then (the lines below); may be empty.
        std::function<void(const std::string& line)> announce;
    };

    explicit ChaosEngine(Setup setup);
    ChaosEngine(const ChaosEngine&) = delete;
    ChaosEngine& operator=(const ChaosEngine&) = delete;

    /// The user once picked the AirPlay receiver in Control Center (so the
    /// log tells which receiver is behind its session device) and then went
    /// back to the output they had.
    void pickReceiverOnce();
    /// Takes the rules and volumes the settings hold as what the user chose.
    void adoptSaved();

    /// Moves virtual time with the devices' clocks running, so that IO
    /// blocks run on their queues while the main thread changes things.
    void run(double seconds);

    /// One event, then the checks: at once, and once calm. Returns what is
    /// wrong, each naming the seed, the event and when. May throw what the
    /// program throws; describe() names the event then.
    std::vector<std::string> step(std::uint64_t index);
    /// The checks that hold once calm, with nothing happening.
    std::vector<std::string> checkCalm();
    /// "seed S, event I (kind and detail)".
    std::string describe(std::uint64_t index) const;

    std::uint64_t seed() const { return seed_; }
    /// The whole number in the environment variable, or `fallback` when it
    /// is unset or empty; throws std::invalid_argument naming the variable
    /// when it holds anything else ("1e4", "abc").
    static std::uint64_t setting(const char* variable, std::uint64_t fallback);

    // What the announcements say, so that a reader of them can compare.
    static std::string describe(const KeyedRules& rules);
    static std::string describe(const Volumes& volumes);
    /// The rules as they compare, with `airPlayUIDs` the session UIDs the
    /// receiver had.
    static KeyedRules keyed(const SavedRoutes::Rules& rules, const std::set<std::string>& airPlayUIDs);
    /// "rules {<rules>} volumes {<volumes>}"
    static std::string choices(const KeyedRules& rules, const Volumes& volumes);
    /// The choices the settings file at `path` holds; nothing when its
    /// rules cannot be decoded.
    static std::optional<std::string> storedChoices(const std::filesystem::path& path,
                                                    const std::set<std::string>& airPlayUIDs);
    /// The announcement lines begin with these, then one space:
    ///   "event <i> output <uid> <choices>" before an event: the system
    ///   output the user had last (the program's own devices aside) and the
    ///   choices as they stood;
    ///   "choice <choices>" before a choice reaches the program: the choices
    ///   it must keep once it has;
    ///   "output <uid>" once the user moved the system output, before the
    ///   program hears of it.
    static constexpr const char* kEventLine = "event";
    static constexpr const char* kChoiceLine = "choice";
    static constexpr const char* kOutputLine = "output";

private:
    struct Owned {
        std::set<AudioObjectID> taps;
        std::set<AudioObjectID> aggregates;
        int ioBlocks = 0;
        // Taps no longer read, so capturing nothing.
        std::set<AudioObjectID> refusedTaps;
    };

    bool chance(double p);
    int between(int low, int high);
    template <class T>
    const T& pick(const std::vector<T>& items);

    bool present(const std::string& uid);
    std::vector<std::string> presentUIDs();
    std::vector<std::string> knownUIDs() const;
    std::string key(const SavedRoutes::Target& target) const;
    std::string key(const std::string& uid) const;
    KeyedRules keyed(const SavedRoutes::Rules& rules) const { return keyed(rules, airPlayUIDs_); }

    RoutingController& routing();
    SystemOutputControls& controls();
    sim::SimulatedAudioHardware& hw() { return hardware_; }

    /// The user picks `uid` as the system output.
    void moveSystemOutput(const std::string& uid);
    Event chooseEvent();
    Event chooseWorldOrUserEvent();
    void perform(Event event);
    void announceChoice();
    void announceEvent(std::uint64_t index);

    static void own(Owned& owned, const AppRoute& route);
    Owned owned();
    void checkOwnership(std::vector<std::string>& problems);
    void checkListeners(std::vector<std::string>& problems);
    void checkSystemOutput(std::vector<std::string>& problems);
    std::set<std::string> presentOutputs() const;
    bool systemOutputUsable() const;
    std::map<std::string, std::string> expectedStatus(std::vector<std::string>& problems);
    void checkStatus(std::vector<std::string>& problems);
    void checkSaved(std::vector<std::string>& problems);
    void report(std::vector<std::string>& failures, const std::vector<std::string>& problems,
                std::uint64_t index, const char* when) const;
    void remember();
    /// Notes when the receiver's device appeared, under its session UID.
    void noteReceiver();

    sim::SimulatedAudioHardware& hardware_;
    RunLoop& loop_;
    std::shared_ptr<MenuBarController>& controller_;
    StandInStatusItem& item_;
    std::filesystem::path settings_;
    std::function<void(const std::string&)> setPermission_;
    std::function<void(const std::string&)> announce_;
    bool reconnectsAirPlay_;
    std::uint64_t seed_;
    std::mt19937_64 rng_;
    sim::DeviceSpec airPlay_;
    std::vector<sim::DeviceSpec> wired_;
    std::set<std::string> airPlayUIDs_;
    /// The receiver's session UIDs the log has paired with it, and when.
    std::map<std::string, Nanos> toldSessions_;
    /// The receiver's device as last seen (0 while it is away), and since
    /// when it has been there.
    AudioObjectID receiverDevice_ = 0;
    Nanos receiverSince_{0};
    std::vector<std::pair<AudioObjectID, SInt32>> helpers_;
    SInt32 nextPID_ = 900;
    /// Every device and process seen, and what it was.
    std::map<AudioObjectID, std::string> seen_;
    KeyedRules chosenRules_;
    Volumes chosenVolumes_;
    /// The system output the user had last, the program's own devices aside.
    std::string userOutput_;
    /// What the user last decided on the permission; nothing before the
    /// first decision.
    std::optional<CapturePermission::Status> decided_;
    /// Faults, late confirmations or hooks are armed for this event.
    bool faultsArmed_ = false;
    /// The event under way, and what it did beyond its kind.
    Event currentEvent_ = Event::popover;
    std::ostringstream detail_;
};
