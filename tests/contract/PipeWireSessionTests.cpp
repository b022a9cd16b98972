// The built program in a PipeWire session as a desktop has it
// (tests/pipewire/testbed.sh run --session): WirePlumber with its stock
// configuration and a session bus, remembering where each app's streams
// went. A routed app goes back where the person had put it when its route
// ends, when the program quits and when it is killed (its stream guardian
// puts it back then), and WirePlumber remembers no target of the program's
// for it.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>

#include "application/routing/SavedRoutes.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/pipewire/StreamGuardian.h"
#include "tests/contract/PipeWireTestBed.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryHome.h"

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> environmentOf(const TemporaryHome& home) {
    return {{"HOME", home.root().string()},
            {"XDG_DATA_HOME", home.data().string()},
            {"XDG_CONFIG_HOME", home.config().string()},
            {"XDG_STATE_HOME", (home.root() / "state").string()}};
}

bool eventually(const std::function<bool()>& condition) {
    return testbed::poll(condition, std::chrono::milliseconds(20));
}

// What a shell command prints; empty when it fails.
std::string output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string text;
    char chunk[4096];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
    return ::pclose(pipe) == 0 ? text : std::string();
}

// Every entry of WirePlumber's memory whose value names something of the
// program's: where an app was sent, as it would be sent again. (WirePlumber
// 0.4 also keeps the volume of every node it sees under the node's name,
// the program's own included, and cannot be told otherwise; those names
// come from a small pool.)
std::vector<std::string> rememberedOfTheProgram() {
    std::vector<std::string> found;
    const fs::path folder = fs::path(std::getenv("VANTREL_TESTBED_STATE")) / "wireplumber";
    std::error_code error;
    for (const auto& file : fs::recursive_directory_iterator(folder, error)) {
        if (!file.is_regular_file()) continue;
        std::ifstream in(file.path());
        std::string line;
        while (std::getline(in, line)) {
            const auto equals = line.find('=');
            if (equals != std::string::npos && line.find("vantrel", equals) != std::string::npos) {
                found.push_back(file.path().filename().string() + ": " + line);
            }
        }
    }
    return found;
}

// A minute of a 440 Hz sine of amplitude 0.5, as paplay plays it.
void writeTone(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    const auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    constexpr std::uint32_t kFrames = 48000 * 60;
    out.write("RIFF", 4);
    put(36 + kFrames * 4, 4);
    out.write("WAVEfmt ", 8);
    for (const auto& [value, bytes] : {std::pair{16U, 4}, {1U, 2}, {2U, 2}, {48000U, 4}, {192000U, 4}, {4U, 2}, {16U, 2}}) {
        put(value, bytes);
    }
    out.write("data", 4);
    put(kFrames * 4, 4);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const auto sample = static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * M_PI * 440 * i / 48000)));
        put(static_cast<std::uint16_t>(sample), 2);
        put(static_cast<std::uint16_t>(sample), 2);
    }
}

std::string paplay() {
    const auto found = output("command -v paplay");
    return found.substr(0, found.find('\n'));
}

// The stream guardian the program started: its child whose command line
// asks for one; 0 when there is none.
pid_t guardianOf(pid_t program) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...
        std::istringstream after(line.substr(line.rfind(')') + 1));
        std::string state;
        long parent = 0;
        after >> state >> parent;
        if (parent != program) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        const std::string words((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (words.find(pipewire::StreamGuardian::kArgument) != std::string::npos) return std::stoi(name);
    }
    return 0;
}

// The index pipewire-pulse gives the stream of the process `pid` (the
// program's own streams are sink-inputs too); empty when it lists none.
std::string sinkInputOf(pid_t pid) {
    std::string index;
    eventually([&] {
        std::istringstream lines(output("pactl list sink-inputs"));
        std::string line;
        std::string current;
        while (std::getline(lines, line)) {
            if (line.starts_with("Sink Input #")) current = line.substr(std::string("Sink Input #").size());
            if (line.find("application.process.id = \"" + std::to_string(pid) + "\"") != std::string::npos) {
                index = current;
            }
        }
        return !index.empty();
    });
    return index;
}

// The value of target.object in the "default" metadata for the streams of
// the process `pid` (as pipewire-pulse's clients say whose they are), one
// per stream.
std::vector<std::string> targetsOfProcess(const nlohmann::json& graph, pid_t pid) {
    // pw-dump prints a property that looks like a number as one.
    const auto property = [](const nlohmann::json& object, const char* key) {
        const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
        if (!props.contains(key)) return std::string();
        return props[key].is_string() ? props[key].get<std::string>() : props[key].dump();
    };
    std::set<std::string> clients;
    for (const auto& object : graph) {
        if (object.value("type", "").ends_with("Client") &&
            property(object, "application.process.id") == std::to_string(pid)) {
            clients.insert(std::to_string(object.value("id", -1)));
        }
    }
    std::set<int> streams;
    for (const auto& object : graph) {
        if (object.value("type", "").ends_with("Node") && property(object, "media.class") == "Stream/Output/Audio" &&
            clients.contains(property(object, "client.id"))) {
            streams.insert(object.value("id", -1));
        }
    }
    std::vector<std::string> targets;
    for (const auto& object : graph) {
        if (!object.value("type", "").ends_with("Metadata") || !object.contains("metadata")) continue;
        for (const auto& entry : object["metadata"]) {
            if (entry.value("key", "") == "target.object" && streams.contains(entry.value("subject", -1))) {
                targets.push_back(entry.value("value", nlohmann::json()).dump());
            }
        }
    }
    return targets;
}

// A person's paplay on the test bed, which they sent to the headphones as a
// mixer does (WirePlumber remembers that for paplay), routed by the program
// to the speakers by a saved rule.
class RoutedPlayer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS") && std::getenv("VANTREL_TESTBED_STATE"))
            << "run this test through tests/pipewire/testbed.sh run --session";
        if (paplay().empty() || output("command -v pactl").empty()) {
            GTEST_SKIP() << "paplay and pactl are missing (scripts/setup installs pulseaudio-utils)";
        }
        // A guardian left behind by a killed program becomes the test's child.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        writeTone(home.root() / "tone.wav");
        UserDefaults defaults(home.config() / "Vantrel" / "app.qoval.vantrel.plist");
        defaults.set(SavedRoutes::kRulesKey,
                     SavedRoutes::encodeRules({{"pacat", {{"testbed_speakers", "Test Speakers", std::nullopt}}}}));
    }

    std::vector<std::string> sinks() const { return testbed::sinksOfProcess(testbed::dump(), player->pid()); }

    // The person sends the player to the headphones, as a mixer does, and
    // again should a busy WirePlumber not have taken the first move (a new
    // stream's first placement may still be under way).
    void moveToTheHeadphones() {
        const auto index = sinkInputOf(player->pid());
        ASSERT_FALSE(index.empty());
        ASSERT_TRUE(eventually([&] {
            if (sinks() == headphones) return true;
            return std::system(("pactl move-sink-input " + index + " testbed_headphones").c_str()) == 0 &&
                   sinks() == headphones;
        })) << testing::PrintToString(sinks());
    }

    // The person's paplay plays on the headphones (or, without them, where
    // PipeWire put it: the speakers); the program routes it.
    void startRouted(bool onTheHeadphones = true) {
        player = std::make_unique<ChildProcess>(paplay(), std::vector<std::string>{(home.root() / "tone.wav").string()});
        ASSERT_TRUE(eventually([&] { return !sinks().empty(); })) << testing::PrintToString(sinks());
        if (onTheHeadphones) {
            moveToTheHeadphones();
            if (HasFatalFailure()) return;
        }

        program = std::make_unique<ChildProcess>(vantrelExecutable(),
                                                 std::vector<std::string>{"--headless", "--audio", "pipewire"},
                                                 environmentOf(home));
        ASSERT_TRUE(eventually([&] {
            const auto now = sinks();
            return now.size() == 1 && now.front().starts_with("vantrel.tap.");
        })) << testing::PrintToString(sinks()) << log(*program);
        testbed::expectHeard({"testbed_speakers", 0.5, 0});
        testbed::expectHeard({"testbed_headphones", 0, 0});
        guardian = guardianOf(program->pid());
        ASSERT_NE(guardian, 0) << "the program guards the stream it moved" << log(*program);
    }

    // Kills the program; its guardian ends after it, having done its work.
    void kill() {
        // What a terminal's Ctrl-C or hang-up, or a session's end, sends the
        // whole process group is the program's business, not the guardian's.
        for (const int signal : {SIGINT, SIGHUP, SIGTERM}) ::kill(guardian, signal);
        program->signal(SIGKILL);
        program->wait();
        int status = -1;
        EXPECT_TRUE(eventually([&] { return ::waitpid(guardian, &status, WNOHANG) == guardian; }))
            << "the guardian still runs" << log(*program);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << log(*program);
    }

    void TearDown() override {
        if (player) {
            player->signal(SIGTERM);
            player->wait();
        }
    }

    const std::vector<std::string> headphones{"testbed_headphones"};
    TemporaryHome home;
    std::unique_ptr<ChildProcess> player;
    std::unique_ptr<ChildProcess> program;
    pid_t guardian = 0;
};

using PipeWireSession = RoutedPlayer;

TEST_F(PipeWireSession, ARoutedAppGoesBackWhereThePersonPutItAndWirePlumberKeepsNothingOfTheProgram) {
    const struct {
        const char* name;
        int signal;
    } endings[] = {{"the route ends with the program", SIGTERM}, {"the program is killed", SIGKILL}};
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        startRouted();
        if (HasFatalFailure()) return;
        if (ending.signal == SIGKILL) {
            kill();
            // The guardian says so in the program's log.
            EXPECT_NE(std::find(program->lines().begin(), program->lines().end(),
                                "[audio-system] Vantrel ended without sending paplay back: it plays on Test "
                                "Headphones again"),
                      program->lines().end())
                << log(*program);
        } else {
            program->signal(ending.signal);
            program->wait();
            // The program ends its guardian, and waits for it.
            EXPECT_FALSE(fs::exists("/proc/" + std::to_string(guardian))) << "a guardian is left behind";
        }
        EXPECT_TRUE(eventually([&] { return sinks() == headphones; })) << testing::PrintToString(sinks());
        testbed::expectHeard({"testbed_headphones", 0.5, 0});
        EXPECT_TRUE(eventually([&] { return testbed::leftovers(testbed::dump()).empty(); }))
            << testing::PrintToString(testbed::leftovers(testbed::dump()));
        player->signal(SIGTERM);
        player->wait();
        player.reset();
    }
    // A new stream of the app plays where the person put it.
    ChildProcess again(paplay(), {(home.root() / "tone.wav").string()});
    EXPECT_TRUE(eventually([&] {
        return testbed::sinksOfProcess(testbed::dump(), again.pid()) == std::vector<std::string>{"testbed_headphones"};
    })) << testing::PrintToString(testbed::sinksOfProcess(testbed::dump(), again.pid()));
    // WirePlumber writes what it remembers a second after a change.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(rememberedOfTheProgram(), std::vector<std::string>{});
}

// Where the person sends a routed app is theirs: a killed program's guardian
// leaves it there. (The app played where PipeWire put it before; put back so,
// it would go to the default, the speakers.)
TEST_F(PipeWireSession, TheGuardianKeepsWhereThePersonSentARoutedApp) {
    startRouted(false);
    if (HasFatalFailure()) return;
    moveToTheHeadphones();
    if (HasFatalFailure()) return;
    const auto chosen = targetsOfProcess(testbed::dump(), player->pid());
    ASSERT_EQ(chosen.size(), 1u) << testing::PrintToString(chosen);
    EXPECT_FALSE(chosen.front().starts_with("\"vantrel.tap")) << chosen.front();
    kill();
    // What the guardian did reached the daemon before it ended.
    EXPECT_EQ(targetsOfProcess(testbed::dump(), player->pid()), chosen);
    EXPECT_EQ(sinks(), headphones);
    testbed::expectHeard({"testbed_headphones", 0.5, 0});
    testbed::expectHeard({"testbed_speakers", 0, 0});
    EXPECT_TRUE(testbed::leftovers(testbed::dump()).empty()) << testing::PrintToString(testbed::leftovers(testbed::dump()));
}

}  // namespace
