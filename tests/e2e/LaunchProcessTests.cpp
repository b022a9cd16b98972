// Runs the built program as a child process: the permission probe, the
// single-instance lock and orderly termination.
#include <gtest/gtest.h>

#include <poll.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>

#include "application/routing/SavedRoutes.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Signal.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NestedInput.h"
#include "tests/support/TemporaryHome.h"

namespace {

// Runs the headless program in a temporary home and judges it from outside, by its exit status,
// its log, its standard output and the files it leaves. A typical test writes a world, settings or
// a permission state, calls start(), waits for a line that proves the start got far enough, sends
// a signal and reads the log after wait(). Starts that must fail are waited for without a signal,
// as they have to end by themselves. Children of one test share its home and with it the lock and
// the settings, so tests that loop over cases end one child before the next and clear what it
// would inherit.
const char* const kProbe = "--check-audio-capture-permission";
const char* const kLaunchLine = "[launch] Vantrel " VANTREL_VERSION " (" VANTREL_BUILD ")";

class LaunchProcess : public ::testing::Test {
protected:
    // The home and the XDG folders lie under the temporary home, so the lock, the settings and the
    // state belong to the test and not to the person running it.
    std::map<std::string, std::string> environment() const {
        return {{"HOME", home.root().string()},
                {"XDG_DATA_HOME", home.data().string()},
                {"XDG_CONFIG_HOME", home.config().string()},
                {"XDG_STATE_HOME", (home.root() / "state").string()}};
    }

    // "--headless" goes in front, not at the end, so a trailing "--world" or "--audio" stays last
    // and really lacks its value. The probe is exempt only when it stands alone: {kProbe,
    // "--verbose"} becomes {"--headless", kProbe, "--verbose"}. Values in `extra` replace those of
    // environment() with the same name.
    std::unique_ptr<ChildProcess> start(std::vector<std::string> arguments = {},
                                        std::map<std::string, std::string> extra = {}) const {
        auto env = environment();
        for (auto& [k, v] : extra) env[k] = v;
        // These are runs of the headless program (the probe takes no other
        // argument).
        if (arguments != std::vector<std::string>{kProbe}) arguments.insert(arguments.begin(), "--headless");
        return std::make_unique<ChildProcess>(vantrelExecutable(), arguments, env);
    }

    // Holds instance.lock. Tests also take the folder's absence as proof that a run ended before
    // it tried to take the lock.
    std::filesystem::path lockFolder() const { return home.data() / "Vantrel"; }

    TemporaryHome home;
};

}  // namespace

TEST_F(LaunchProcess, ProbeAnswersWithThePermissionAndTouchesNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> state;  // nothing: no privacy store at all
        int status;
        const char* stateFile = nullptr;   // written as it is, in place of a state
    };
    // The exit status is the answer: 20 for granted, 21 for denied, 22 for undetermined. A store
    // that is missing or cannot be read also gives 22, so a caller cannot tell those apart from a
    // permission not yet decided.
    const std::vector<Case> cases{
        {"granted", "granted", 20},
        {"denied", "denied", 21},
        {"undetermined", "undetermined", 22},
        {"no store", std::nullopt, 22},
        // The store's complaint about the file is the program's to log, not
        // the probe's.
        {"a state file that is no JSON", "granted", 22, "{\"audioCapture\": "},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> extra;
        if (c.state) {
            sim::privacy::State state;
            state.audioCapture = *c.state;
            // The state is written even when `stateFile` then overwrites it. In the last case that
            // state says "granted", so a probe that somehow still saw it would answer 20 instead
            // of the expected 22.
            ASSERT_TRUE(sim::privacy::write(state));
            if (c.stateFile) std::ofstream(sim::privacy::statePath()) << c.stateFile;
        } else {
            // No file is created at this path, so loading the library fails; the state file from
            // the case before plays no part in what is being tested.
            extra["VANTREL_PRIVACY_STORE"] = (home.root() / "missing.so").string();
        }
        auto probe = start({kProbe}, extra);
        const auto exit = probe->wait();
        EXPECT_FALSE(exit.signalled) << c.name;
        EXPECT_EQ(exit.status, c.status) << c.name;
        // The probe's only answer is its status: neither the log nor standard output may carry a
        // word, even when the state file is broken.
        EXPECT_TRUE(probe->lines().empty()) << c.name << log(*probe);
        EXPECT_EQ(probe->output(), "") << c.name;
        // The cases share one home, so a folder made by an earlier probe would show up here too.
        EXPECT_FALSE(std::filesystem::exists(lockFolder())) << c.name << ": the probe takes no lock";
    }
}

// The program asks the store itself at start and says once what is wrong
// with it; the probes it runs to follow the permission say nothing.
TEST_F(LaunchProcess, AnUnusablePrivacyStoreIsLoggedOnceByTheProgram) {
    const auto missing = (home.root() / "missing.so").string();
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        const char* stateFile;  // written in place of the state, when not null
        std::string line;
    };
    // The three faults lie at different depths: the library cannot be loaded, it loads but lacks
    // the two functions, or the store works and its state file is valid JSON of the wrong kind, an
    // array instead of an object.
    const std::vector<Case> cases{
        {"a missing library", {{"VANTREL_PRIVACY_STORE", missing}}, nullptr,
         "[privacy] Could not load the privacy store's library " + missing +
             " (cannot open shared object file: No such file or directory); System Audio Recording reads as unknown"},
        // A library that is there but is no privacy store.
        {"another library", {{"VANTREL_PRIVACY_STORE", "libm.so.6"}}, nullptr,
         "[privacy] The privacy store's library libm.so.6 lacks TCCAccessPreflight and TCCAccessRequest; System "
         "Audio Recording reads as unknown"},
        {"a state file that is no JSON", {}, "[\"granted\"]",
         "[privacy] Ignoring the privacy store's state file " + sim::privacy::statePath().string() +
             ": not a JSON object"},
    };
    for (const auto& c : cases) {
        // Clears the state left by the case before, so that each run meets just the one fault it
        // names.
        std::filesystem::remove_all(home.root() / "state");
        if (c.stateFile) {
            // The folder went with the state removed above, and an ofstream creates a file but not
            // the folders leading to it.
            std::filesystem::create_directories(sim::privacy::statePath().parent_path());
            std::ofstream(sim::privacy::statePath()) << c.stateFile;
        }
        auto program = start({}, c.environment);
        ASSERT_TRUE(program->waitForLine(kLaunchLine)) << c.name << log(*program);
        program->signal(SIGTERM);
        // The probe started with the program has ended once the program has:
        // the program waits for it before it exits.
        EXPECT_EQ(program->wait().status, 0) << c.name << log(*program);
        const auto& lines = program->lines();
        // Two counts are needed. The first wants the exact line once; the second wants no other
        // line on the topic, which would catch a differently worded complaint from the program or
        // from a probe it ran.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << c.name << log(*program);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("[privacy]"); }),
                  1)
            << c.name << log(*program);
    }
}

TEST_F(LaunchProcess, ProbeAnswersWhileAnotherCopyHoldsTheLock) {
    sim::privacy::State state;
    state.audioCapture = "denied";
    ASSERT_TRUE(sim::privacy::write(state));
    auto first = start();
    // The launch line shows that the first copy has the lock; a probe started sooner might run
    // with nobody holding it.
    ASSERT_TRUE(first->waitForLine(kLaunchLine));
    // 21 is the answer for "denied". A probe treated as a second copy would exit with 0 instead,
    // so the status also tells the two paths apart.
    EXPECT_EQ(start({kProbe})->wait().status, 21);
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait().status, 0);
}

// The probe argument counts only when it is the sole argument. Here start() adds "--headless" as
// well, so the program sees three and launches as usual.
TEST_F(LaunchProcess, ProbeArgumentWithAnotherArgumentStartsNormally) {
    auto program = start({kProbe, "--verbose"});
    ASSERT_TRUE(program->waitForLine(kLaunchLine));
    // Looked for while the program is still running, since the test makes no claim about the file
    // after the quit.
    EXPECT_TRUE(std::filesystem::exists(lockFolder() / "instance.lock"));
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait().status, 0) << log(*program);
}

TEST_F(LaunchProcess, HelpAndVersionAnswerOnStandardOutputAndStartNothing) {
    const std::string version = std::string("Vantrel ") + VANTREL_VERSION + " (" + VANTREL_BUILD + ")\n";
    const std::string usage = "Usage: vantrel [OPTION]...\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string output;  // the whole output, or its first line for the usage
    };
    // An unknown argument in front does not keep the answer back, and when "--version" comes
    // before "--help" the version is printed. The world in the sixth case does not exist: loading
    // it would end the run with status 1 instead of 0.
    const std::vector<Case> cases{
        {{"--version"}, version},
        {{"--help"}, usage},
        {{"-h"}, usage},
        {{"--verbose", "--version"}, version},
        {{"--version", "--help"}, version},
        // Neither the world nor the probe is looked at.
        {{"--world", "/nonexistent/world.json", "--help"}, usage},
        {{kProbe, "--version"}, version},
    };
    for (const auto& c : cases) {
        // Joins the arguments into a label for failure messages, such as " --verbose --version",
        // as these cases carry no name of their own.
        std::string name;
        for (const auto& argument : c.arguments) name += " " + argument;
        auto program = start(c.arguments);
        const auto exit = program->wait();
        EXPECT_FALSE(exit.signalled) << name;
        EXPECT_EQ(exit.status, 0) << name << log(*program);
        // `usage` holds just the first line of the help text, so it is matched as a prefix, and
        // the options are then searched for one by one. The version is short and fixed, so it is
        // compared whole, with its newline.
        if (c.output == usage) {
            EXPECT_TRUE(program->output().starts_with(usage)) << name << ":\n" << program->output();
            for (const char* option : {"--world FILE", kProbe, "--help", "--version", "VANTREL_RECORD_TO"}) {
                EXPECT_NE(program->output().find(option), std::string::npos) << name << ": " << option;
            }
        } else {
            EXPECT_EQ(program->output(), c.output) << name;
        }
        // The answer belongs on standard output alone; a log line would mean that the launch had
        // begun.
        EXPECT_TRUE(program->lines().empty()) << name << log(*program);
        EXPECT_FALSE(std::filesystem::exists(lockFolder())) << name << ": no lock taken";
    }
}

// A mistyped option is ignored, as every argument the program does not
// know is, but said: the person sees why the standard world runs.
TEST_F(LaunchProcess, AnUnknownArgumentIsSaidInOneLineAndTheProgramRuns) {
    const auto world = home.root() / "world.json";
    std::ofstream(world) << R"({"devices": [{"uid": "speakers", "output": [2]}]})";
    const std::string standard = "[launch] Running on the simulated Mac's standard world, no recordings; "
                                 "stop it with Ctrl-C or SIGTERM";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string unknownLine;  // empty: none
        std::string runLine;
    };
    // The value after a mistyped option is an unknown argument too, so both are named in one line,
    // in the plural and in the order given. A single unknown argument gets the singular. In the
    // last case every option is known and no such line may appear.
    const std::vector<Case> cases{
        {"a mistyped option", {"--wrold", world.string()},
         "[launch] Unknown arguments \"--wrold\", \"" + world.string() + "\" ignored; --help lists the options",
         standard},
        {"beside a world", {"--world", world.string(), "--verbose"},
         "[launch] Unknown argument \"--verbose\" ignored; --help lists the options",
         "[launch] Running on the simulated Mac's world " + world.string() +
             ", no recordings; stop it with Ctrl-C or SIGTERM"},
        {"only known options", {"--world=" + world.string(), "--audio", "simulated", "--no-simulator-window"}, "",
         "[launch] Running on the simulated Mac's world " + world.string() +
             ", no recordings; stop it with Ctrl-C or SIGTERM"},
    };
    for (const auto& c : cases) {
        // Both variables are set here so that the arguments decide which world runs and the run
        // line can be compared whole.
        auto program = start(c.arguments, {{"VANTREL_WORLD", ""}, {"VANTREL_RECORD_TO", ""}});
        ASSERT_TRUE(program->waitForLine(c.runLine)) << c.name << log(*program);
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait().status, 0) << c.name << log(*program);
        const auto& lines = program->lines();
        // The prefix stops before the plural "s" and so matches both forms of the line.
        const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("[launch] Unknown argument");
        });
        // Counting by prefix proves that there is one such line at most; the exact count below
        // proves that it is the right one.
        EXPECT_EQ(said, c.unknownLine.empty() ? 0 : 1) << c.name << log(*program);
        if (!c.unknownLine.empty()) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), c.unknownLine), 1) << c.name << log(*program);
        }
    }
}

TEST_F(LaunchProcess, SaysOnceWhatItRunsOnWhatItRecordsAndHowToStopIt) {
    // The world gets a folder of its own so that its relative "recordTo" can be traced: "heard"
    // must resolve to worlds/heard, beside the world file, and not to a folder in the home or the
    // working directory.
    const auto world = home.root() / "worlds" / "world.json";
    std::filesystem::create_directories(world.parent_path());
    std::ofstream(world) << R"({"devices": [{"uid": "speakers", "output": [2]}], "recordTo": "heard"})";
    const auto folder = home.root() / "recordings";
    const std::string stop = "; stop it with Ctrl-C or SIGTERM";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        std::string line;
    };
    // VANTREL_RECORD_TO wins over the world's own "recordTo": the fourth case gives both and
    // expects the variable's folder. A target that is an existing file is no reason to stop; the
    // program runs and says that it makes no recordings.
    const std::vector<Case> cases{
        {"the standard world", {}, {}, "[launch] Running on the simulated Mac's standard world, no recordings" + stop},
        {"the standard world, recorded", {}, {{"VANTREL_RECORD_TO", folder.string()}},
         "[launch] Running on the simulated Mac's standard world, recordings in " + folder.string() + stop},
        {"a world that records", {"--world", world.string()}, {},
         "[launch] Running on the simulated Mac's world " + world.string() + ", recordings in " +
             (world.parent_path() / "heard").string() + stop},
        {"a world from the environment", {}, {{"VANTREL_WORLD", world.string()}, {"VANTREL_RECORD_TO", folder.string()}},
         "[launch] Running on the simulated Mac's world " + world.string() + ", recordings in " + folder.string() +
             stop},
        {"a recording target that is a file", {}, {{"VANTREL_RECORD_TO", world.string()}},
         "[launch] Running on the simulated Mac's standard world, no recordings" + stop},
    };
    for (const auto& c : cases) {
        // Starts from a fixed value for both variables and lets the case replace them, so one case
        // cannot be swayed by what another has set.
        std::map<std::string, std::string> environment{{"VANTREL_WORLD", ""}, {"VANTREL_RECORD_TO", ""}};
        for (const auto& [name, value] : c.environment) environment[name] = value;
        auto program = start(c.arguments, environment);
        ASSERT_TRUE(program->waitForLine(c.line)) << c.name << log(*program);
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait().status, 0) << c.name << log(*program);
        const auto& lines = program->lines();
        // Matches the beginning that all forms of the line share, so a second line naming a
        // different world or folder would be counted as well.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const auto& line) { return line.starts_with("[launch] Running on "); }),
                  1)
            << c.name << log(*program);
    }
}

// A run killed while it records leaves files that play and tell how long
// they are (as of the header's last refresh, every two seconds of sound);
// the next run writes files of its own beside them and leaves them be.
TEST_F(LaunchProcess, AKilledRunsRecordingsPlayAndTheNextRunWritesBesideThem) {
    const auto world = home.root() / "world.json";
    // The rate is written out because the test counts on it: at 48000 frames a second, the 96000
    // frames waited for below are two seconds of sound.
    std::ofstream(world) << R"({
      "devices": [{"uid": "speakers", "name": "Speakers", "output": [2], "sampleRate": 48000}],
      "defaultOutput": "speakers",
      "processes": [{"pid": 501, "bundleID": "com.example.music", "playing": true,
                     "signal": {"kind": "sine", "frequency": 440, "level": 0.5}}]})";
    // Keeps what the header claims apart from what could be decoded, as the test compares the two.
    struct Sound {
        std::int64_t frames = 0;  // what the header tells; -1 when it tells nothing
        std::vector<float> samples;
    };
    // Returns nothing while the file cannot be opened, for instance because it is not there yet;
    // the polling loop below takes that as "look again".
    const auto read = [](const std::filesystem::path& path) -> std::optional<Sound> {
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        if (!file) return std::nullopt;
        // A FLAC stream of unknown length reads as SF_COUNT_MAX frames.
        Sound sound{info.frames == SF_COUNT_MAX ? -1 : info.frames, {}};
        // Room for 4096 frames of two channels, as the world's one device has. sf_readf_float()
        // counts in frames, not samples, so both this size and the `got * 2` below must change if
        // the channel count does.
        std::vector<float> block(4096 * 2);
        while (const auto got = sf_readf_float(file, block.data(), 4096)) {
            sound.samples.insert(sound.samples.end(), block.begin(), block.begin() + got * 2);
        }
        sf_close(file);
        return sound;
    };
    const auto contents = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The two targets also test two ways to name one: a plain folder, which gives WAV files, and a
    // pattern whose extension picks the format.
    const struct {
        const char* name;
        std::string target;
        const char* extension;
    } cases[] = {{"WAV", "heard-wav", ".wav"}, {"FLAC", "heard-flac/*.flac", ".flac"}};
    for (const auto& c : cases) {
        const auto target = home.root() / c.target;
        const auto folder = target.filename().string().find('*') == std::string::npos ? target : target.parent_path();
        const auto first = folder / (std::string("Speakers") + c.extension);
        auto program = start({}, {{"VANTREL_WORLD", world.string()}, {"VANTREL_RECORD_TO", target.string()}});
        ASSERT_TRUE(program->waitForLineStartingWith("[launch] Running on ")) << c.name << log(*program);
        // The program plays in real time: look every 10 ms, for at most 20 s,
        // until the header tells of two seconds.
        for (int i = 0; i < 2000; ++i) {
            const auto sound = read(first);
            // A length of -1, for a header that tells nothing yet, is below 96000 as well, so the
            // loop goes on until the header has been refreshed.
            if (sound && sound->frames >= 96000) break;
            // poll() ignores a negative descriptor, so with nothing to watch this is a plain sleep
            // of 10 ms.
            pollfd none{-1, 0, 0};
            poll(&none, 0, 10);
        }
        // SIGKILL cannot be caught, so the program gets no chance to finish its files; what is on
        // disk is what the refreshes had written.
        program->signal(SIGKILL);
        ASSERT_TRUE(program->wait().signalled) << c.name;

        // Read afresh, as the program may have written more between the last look in the loop and
        // its death.
        const auto killed = read(first);
        ASSERT_TRUE(killed) << c.name;
        EXPECT_GE(killed->frames, 96000) << c.name << ": the length as of the last refresh";
        ASSERT_EQ(killed->samples.size(), static_cast<std::size_t>(killed->frames) * 2)
            << c.name << ": it plays every frame it tells of";
        // The world plays a sine at level 0.5, so the peak must come close to that. It shows that
        // the frames hold the tone and not silence or damaged data.
        float peak = 0;
        for (const float sample : killed->samples) peak = std::max(peak, std::fabs(sample));
        EXPECT_NEAR(peak, 0.5F, 0.01F) << c.name << ": the tone";
        // Taken after the kill and before the next start, so a difference found later can only
        // come from the next run.
        const auto before = contents(first);

        auto next = start({}, {{"VANTREL_WORLD", world.string()}, {"VANTREL_RECORD_TO", target.string()}});
        ASSERT_TRUE(next->waitForLineStartingWith("[launch] Running on ")) << c.name << log(*next);
        // The name is taken by the killed run's file, so the next run has to number its own:
        // "Speakers.wav" is followed by "Speakers (2).wav".
        const auto second = folder / (std::string("Speakers (2)") + c.extension);
        // Waits about ten seconds at most and leaves the verdict to the check after the quit. The
        // file need only exist here, as an orderly end completes it.
        for (int i = 0; i < 1000 && !std::filesystem::exists(second); ++i) {
            pollfd none{-1, 0, 0};
            poll(&none, 0, 10);
        }
        next->signal(SIGTERM);
        EXPECT_EQ(next->wait().status, 0) << c.name << log(*next);
        EXPECT_TRUE(std::filesystem::exists(second)) << c.name;
        // Compares the files byte by byte. With EXPECT_TRUE around the comparison, a failure does
        // not print two whole recordings.
        EXPECT_TRUE(contents(first) == before) << c.name << ": the killed run's file as it was";
        const auto ended = read(second);
        ASSERT_TRUE(ended) << c.name;
        // This also fails if the finished header tells no length: the -1 becomes a huge unsigned
        // number that no sample count can match.
        EXPECT_EQ(ended->samples.size(), static_cast<std::size_t>(ended->frames) * 2)
            << c.name << ": a finished file tells its whole length";
    }
}

TEST_F(LaunchProcess, SecondCopyExitsAndTheFirstKeepsRunning) {
    auto first = start();
    ASSERT_TRUE(first->waitForLine(kLaunchLine));

    auto second = start();
    const auto exit = second->wait();
    // Finding another copy at work is not an error, so the status is 0. The tests below expect 1
    // for a start that truly fails.
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(second->lines(), std::vector<std::string>{"[launch] Another Vantrel process owns the system output"});

    // The first copy still runs, holds the lock and ends in order.
    EXPECT_EQ(kill(first->pid(), 0), 0);
    // A third start probes the lock itself. Had the second copy released or replaced it, this one
    // would launch and keep running, and wait() would not see it exit on its own.
    EXPECT_EQ(start()->wait().status, 0);
    first->signal(SIGTERM);
    EXPECT_TRUE(first->waitForLine("[quit] Vantrel terminated"));
    EXPECT_EQ(first->wait().status, 0);
}

TEST_F(LaunchProcess, StartSucceedsAfterTheHolderWasKilled) {
    auto first = start();
    ASSERT_TRUE(first->waitForLine(kLaunchLine));
    // The killed process cannot tidy up after itself, so the next start meets whatever it left in
    // the lock folder.
    first->signal(SIGKILL);
    const auto killed = first->wait();
    EXPECT_TRUE(killed.signalled);

    auto next = start();
    EXPECT_TRUE(next->waitForLine(kLaunchLine)) << "the stale lock file is reused";
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait().status, 0);
}

TEST_F(LaunchProcess, LockThatCannotBeOpenedEndsWithStatusOne) {
    // A folder where the lock file belongs cannot be opened for writing,
    // whoever runs the test.
    std::filesystem::create_directories(lockFolder() / "instance.lock");
    auto program = start();
    // Status 1, unlike the 0 for a lock held by another copy: here the program cannot tell whether
    // it may run. The log has to give the path and the system's reason in a single line.
    EXPECT_EQ(program->wait().status, 1);
    EXPECT_EQ(program->lines(), std::vector<std::string>{"[launch] Could not lock the system output: cannot open " +
                                                         (lockFolder() / "instance.lock").string() +
                                                         ": Is a directory"});
}

TEST_F(LaunchProcess, TerminationSignalsEndTheProgramInOrder) {
    // The runs share one home and its lock, so waiting for the exit in each round is also what
    // allows the next round to start.
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        auto program = start();
        ASSERT_TRUE(program->waitForLine(kLaunchLine)) << signalNumber;
        program->signal(signalNumber);
        const auto exit = program->wait();
        // SIGINT and SIGHUP would end a process by default just as SIGTERM would. Only a program
        // that handles them exits with a status of its own and logs its last line.
        EXPECT_FALSE(exit.signalled) << signalNumber << log(*program);
        EXPECT_EQ(exit.status, 0) << signalNumber;
        EXPECT_EQ(program->lines().back(), "[quit] Vantrel terminated") << signalNumber << log(*program);
    }
}

TEST_F(LaunchProcess, WorldThatCannotBeLoadedEndsTheStartWithOneLine) {
    const auto folder = home.root() / "worlds";
    std::filesystem::create_directory(folder);
    const auto file = home.root() / "world.json";
    struct Case {
        const char* name;
        std::string content;  // written to world.json unless empty
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        std::string reason;
    };
    // The reasons point at the place in the file: "devices[0].output[0]" is the first output of
    // the first device. 4000000000 does not fit a signed 32-bit integer, so the message also shows
    // that the number was reported as written and not wrapped round.
    const std::vector<Case> cases{
        {"unknown transport", R"({"devices": [{"uid": "x", "transport": "tin-can"}]})", {},
         {{"VANTREL_WORLD", file.string()}}, R"(devices[0].transport: unknown transport "tin-can")"},
        {"a folder", "", {"--world", folder.string()}, {}, "cannot read " + folder.string() + ": it is a folder"},
        {"misspelt key", R"({"devics": []})", {"--world", file.string()}, {},
         R"(unknown key "devics" at the top level)"},
        {"four billion channels", R"({"devices": [{"uid": "x", "output": [4000000000]}]})",
         {"--world", file.string()}, {}, "devices[0].output[0]: 4000000000 is outside 1...64"},
    };
    for (const auto& c : cases) {
        // Opening the file truncates it, so a case replaces the content of the one before. The
        // folder case writes nothing, as it does not read world.json.
        if (!c.content.empty()) std::ofstream(file) << c.content;
        auto program = start(c.arguments, c.environment);
        // No signal is sent: the program has to give up by itself, or this wait would not see it
        // end.
        const auto exit = program->wait();
        EXPECT_FALSE(exit.signalled) << c.name << log(*program);
        EXPECT_EQ(exit.status, 1) << c.name << log(*program);
        // The log is compared whole, so the start must stop before the launch line and report the
        // fault once.
        EXPECT_EQ(program->lines(),
                  std::vector<std::string>{"[launch] Could not load the simulated audio world: " + c.reason})
            << c.name;
    }
    // The two spellings of the option name the same file; a missing value is
    // said as such, wherever the option stands.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string line;
    } spellings[] = {
        {"--world=FILE", {"--world=" + folder.string()},
         "[launch] Could not load the simulated audio world: cannot read " + folder.string() + ": it is a folder"},
        {"the last one counts", {"--world", file.string(), "--world=" + folder.string()},
         "[launch] Could not load the simulated audio world: cannot read " + folder.string() + ": it is a folder"},
        {"--world at the end", {"--world"}, "[launch] --world needs the path of a world file"},
        {"--world=", {"--world="}, "[launch] --world needs the path of a world file"},
    };
    // In "the last one counts", world.json still holds the four billion channels from the loop
    // above. If the first option won, the line would complain about that number; it must speak of
    // the folder instead.
    for (const auto& c : spellings) {
        auto program = start(c.arguments);
        const auto exit = program->wait();
        EXPECT_EQ(exit.status, 1) << c.name << log(*program);
        EXPECT_EQ(program->lines(), std::vector<std::string>{c.line}) << c.name;
    }
}

TEST_F(LaunchProcess, AudioSystemThatCannotBeUsedEndsTheStartWithOneLine) {
    const auto world = home.root() / "world.json";
    std::ofstream(world) << R"({"devices": [{"uid": "speakers", "output": [2]}]})";
    const auto settings = home.config() / "Vantrel" / "app.qoval.vantrel.plist";
    // A path in the temporary home that no step creates, so no daemon can be listening there.
    const std::string nowhere = (home.root() / "no-pipewire").string();
    // Waiting does not bring a runtime folder (PipeWire that does not
    // answer is waited for: see the test below).
    const std::string noFolder =
        "[launch] PipeWire is not reachable at pipewire-0 (XDG_RUNTIME_DIR is unset): no PipeWire daemon listens there";
    // The setting is a PropertyList and not a string so that a case can store a value of the wrong
    // kind: the integer 1 is refused as "a value of another kind", while the string "mars" is
    // quoted back.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<PropertyList> setting;  // AudioSystem
        std::string line;
    };
    const std::vector<Case> cases{
        {"--audio pipewire with no runtime folder known", {"--audio", "pipewire"}, {}, noFolder},
        {"an unknown system", {"--audio", "alsa"}, {}, R"([launch] --audio takes "simulated" or "pipewire", not "alsa")"},
        {"--audio at the end", {"--audio"}, {}, R"([launch] --audio takes "simulated" or "pipewire", not "")"},
        {"a world with PipeWire", {"--audio", "pipewire", "--world", world.string()}, {},
         "[launch] --world describes a simulated Mac and does not go with --audio pipewire"},
        {"an unknown setting", {}, PropertyList(std::string("mars")),
         "[launch] The setting AudioSystem in " + settings.string() +
             R"( takes "simulated" or "pipewire", not "mars")"},
        {"a setting of another kind", {}, PropertyList(std::int64_t{1}),
         "[launch] The setting AudioSystem in " + settings.string() +
             R"( takes "simulated" or "pipewire", not a value of another kind)"},
    };
    for (const auto& c : cases) {
        // Removes the setting of the case before; otherwise "mars" would still be in force in a
        // later case that sets nothing.
        std::filesystem::remove(settings);
        if (c.setting) UserDefaults(settings).set("AudioSystem", *c.setting);
        // The expected line doubles as the marker for the one case without a runtime folder. The
        // others point both variables at `nowhere`, though their faults are found before PipeWire
        // would be tried.
        const bool noRuntime = c.line == noFolder;
        auto program = start(c.arguments, {{"PIPEWIRE_RUNTIME_DIR", noRuntime ? "" : nowhere},
                                           {"XDG_RUNTIME_DIR", noRuntime ? "" : nowhere},
                                           {"PIPEWIRE_REMOTE", ""}});
        const auto exit = program->wait();
        EXPECT_FALSE(exit.signalled) << c.name << log(*program);
        // These are mistakes that waiting cannot mend, so the start ends at once with status 1 and
        // a single line, unlike the start that waits in the next test.
        EXPECT_EQ(exit.status, 1) << c.name << log(*program);
        EXPECT_EQ(program->lines(), std::vector<std::string>{c.line}) << c.name;
    }
}

// A start on PipeWire that finds none answering waits for it, however
// PipeWire was chosen; a second start meanwhile is told so, and SIGTERM
// ends the wait in order.
TEST_F(LaunchProcess, AStartWaitingForPipeWireIsToldToASecondStartAndEndsInOrder) {
    const auto settings = home.config() / "Vantrel" / "app.qoval.vantrel.plist";
    const std::string nowhere = (home.root() / "no-pipewire").string();
    // The address is the runtime folder joined with the default name: with PIPEWIRE_RUNTIME_DIR
    // set to `nowhere`, it reads no-pipewire/pipewire-0 under the home.
    const std::string waits = "[launch] PipeWire is not reachable at " + nowhere +
                              "/pipewire-0: no PipeWire daemon listens there; Vantrel waits up to 30 s for PipeWire "
                              "to start";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> setting;  // AudioSystem
    };
    const Case cases[] = {
        {"--audio pipewire", {"--audio", "pipewire"}, {}},
        {"--audio=pipewire", {"--audio=pipewire"}, {}},
        {"the setting chooses PipeWire", {}, "pipewire"},
    };
    const std::map<std::string, std::string> noPipeWire{{"PIPEWIRE_RUNTIME_DIR", nowhere}, {"PIPEWIRE_REMOTE", ""}};
    for (const auto& c : cases) {
        // Adds the case's name to each failure in this round, so the checks below need not repeat
        // it.
        SCOPED_TRACE(c.name);
        // In the first two cases the option must choose PipeWire by itself, without a setting left
        // over from elsewhere.
        std::filesystem::remove(settings);
        if (c.setting) UserDefaults(settings).set("AudioSystem", PropertyList(*c.setting));
        auto program = start(c.arguments, noPipeWire);
        // The second copy may start only once this line is out; sooner, the first might not be
        // waiting yet.
        ASSERT_TRUE(program->waitForLine(waits)) << log(*program);
        // It is given no option, and in the first two cases no setting asks for PipeWire either.
        // It is turned away all the same, so what counts is the copy that is waiting, not what the
        // second would have run on.
        auto second = start({}, noPipeWire);
        EXPECT_EQ(second->wait().status, 0) << log(*second);
        EXPECT_EQ(second->lines(), std::vector<std::string>{"[launch] Vantrel is starting and waiting for PipeWire; "
                                                            "its panel opens once PipeWire answers"});
        // The signal arrives well inside the 30 s, so the run also shows that the wait can be
        // broken off and does not have to run out.
        program->signal(SIGTERM);
        const auto exit = program->wait();
        EXPECT_FALSE(exit.signalled) << log(*program);
        EXPECT_EQ(exit.status, 0) << log(*program);
        // Two lines and no launch line between them: the program quits straight from the wait.
        EXPECT_EQ(program->lines(), (std::vector<std::string>{waits, "[quit] Vantrel terminated"}));
        // Whatever stood under this name during the wait must be gone after an orderly end. The
        // next case uses the same folder and would otherwise start from the remains.
        EXPECT_FALSE(std::filesystem::exists(lockFolder() / "waiting-for-pipewire"));
    }
}

TEST_F(LaunchProcess, TheSimulatedMacIsChosenByDefaultByOptionByWorldOrBySetting) {
    const auto world = home.root() / "world.json";
    std::ofstream(world) << R"({"devices": [{"uid": "speakers", "output": [2]}]})";
    const auto settings = home.config() / "Vantrel" / "app.qoval.vantrel.plist";
    const std::string standard = "[launch] Running on the simulated Mac's standard world, no recordings; "
                                 "stop it with Ctrl-C or SIGTERM";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> setting;  // AudioSystem
        std::string line;
    };
    // The order of precedence, strongest first: an option, then a world, which implies the
    // simulated Mac, then the setting, then the default. Two cases store "pipewire" and must still
    // run simulated, so a setting that won would fail them.
    const std::vector<Case> cases{
        {"nothing said", {}, {}, standard},
        {"--audio simulated", {"--audio", "simulated"}, {}, standard},
        {"the option over the setting", {"--audio=simulated"}, "pipewire", standard},
        {"the setting", {}, "simulated", standard},
        {"a world over the setting", {"--world", world.string()}, "pipewire",
         "[launch] Running on the simulated Mac's world " + world.string() +
             ", no recordings; stop it with Ctrl-C or SIGTERM"},
    };
    for (const auto& c : cases) {
        // "nothing said" and "--audio simulated" need a home without a setting, and later cases
        // must not see the value of an earlier one.
        std::filesystem::remove(settings);
        if (c.setting) UserDefaults(settings).set("AudioSystem", PropertyList(*c.setting));
        auto program = start(c.arguments, {{"VANTREL_WORLD", ""}, {"VANTREL_RECORD_TO", ""}});
        EXPECT_TRUE(program->waitForLine(c.line)) << c.name << log(*program);
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait().status, 0) << c.name << log(*program);
    }
}

TEST_F(LaunchProcess, SettingsTooDeepOrTooLargeToReadAreMovedAsideAndTheProgramRuns) {
    const auto settings = home.config() / "Vantrel" / "app.qoval.vantrel.plist";
    std::filesystem::create_directories(settings.parent_path());
    // 2^20 - 3 objects once every reference is copied, the fewest past the
    // bound.
    const auto doubling = nested::shared(19, nested::Kind::dictionaries, 2);
    // Two ways to exceed a reader's limits: one file is deep, the other is small on disk but grows
    // when its shared references are expanded. The second is built from a begin and an end, so
    // zero bytes in it are kept.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"nested 50,000 levels", nested::xml(50'000, nested::Kind::arrays)},
        {"dictionaries doubling 19 levels", std::string(doubling.begin(), doubling.end())},
    };
    for (const auto& [name, content] : cases) {
        // Written in binary and truncated: the program may have saved new settings here after the
        // first case, and the content has to match byte for byte later.
        std::ofstream(settings, std::ios::binary | std::ios::trunc) << content;

        auto program = start();
        ASSERT_TRUE(program->waitForLine(kLaunchLine)) << name << log(*program);
        program->signal(SIGTERM);
        const auto exit = program->wait();
        EXPECT_FALSE(exit.signalled) << name << log(*program);
        EXPECT_EQ(exit.status, 0) << name << log(*program);
        // The reason in the brackets is left open, as it differs between the cases; only the text
        // on either side of it is matched.
        const std::string read = "[launch] Settings in " + settings.string() + " could not be read (";
        const std::string moved = "); moved to ";
        const auto line =
            std::find_if(program->lines().begin(), program->lines().end(), [&](const std::string& l) {
                return l.starts_with(read) && l.find(moved) != std::string::npos;
            });
        // Has to stop the test, as the iterator is dereferenced just below.
        ASSERT_NE(line, program->lines().end()) << name << log(*program);
        // Cuts the path out of the log line: it begins right after "); moved to " and ends before
        // " and starting". From "(reason); moved to P and starting" this yields P, whatever name
        // the program chose.
        const auto from = line->find(moved) + moved.size();
        const std::filesystem::path aside = line->substr(from, line->find(" and starting") - from);
        std::ifstream in(aside, std::ios::binary);
        // The comparison shows that the file was moved and not rewritten or cut short, so the
        // person can still recover what was in it.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content)
            << name << ": the file moved aside whole";
        // Clears the way for the next case, which moves its own file aside in the same folder.
        std::filesystem::remove(aside);
    }
}

// Another process (this test) changes the permission; the program hears it
// from its watch of the store long before its periodic check would look.
// The first change may still meet the check the program makes at start; once
// that change is heard, nothing but the watch can tell the program of the
// second.
TEST_F(LaunchProcess, HearsAPermissionChangedByAnotherProcess) {
    {
        // The saved rule is for a device of the standard world, as no world is named here. The
        // inner block ends the life of `defaults` before the program starts and reads the same
        // file.
        UserDefaults defaults(home.config() / "Vantrel" / "app.qoval.vantrel.plist");
        defaults.set(SavedRoutes::kRulesKey,
                     SavedRoutes::encodeRules({{"com.example.music", {{"usb-dac-0001", "USB Audio DAC", std::nullopt}}}}));
    }
    sim::privacy::State state;
    state.audioCapture = "granted";
    ASSERT_TRUE(sim::privacy::write(state));
    auto program = start();
    // The log uses words of its own: "granted" is reported as authorized, "denied" as denied and
    // "undetermined" as unknown.
    ASSERT_TRUE(program->waitForLine("[routing] System Audio Recording: authorized")) << log(*program);
    state.audioCapture = "denied";
    ASSERT_TRUE(sim::privacy::write(state));
    // Each change waits until the one before has been heard. Two writes in quick succession could
    // be taken for one, and the middle state would not be logged.
    ASSERT_TRUE(program->waitForLine("[routing] System Audio Recording: denied")) << log(*program);
    state.audioCapture = "undetermined";
    ASSERT_TRUE(sim::privacy::write(state));
    EXPECT_TRUE(program->waitForLine("[routing] System Audio Recording: unknown")) << log(*program);
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait().status, 0) << log(*program);
}

TEST_F(LaunchProcess, SettingsPathThatIsAFolderIsReportedAndLeftAsItIs) {
    const auto settings = home.config() / "Vantrel" / "app.qoval.vantrel.plist";
    // Creates a folder at the very path where the settings file belongs, so it can be neither read
    // nor replaced by a plain write.
    std::filesystem::create_directories(settings);

    auto program = start();
    ASSERT_TRUE(program->waitForLine(kLaunchLine)) << log(*program);
    program->signal(SIGTERM);
    const auto exit = program->wait();
    EXPECT_FALSE(exit.signalled) << log(*program);
    EXPECT_EQ(exit.status, 0) << log(*program);
    const auto& lines = program->lines();
    // The program says in advance that changes will not be saved, and says it once, although it
    // runs on and quits as usual with status 0.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[launch] Settings in " + settings.string() +
                             " could not be read (it is a folder); starting with empty settings, "
                             "which will not be saved there"),
              1)
        << log(*program);
    // Unlike a file that cannot be read, a folder is not moved aside. It must also be empty still,
    // which shows that nothing was saved into it at the quit.
    EXPECT_TRUE(std::filesystem::is_directory(settings));
    EXPECT_TRUE(std::filesystem::is_empty(settings));
}

TEST_F(LaunchProcess, RoutesASavedAppAndThePersonHearsIt) {
    const auto world = home.root() / "world.json";
    // The relative "recordTo" resolves beside the world file, so the recordings land in the folder
    // `heard` under the home. The app plays on the speakers by default; sound on the DAC can only
    // come from the saved route.
    std::ofstream(world) << R"({
      "devices": [
        {"uid": "speakers", "name": "Built-in Speakers", "transport": "built-in", "output": [2]},
        {"uid": "dac", "name": "USB Audio DAC", "transport": "usb", "output": [2]}],
      "defaultOutput": "speakers",
      "applications": [{"bundleID": "com.example.music", "name": "Music Player", "pid": 501}],
      "processes": [{"pid": 501, "bundleID": "com.example.music", "playing": true,
                     "signal": {"kind": "sine", "frequency": 440, "level": 0.5}}],
      "recordTo": "heard"})";
    {
        UserDefaults defaults(home.config() / "Vantrel" / "app.qoval.vantrel.plist");
        defaults.set(SavedRoutes::kRulesKey,
                     SavedRoutes::encodeRules({{"com.example.music", {{"dac", "USB Audio DAC", std::nullopt}}}}));
    }
    sim::privacy::State state;
    state.audioCapture = "granted";
    // The permission is in place before the start, so the route can begin at once without waiting
    // for an answer.
    ASSERT_TRUE(sim::privacy::write(state));

    auto program = start({}, {{"VANTREL_WORLD", world.string()}});
    ASSERT_TRUE(program->waitForLine("[routing] com.example.music \u2192 USB Audio DAC")) << log(*program);
    // Let the route play for a while (the program plays in real time).
    const auto heard = home.root() / "heard";
    // Each device's file is named after the device; a WAV file can be read
    // while it is written.
    const auto dacFile = heard / "USB Audio DAC.wav";
    // Halves the sample count because both devices have two channels. While the file is missing or
    // not yet readable it gives 0, which makes the loop below look again.
    const auto framesIn = [](const std::filesystem::path& file) -> std::size_t {
        try {
            return sim::Signal::soundFile(file).samples.size() / 2;
        } catch (const sim::SignalError&) {
            return 0;
        }
    };
    // 36000 frames are 72000 samples, more than the 56192 asserted below, so a run that gets there
    // has enough to measure. The loop gives up after about three seconds of waiting, and the
    // assertion then reports the short recording.
    for (int i = 0; i < 300 && framesIn(dacFile) < 36000; ++i) {
        pollfd none{-1, 0, 0};  // the program plays in real time: look again in 10 ms
        poll(&none, 0, 10);
    }
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait().status, 0) << log(*program);

    const auto dac = sim::Signal::soundFile(dacFile).samples;
    const auto speakers = sim::Signal::soundFile(heard / "Built-in Speakers.wav").samples;
    // The window below starts at size - 8192 - 24000. These are unsigned numbers, so a shorter
    // recording would wrap round to a huge index instead of going negative; the assertion rules
    // that out for the DAC.
    ASSERT_GT(dac.size(), 48000u + 2 * 4096);
    // A quarter second before the end: the sine on the DAC, nothing on the
    // speakers. (The very end is left out: once the routes stop, the last
    // cycles play the app on its own output again.)
    const std::size_t end = 2 * 4096;
    float dacPeak = 0, speakersPeak = 0;
    // With 72000 samples, the window runs from 39808 up to 63808: 24000 samples, or 12000 frames,
    // ending 4096 frames before the end of the file.
    for (std::size_t k = dac.size() - end - 24000; k < dac.size() - end; ++k) {
        dacPeak = std::max(dacPeak, std::fabs(dac[k]));
    }
    for (std::size_t k = speakers.size() - end - 24000; k < speakers.size() - end; ++k) {
        speakersPeak = std::max(speakersPeak, std::fabs(speakers[k]));
    }
    EXPECT_NEAR(dacPeak, 0.5F, 0.01F);
    // Compared exactly, without a tolerance: a single sample other than zero would mean that the
    // app was still heard on its old output while routed.
    EXPECT_EQ(speakersPeak, 0.0F);
}
