// The chaos soak killed and started again: the chaos program
// (ChaosProgram.cpp) runs the soak's events on the user's audio system state
// and settings and is killed with SIGKILL at a random moment in the middle
// of them; then the program starts again on what the kill left — Vantrel
// itself and the chaos program by turns — and once it says its start is
// over, none of its multi-output devices may be left in the audio system,
// the system output must be what the user had, and the settings must still
// read back as the rules and volumes the user chose.
//
// Most kills land right before a chosen audio hardware call of the chaos
// program's main thread (it stops itself there, so the same seed stops it
// at the same call); the others land a random number of milliseconds into
// an event, wherever that is.
//
// VANTREL_KILL_SOAK_RESTARTS sets the number of kills (default 10),
// VANTREL_KILL_SOAK_SEED the seed (default 1). A failure names the seed and
// the restart.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>

#include "VantrelAudio/MultiOutputCleanup.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/AudioSystemStateFile.h"
#include "platform/sim/World.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "tests/soak/ChaosEngine.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryHome.h"

namespace {

constexpr const char* kVantrelRunning =
    "[launch] Running on the simulated Mac's standard world, no recordings; stop it with Ctrl-C or SIGTERM";
constexpr const char* kChaosStarted = "started";
constexpr std::chrono::seconds kStartLimit{120};

std::string logTail(const ChildProcess& child) {
    // The last lines say what happened; a whole run is thousands of them.
    const auto& lines = child.lines();
    const auto from = lines.size() > 80 ? lines.end() - 80 : lines.begin();
    std::string text = "\nwhat it logged last:";
    for (auto line = from; line != lines.end(); ++line) text += "\n  " + *line;
    return text;
}

bool isOwnMultiOutput(const std::string& uid) { return uid.starts_with(MultiOutputCleanup::kMultiUIDPrefix); }

/// What the next start must show after a kill.
struct Expected {
    std::string output;
    /// The choices the settings may hold: as they stood when the last event
    /// began, or with the choice under way when it was killed.
    std::vector<std::string> choices;
    /// The names of the program's multi-output devices the kill left.
    std::vector<std::string> leftovers;
    /// Which kill, with its seed.
    std::string kill;
};

class KillSoak : public ::testing::Test {
protected:
    KillSoak() {
        sim::privacy::State permission;
        permission.audioCapture = "granted";
        sim::privacy::write(permission);
        for (const auto& device : sim::World::standard().devices) {
            if (device.airPlayReceiver) airPlayUIDs.insert(device.uid);
        }
    }

    std::map<std::string, std::string> environment() const {
        return {{"HOME", home.root().string()},
                {"XDG_DATA_HOME", home.data().string()},
                {"XDG_CONFIG_HOME", home.config().string()},
                {"XDG_STATE_HOME", (home.root() / "state").string()},
                {"VANTREL_WORLD", ""},
                {"VANTREL_RECORD_TO", ""}};
    }

    /// What the killed chaos program announced and the audio system holds.
    Expected afterKill(const ChildProcess& chaos) {
        Expected expected;
        const auto& lines = chaos.lines();
        const auto event = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
            return line.starts_with(std::string(ChaosEngine::kEventLine) + " ");
        });
        if (event == lines.rend()) {
            ADD_FAILURE() << "the chaos program announced no event" << logTail(chaos);
            return expected;
        }
        // "event <i> output <uid> rules {...} volumes {...}", and "output
        // <uid>" when the user moves it in the event.
        std::istringstream words(*event);
        std::string word;
        std::string announcedOutput;
        words >> word >> word >> word >> announcedOutput;
        const auto moved = std::string(ChaosEngine::kOutputLine) + " ";
        for (auto line = event.base(); line != lines.end(); ++line) {
            if (line->starts_with(moved)) announcedOutput = line->substr(moved.size());
        }
        const auto rules = event->find("rules {");
        expected.choices.push_back(rules == std::string::npos ? *event : event->substr(rules));
        for (auto line = event.base(); line != lines.end(); ++line) {
            if (line->starts_with(std::string(ChaosEngine::kChoiceLine) + " ")) {
                expected.choices.push_back(line->substr(std::string(ChaosEngine::kChoiceLine).size() + 1));
            }
        }

        const auto state = sim::AudioSystemStateFile(statePath).read();
        for (const auto& aggregate : state.aggregates) {
            if (isOwnMultiOutput(aggregate.uid)) expected.leftovers.push_back(aggregate.name);
        }
        // On a device of the program's own, the system output goes back to
        // the one the user had before; elsewhere it stays.
        expected.output = state.defaultOutput && !isOwnMultiOutput(*state.defaultOutput) ? *state.defaultOutput
                                                                                         : announcedOutput;
        return expected;
    }

    void expectSettings(const Expected& expected, const std::string& context) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(settingsPath.parent_path(), error)) {
            EXPECT_EQ(entry.path().filename().string().find(".unreadable"), std::string::npos)
                << "the settings were moved aside to " << entry.path() << context;
        }
        if (std::filesystem::exists(settingsPath)) {
            std::ifstream file(settingsPath, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            // Read it before UserDefaults does: that would move a broken file aside.
            ASSERT_TRUE(PropertyList::decode(bytes)) << "the settings file cannot be read" << context;
        }
        UserDefaults stored(settingsPath);
        for (const auto& [key, value] : stored.dictionaryRepresentation()) {
            EXPECT_EQ(key.find(".unreadable"), std::string::npos) << "a saved value was put aside: " << key << context;
        }
        EXPECT_FALSE(stored.string(std::string(MultiOutputCleanup::kPreviousOutputKey)))
            << "the output to go back to is still saved" << context;
        const auto choices = ChaosEngine::storedChoices(settingsPath, airPlayUIDs);
        ASSERT_TRUE(choices) << "the saved rules cannot be decoded" << context;
        std::string allowed;
        for (const auto& choice : expected.choices) allowed += "\n  " + choice;
        EXPECT_TRUE(std::find(expected.choices.begin(), expected.choices.end(), *choices) != expected.choices.end())
            << "the settings hold " << *choices << ", the user chose one of" << allowed << context;
    }

    void expectAudioSystem(const Expected& expected, const std::string& context) {
        const auto state = sim::AudioSystemStateFile(statePath).read();
        for (const auto& aggregate : state.aggregates) {
            EXPECT_FALSE(isOwnMultiOutput(aggregate.uid))
                << aggregate.uid << " is left in the audio system" << context;
        }
        EXPECT_EQ(state.defaultOutput.value_or("(none)"), expected.output) << context;
    }

    /// Checks what `program` repaired once it printed `ready`.
    void expectRecovered(const Expected& expected, const ChildProcess& program, const std::string& ready) {
        const auto context = "\nafter the kill at " + expected.kill + logTail(program);
        expectAudioSystem(expected, context);
        expectSettings(expected, context);
        // What the start said about its repair, before it said it runs.
        const auto& lines = program.lines();
        const auto end = std::find(lines.begin(), lines.end(), ready);
        std::vector<std::string> said;
        std::copy_if(lines.begin(), end, std::back_inserter(said), [](const std::string& line) {
            return line.find("leftover") != std::string::npos || line.find("cleanup") != std::string::npos;
        });
        std::vector<std::string> wanted;
        if (!expected.leftovers.empty()) {
            std::string names;
            for (const auto& name : expected.leftovers) names += (names.empty() ? "" : ", ") + name;
            wanted.push_back("[launch] removed leftover multi-output device(s): " + names);
        }
        EXPECT_EQ(said, wanted) << context;
    }

    /// Vantrel starts on what the kill left, repairs it, and quits.
    void restartVantrel(const Expected& expected) {
        SCOPED_TRACE("restarted: vantrel");
        ChildProcess program(vantrelExecutable(), {"--headless"}, environment());
        ASSERT_TRUE(program.waitForLine(kVantrelRunning, kStartLimit)) << logTail(program);
        expectRecovered(expected, program, kVantrelRunning);
        program.signal(SIGTERM);
        const auto exit = program.wait();
        EXPECT_TRUE(!exit.signalled && exit.status == 0) << "it ended with " << exit.status << logTail(program);
        // And quitting keeps it so.
        const auto context = "\nafter the kill at " + expected.kill + logTail(program);
        expectAudioSystem(expected, context);
        expectSettings(expected, context);
    }

    TemporaryHome home;
    const std::filesystem::path statePath = home.root() / "state" / "vantrel-sim" / "audio-system.json";
    const std::filesystem::path settingsPath = home.config() / "Vantrel" / "app.qoval.vantrel.plist";
    std::set<std::string> airPlayUIDs;
};

}  // namespace

TEST_F(KillSoak, EveryRestartRepairsWhatTheKillLeft) {
    const auto seed = ChaosEngine::setting("VANTREL_KILL_SOAK_SEED", 1);
    const auto restarts = ChaosEngine::setting("VANTREL_KILL_SOAK_RESTARTS", 10);
    std::cout << "[ soak     ] seed " << seed << ", " << restarts << " restarts\n";
    std::mt19937_64 random(seed);
    // Where each run is stopped: a few events in, a call into the event
    // (an event makes some hundreds), or some milliseconds into it.
    std::uniform_int_distribution<std::uint64_t> haltEvent(0, 19);
    std::uniform_int_distribution<long> haltCall(1, 1500);
    std::uniform_int_distribution<int> delay(0, 40);
    std::bernoulli_distribution byTimer(0.25);

    std::optional<Expected> pending;
    int killsWithLeftovers = 0;
    int killsOnLeftover = 0;
    for (std::uint64_t restart = 0; restart < restarts; ++restart) {
        const auto programSeed = random();
        const auto event = haltEvent(random);
        const auto call = haltCall(random);
        const auto milliseconds = delay(random);
        const bool timed = byTimer(random);
        std::ostringstream where;
        where << "seed " << seed << ", restart " << restart << " (chaos seed " << programSeed << ", killed ";
        if (timed) {
            where << milliseconds << " ms into event " << event << ")";
        } else {
            where << "before call " << call << " from event " << event << " on)";
        }
        SCOPED_TRACE(where.str());

        ChildProcess chaos(VANTREL_CHAOS_PROGRAM, {std::to_string(programSeed), std::to_string(event),
                                                  std::to_string(timed ? 0 : call)},
                           environment());
        ASSERT_TRUE(chaos.waitForLine(kChaosStarted, kStartLimit)) << logTail(chaos);
        ASSERT_TRUE(chaos.waitUntilStopped()) << "it did not wait after its start" << logTail(chaos);
        if (pending) {
            SCOPED_TRACE("restarted: chaos program");
            expectRecovered(*pending, chaos, kChaosStarted);
            if (HasFailure()) return;
        }
        chaos.signal(SIGCONT);
        if (timed) {
            const auto announced = std::string(ChaosEngine::kEventLine) + " " + std::to_string(event) + " ";
            ASSERT_TRUE(chaos.waitForLineStartingWith(announced, kStartLimit)) << logTail(chaos);
            pollfd none{-1, 0, 0};  // the chaos program runs on in real time
            poll(&none, 0, milliseconds);
        } else {
            ASSERT_TRUE(chaos.waitForLineStartingWith("halted at ", kStartLimit)) << logTail(chaos);
        }
        chaos.signal(SIGKILL);
        const auto exit = chaos.wait();
        ASSERT_TRUE(exit.signalled && exit.status == SIGKILL) << "it ended by itself" << logTail(chaos);
        pending = afterKill(chaos);
        pending->kill = where.str();
        if (HasFailure()) return;
        if (!pending->leftovers.empty()) ++killsWithLeftovers;
        if (const auto output = sim::AudioSystemStateFile(statePath).read().defaultOutput;
            output && isOwnMultiOutput(*output)) {
            ++killsOnLeftover;
        }

        if (restart % 2 == 0 || restart + 1 == restarts) {
            restartVantrel(*pending);
            pending.reset();
            if (HasFailure()) return;
        }
    }
    std::cout << "[ soak     ] " << killsWithLeftovers << " of " << restarts
              << " kills left a multi-output device behind, " << killsOnLeftover << " the system output on it\n";
}
