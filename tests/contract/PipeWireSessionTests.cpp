// The built program in a PipeWire session as a desktop has it
// (tests/pipewire/testbed.sh run --session): WirePlumber with its stock
// configuration and a session bus, remembering where each app's streams
// went. A routed app goes back where the person had put it when its route
// ends, and WirePlumber remembers no target of the program's for it.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "application/routing/SavedRoutes.h"
#include "platform/foundation/UserDefaults.h"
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
    const auto deadline = std::chrono::steady_clock::now() + testbed::kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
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

TEST(PipeWireSession, ARoutedAppGoesBackWhereThePersonPutItAndWirePlumberKeepsNothingOfTheProgram) {
    ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS") && std::getenv("VANTREL_TESTBED_STATE"))
        << "run this test through tests/pipewire/testbed.sh run --session";
    if (output("command -v paplay").empty() || output("command -v pactl").empty()) {
        GTEST_SKIP() << "paplay and pactl are missing (scripts/setup installs pulseaudio-utils)";
    }
    TemporaryHome home;
    writeTone(home.root() / "tone.wav");
    {
        UserDefaults defaults(home.config() / "Vantrel" / "app.qoval.vantrel.plist");
        defaults.set(SavedRoutes::kRulesKey,
                     SavedRoutes::encodeRules({{"pacat", {{"testbed_speakers", "Test Speakers", std::nullopt}}}}));
    }
    // A killed program cannot send its apps back before it starts again:
    // with WirePlumber 0.4 a stream whose target went plays on the default
    // sink until then.
    const struct {
        const char* name;
        int signal;
    } endings[] = {{"the route ends with the program", SIGTERM}};
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        ChildProcess player(output("command -v paplay").substr(0, output("command -v paplay").find('\n')),
                            {(home.root() / "tone.wav").string()});
        const auto sinks = [&] { return testbed::sinksOfProcess(testbed::dump(), player.pid()); };
        ASSERT_TRUE(eventually([&] { return !sinks().empty(); })) << testing::PrintToString(sinks());
        // The person sends it to the headphones, as a mixer does; WirePlumber
        // remembers that for paplay.
        std::string index;
        ASSERT_TRUE(eventually([&] {
            std::istringstream inputs(output("pactl list short sink-inputs"));
            inputs >> index;
            return !index.empty();
        }));
        ASSERT_EQ(std::system(("pactl move-sink-input " + index + " testbed_headphones").c_str()), 0);
        const std::vector<std::string> headphones{"testbed_headphones"};
        ASSERT_TRUE(eventually([&] { return sinks() == headphones; })) << testing::PrintToString(sinks());

        ChildProcess program(vantrelExecutable(), {"--headless", "--audio", "pipewire"}, environmentOf(home));
        EXPECT_TRUE(eventually([&] {
            const auto now = sinks();
            return now.size() == 1 && now.front().starts_with("vantrel.tap.");
        })) << testing::PrintToString(sinks()) << log(program);
        testbed::expectHeard({"testbed_speakers", 0.5, 0});
        testbed::expectHeard({"testbed_headphones", 0, 0});

        program.signal(ending.signal);
        program.wait();
        EXPECT_TRUE(eventually([&] { return sinks() == headphones; })) << testing::PrintToString(sinks());
        testbed::expectHeard({"testbed_headphones", 0.5, 0});
        EXPECT_TRUE(eventually([&] { return testbed::leftovers(testbed::dump()).empty(); }))
            << testing::PrintToString(testbed::leftovers(testbed::dump()));
        player.signal(SIGTERM);
        player.wait();
    }
    // A new stream of the app plays where the person put it.
    ChildProcess again(output("command -v paplay").substr(0, output("command -v paplay").find('\n')),
                       {(home.root() / "tone.wav").string()});
    EXPECT_TRUE(eventually([&] {
        return testbed::sinksOfProcess(testbed::dump(), again.pid()) == std::vector<std::string>{"testbed_headphones"};
    })) << testing::PrintToString(testbed::sinksOfProcess(testbed::dump(), again.pid()));
    // WirePlumber writes what it remembers a second after a change.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(rememberedOfTheProgram(), std::vector<std::string>{});
}

}  // namespace
