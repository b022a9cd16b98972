// PipeWire under the contract tests, on the test bed the run was started
// in (tests/pipewire/testbed.sh): devices are null sinks and players are
// streams, each made by a client process of its own, so that unplugging or
// stopping is that process ending, as it is for a real card or application.
// PipeWire runs in real time: eventually() polls until a deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <cstdio>
#include <sstream>
#include <thread>

#include "platform/hal/AudioHardwareImplementation.h"
#include "platform/pipewire/PipeWireAudioHardware.h"
#include "tests/contract/AudioSystemUnderTest.h"
#include "tests/contract/PipeWireTestBed.h"
#include "tests/support/ChildProcess.h"
#include "platform/dispatch/RunLoop.h"

namespace {

using testbed::kDeadline;
// How long poll() sleeps between two looks at a condition; work posted to the main queue can wait
// this long between two servings.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Ties a PipeWire node to the life of one client process: the constructor returns once the client
// says it is ready, and the destructor ends the process.
class ClientProcess final : public AudioSystemUnderTest::Player {
public:
    explicit ClientProcess(const std::vector<std::string>& arguments)
        : child_(std::make_unique<ChildProcess>(VANTREL_PIPEWIRE_TEST_CLIENT, arguments)) {
        // Without this wait a test could look at the graph before the client's node is in it. A
        // client that fails to start is reported, not thrown, so the object exists either way.
        if (!child_->waitForLine("ready", kDeadline)) {
            ADD_FAILURE() << "the PipeWire test client did not start: " << testing::PrintToString(child_->lines());
        }
    }
    // Waits after the signal, so the client has ended by the time the destructor returns and the
    // next step does not race with it.
    ~ClientProcess() override {
        child_->signal(SIGTERM);
        child_->wait();
    }
    pid_t pid() const override { return child_->pid(); }
    // Flips open_ first, so the line waited for is that of the new state: from true it becomes
    // false, and "closed" is awaited. The client must be idle between toggles, as one signal
    // serves for both directions.
    void toggleStream() override {
        open_ = !open_;
        child_->signal(SIGUSR1);
        if (!child_->waitForLine(open_ ? "ready" : "closed", kDeadline)) {
            ADD_FAILURE() << "the PipeWire test client did not " << (open_ ? "open" : "close") << " its stream";
        }
    }

private:
    std::unique_ptr<ChildProcess> child_;
    // True from the start, because the constructor has already waited for "ready".
    bool open_ = true;
};

// The properties that make a null sink look like a card of `transport`.
std::vector<std::string> looksLike(UInt32 transport) {
    switch (transport) {
        case kAudioDeviceTransportTypeBluetooth:
            return {"device.api=bluez5", "device.bus=bluetooth"};
        case kAudioDeviceTransportTypeUSB:
            return {"device.api=alsa", "device.bus=usb"};
        case kAudioDeviceTransportTypeHDMI:
            return {"device.api=alsa", "device.bus=pci", "device.profile.name=hdmi-stereo"};
        // Any other transport, the built-in one included, is shown as a virtual node.
        default:
            return {"node.virtual=true"};
    }
}

// PipeWire runs in real time, and so does the main run loop while it is
// tested: what the engine waits for (a default output PipeWire's session
// manager changes) takes real time to come.
class RealTimeMainLoop {
public:
    // loop_ is declared before previous_ and so made first; setMain() then installs it and hands
    // back the loop it replaces.
    RealTimeMainLoop() : loop_(RunLoop::makeRealTime()), previous_(RunLoop::setMain(loop_)) {}
    // Work already posted is run while this loop is still the main one; only then does the earlier
    // loop return.
    ~RealTimeMainLoop() {
        loop_->runReady();
        RunLoop::setMain(previous_);
    }
    // A copy would put the previous loop back a second time.
    RealTimeMainLoop(const RealTimeMainLoop&) = delete;
    RealTimeMainLoop& operator=(const RealTimeMainLoop&) = delete;

    /// Runs the work posted to the main queue so far.
    void serve() { loop_->runReady(); }

private:
    std::shared_ptr<RunLoop> loop_;
    std::shared_ptr<RunLoop> previous_;
};

// Installs a live PipeWire connection as the process's audio hardware for as long as the object
// exists, and puts back what was there before.
class PipeWireUnderTest final : public AudioSystemUnderTest {
public:
    PipeWireUnderTest() {
        // A PipeWireError becomes a test failure with a hint on how to run the tests; hardware_
        // then stays null.
        try {
            hardware_ = pipewire::PipeWireAudioHardware::connect();
        } catch (const pipewire::PipeWireError& e) {
            ADD_FAILURE() << e.what() << " (run these tests through tests/pipewire/testbed.sh run)";
        }
        previous_ = AudioHardwareImplementation::install(hardware_);
    }
    // The previous hardware is put back before the loop is served, so work that was still queued
    // runs with it installed. The members go afterwards in reverse order, mainLoop_ last, and its
    // destructor serves the queue once more.
    ~PipeWireUnderTest() override {
        AudioHardwareImplementation::install(previous_);
        mainLoop_.serve();
    }

    std::unique_ptr<Thing> plugDevice(const std::string& uid, const std::string& name, UInt32 transport) override {
        std::vector<std::string> arguments{"sink", uid, name};
        // The properties follow uid and name as further arguments. A USB device called "dac"
        // gives: sink, uid, dac, device.api=alsa, device.bus=usb.
        for (auto& property : looksLike(transport)) arguments.push_back(std::move(property));
        return std::make_unique<ClientProcess>(arguments);
    }

    std::unique_ptr<Player> startPlayer(const std::string& applicationID) override {
        // The namespace is needed: the bare name would find this method and call it again without
        // end.
        return testbed::startPlayer(applicationID);
    }

    std::vector<std::string> leftovers() override { return testbed::leftovers(testbed::dump()); }

    // One such cycle lasts 1024 / 48000 s, about 21.3 ms, so the sleep spans nine whole ones. The
    // main queue is not served during it; what was posted meanwhile runs at the end.
    void letPlay() override {
        // Several of PipeWire's usual cycles of 1024 frames at 48 kHz.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        mainLoop_.serve();
    }

    // The queue is served on the calling thread before each look, since the condition may depend
    // on work posted there.
    bool eventually(const std::function<bool()>& condition) override {
        return testbed::poll(condition, kPollInterval, [this] { mainLoop_.serve(); });
    }

private:
    // Declared first, so the real-time loop is in place before connect() runs and outlives this
    // object's hold on the hardware.
    RealTimeMainLoop mainLoop_;
    std::shared_ptr<pipewire::PipeWireAudioHardware> hardware_;
    std::shared_ptr<AudioHardwareImplementation> previous_;
};

}  // namespace

namespace testbed {

namespace {

// Why pw-dump printed no graph, while poll() polls.
struct DumpFailed {
    std::string why;
};
// How many poll() calls are under way on this thread. A count rather than a flag, so a poll inside
// another's condition does not switch it off for the outer one.
thread_local int polling = 0;
// Empty means the usual pw-dump command.
std::string dumpCommand;

}  // namespace

// Runs the dump command and parses all it prints. A failure inside poll() is thrown, so that
// poll() can try again; elsewhere it fails the test and an empty array is returned, which callers
// can loop over.
nlohmann::json dump() {
    const std::string command = dumpCommand.empty() ? "pw-dump 2>/dev/null" : dumpCommand;
    const auto failed = [](const std::string& why) {
        if (polling > 0) throw DumpFailed{why};
        ADD_FAILURE() << why;
        return nlohmann::json::array();
    };
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return failed("pw-dump could not be run");
    std::string text;
    char chunk[4096];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
    // The status serves the message alone: a command that exits with an error but printed a graph
    // is accepted.
    const int status = ::pclose(pipe);
    auto graph = graphOf(text);
    // An empty graph would pass for one the program left nothing in.
    if (!graph) {
        // This is the raw wait status, so an exit code of 1 reads as 256. The text is cut at 400
        // characters to keep the message readable.
        return failed("pw-dump printed no graph (wait status " + std::to_string(status) + "): " + text.substr(0, 400));
    }
    return *graph;
}

// Looks at the condition at least once, even with a deadline of zero, because the time is checked
// after the look. A slow condition can therefore overrun the deadline.
bool poll(const std::function<bool()>& condition, std::chrono::milliseconds interval,
          const std::function<void()>& beforeEach, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string lastFailure;
    // Done takes the count back on each way out, including an exception from the condition that is
    // not a DumpFailed.
    ++polling;
    struct Done {
        ~Done() { --polling; }
    } done;
    while (true) {
        if (beforeEach) beforeEach();
        try {
            if (condition()) return true;
        } catch (const DumpFailed& failure) {
            // A failed dump counts as "not yet": it is remembered and the next round tries again,
            // and it is reported only if the deadline passes.
            lastFailure = failure.why;
        }
        if (std::chrono::steady_clock::now() > until) {
            if (!lastFailure.empty()) ADD_FAILURE() << lastFailure;
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
}

// The command goes to the shell as given, with no redirection added; an empty string brings the
// usual one back.
void useDumpCommandForTesting(const std::string& command) { dumpCommand = command; }

// Reads one JSON array after another and returns the first with a typed object in it. For
// [{"id":57}] followed by [{"id":30,"type":"..."}] that is the second. Broken JSON before it, or a
// value that is no array, gives nullopt.
std::optional<nlohmann::json> graphOf(const std::string& printed) {
    // An object removed while pw-dump reads the graph is printed at once,
    // as an array of its id alone, before the graph or after it; changes
    // that reach it before it quits follow the graph as arrays of what
    // changed. The graph is the first array of objects, each with its type.
    std::istringstream in(printed);
    try {
        // Skipping white space first makes a final newline count as the end, not as the start of
        // another value.
        while (!(in >> std::ws).eof()) {
            nlohmann::json printedArray;
            in >> printedArray;
            if (!printedArray.is_array()) return std::nullopt;
            // Also true of an empty array, so a bare [] is passed over and, with nothing after it,
            // yields nullopt.
            const bool removals = std::none_of(printedArray.begin(), printedArray.end(),
                                               [](const nlohmann::json& object) { return object.contains("type"); });
            // Returning here leaves whatever follows the graph unread, so a broken tail does no
            // harm.
            if (!removals) return printedArray;
        }
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

namespace {

// Gives an empty string for a missing property, so callers cannot tell it from an empty one. A
// number comes back as its text, 41 as "41", which lets ids be compared as strings.
std::string propertyOf(const nlohmann::json& object, const char* key) {
    const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    const auto it = props.find(key);
    if (it == props.end()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

bool isType(const nlohmann::json& object, const char* type) {
    return object.value("type", "") == std::string("PipeWire:Interface:") + type;
}

}  // namespace

namespace {

// The names of the nodes the streams that `isTheirs` picks are linked to.
std::vector<std::string> sinksOfStreams(const nlohmann::json& graph,
                                        const std::function<bool(const nlohmann::json&)>& isTheirs) {
    // Nodes are gathered in a pass of their own, since a link holds just ids and may stand before
    // its nodes in the graph.
    std::map<int, std::string> names;
    std::set<int> streams;
    for (const auto& object : graph) {
        if (!isType(object, "Node")) continue;
        const int id = object.value("id", -1);
        // Each node's name is kept, not just those of streams, because the far end of a link is
        // looked up here too.
        names[id] = propertyOf(object, "node.name");
        if (propertyOf(object, "media.class") == "Stream/Output/Audio" && isTheirs(object)) streams.insert(id);
    }
    // A set, because a stream can have several links to the same sink, such as one per channel;
    // the result is sorted and free of duplicates.
    std::set<std::string> sinks;
    for (const auto& object : graph) {
        if (!isType(object, "Link")) continue;
        const auto info = object.value("info", nlohmann::json::object());
        if (streams.contains(info.value("output-node-id", -1))) sinks.insert(names[info.value("input-node-id", -1)]);
    }
    return {sinks.begin(), sinks.end()};
}

}  // namespace

std::vector<std::string> sinksOf(const nlohmann::json& graph, const std::string& applicationID) {
    return sinksOfStreams(graph, [&](const nlohmann::json& node) {
        return propertyOf(node, "application.id") == applicationID;
    });
}

// Finds a stream's process by the id on its node or, where the node has none, by the client that
// owns the node.
std::vector<std::string> sinksOfProcess(const nlohmann::json& graph, pid_t pid) {
    std::map<std::string, std::string> pidOfClient;
    for (const auto& object : graph) {
        if (!isType(object, "Client")) continue;
        auto given = propertyOf(object, "application.process.id");
        // Keyed by text because client.id is read through propertyOf(). The id the client states
        // goes before the one in pipewire.sec.pid.
        pidOfClient[std::to_string(object.value("id", -1))] =
            given.empty() ? propertyOf(object, "pipewire.sec.pid") : given;
    }
    const std::string wanted = std::to_string(pid);
    return sinksOfStreams(graph, [&](const nlohmann::json& node) {
        const auto own = propertyOf(node, "application.process.id");
        // A node's own id settles the matter, even if its client has another.
        if (!own.empty()) return own == wanted;
        const auto client = pidOfClient.find(propertyOf(node, "client.id"));
        return client != pidOfClient.end() && client->second == wanted;
    });
}

// Describes what the program has put in the graph and is still there: nodes and links that carry
// its properties, and metadata that sends a stream to one of its taps. An empty result means none
// was found.
std::vector<std::string> leftovers(const nlohmann::json& graph) {
    std::vector<std::string> left;
    for (const auto& object : graph) {
        if (isType(object, "Node") && (!propertyOf(object, "vantrel.tap").empty() ||
                                       !propertyOf(object, "vantrel.io").empty() ||
                                       !propertyOf(object, "vantrel.multi").empty())) {
            left.push_back("node " + propertyOf(object, "node.name"));
        }
        if (isType(object, "Link") && !propertyOf(object, "vantrel.multi").empty()) {
            left.push_back("link " + std::to_string(object.value("id", -1)) + " of " + propertyOf(object, "vantrel.multi"));
        }
        // Metadata entries sit beside "info", not in its properties, so propertyOf() does not
        // reach them.
        if (isType(object, "Metadata") && object.contains("metadata") && object["metadata"].is_array()) {
            for (const auto& entry : object["metadata"]) {
                const auto value = entry.value("value", nlohmann::json());
                if (entry.value("key", "") == "target.object" && value.is_string() &&
                    value.get<std::string>().starts_with("vantrel.tap")) {
                    left.push_back("metadata " + entry.dump());
                }
            }
        }
    }
    return left;
}

// Has the client record the sink and reads lines of frequency, left and right amplitude, such as
// "440 0.5 0.5". A recording that printed nothing gives an empty map, which callers must check.
std::map<int, Channels> recordChannels(const std::string& sink, double seconds, const std::vector<int>& frequencies) {
    std::vector<std::string> arguments{"record", sink, std::to_string(seconds)};
    for (const int hz : frequencies) arguments.push_back(std::to_string(hz));
    ChildProcess recorder(VANTREL_PIPEWIRE_TEST_CLIENT, arguments);
    // The recording's own length is added to the usual deadline, in whole seconds: 2.5 adds 2.
    recorder.wait(kDeadline + std::chrono::seconds(static_cast<int>(seconds)));
    std::map<int, Channels> amplitudes;
    std::istringstream lines(recorder.output());
    int hz = 0;
    Channels heard;
    while (lines >> hz >> heard.left >> heard.right) amplitudes[hz] = heard;
    return amplitudes;
}

std::map<int, double> record(const std::string& sink, double seconds, const std::vector<int>& frequencies) {
    std::map<int, double> left;
    for (const auto& [hz, heard] : recordChannels(sink, seconds, frequencies)) left[hz] = heard.left;
    return left;
}

// Reads pairs from the client: "quantum" or "driver" with a number, or else a place with its
// count. It then asks the graph whether the driver named was the sink itself.
Clicks recordClicks(const std::string& sink, double seconds, long period) {
    ChildProcess recorder(VANTREL_PIPEWIRE_TEST_CLIENT, {"clicks", sink, std::to_string(seconds), std::to_string(period)});
    recorder.wait(kDeadline + std::chrono::seconds(static_cast<int>(seconds)));
    Clicks clicks;
    std::istringstream lines(recorder.output());
    std::string first;
    long second = 0;
    // Differs from the -2 used below for a node without an id, so two missing values do not pass
    // for a match.
    long driver = -1;
    while (lines >> first >> second) {
        if (first == "quantum") {
            clicks.quantum = second;
        } else if (first == "driver") {
            driver = second;
        } else {
            clicks.places[std::stol(first)] = second;
        }
    }
    for (const auto& object : dump()) {
        if (isType(object, "Node") && propertyOf(object, "node.name") == sink) {
            clicks.sinkDrove = object.value("id", -2) == driver;
        }
    }
    return clicks;
}

// Moves each place one quantum earlier if the sink drove the graph; otherwise the places stand as
// recorded.
std::map<long, long> Clicks::played(long period) const {
    if (!sinkDrove) return places;
    std::map<long, long> earlier;
    // The second remainder brings a negative place back into range: with period 48000 and quantum
    // 1024, place 100 gives -924 and then 47076. Counts are added up, as places a whole period
    // apart fall together.
    for (const auto& [place, count] : places) earlier[((place - quantum) % period + period) % period] += count;
    return earlier;
}

// Records one second and checks both tones on both channels. An expected 0.5 accepts 0.45 to 0.55;
// an expected 0 means silence, below 0.01.
void expectHeard(const Heard& expected) {
    SCOPED_TRACE(expected.sink);
    const auto amplitudes = recordChannels(expected.sink, 1.0, {440, 1000});
    // Leaves before at() below could throw for a missing frequency.
    ASSERT_EQ(amplitudes.size(), 2u) << "the recording failed";
    const Heard::Tones left{expected.tone440, expected.tone1000};
    // With no right channel given, both are expected to sound alike.
    const Heard::Tones right = expected.right.value_or(left);
    for (const auto& [channel, tones] : {std::pair{"left", left}, std::pair{"right", right}}) {
        for (const auto& [hz, amplitude] : {std::pair{440, tones.tone440}, std::pair{1000, tones.tone1000}}) {
            const auto& heard = amplitudes.at(hz);
            const double got = std::string(channel) == "left" ? heard.left : heard.right;
            if (amplitude > 0) {
                EXPECT_NEAR(got, amplitude, 0.05) << hz << " Hz on the " << channel << " channel";
            } else {
                EXPECT_LT(got, 0.01) << hz << " Hz on the " << channel << " channel";
            }
        }
    }
}

std::unique_ptr<AudioSystemUnderTest::Thing> plugSink(const std::string& uid, const std::string& name,
                                                      const std::vector<std::string>& properties) {
    std::vector<std::string> arguments{"sink", uid, name};
    arguments.insert(arguments.end(), properties.begin(), properties.end());
    return std::make_unique<ClientProcess>(arguments);
}

std::unique_ptr<AudioSystemUnderTest::Thing> plugPortlessSink(const std::string& uid, const std::string& name) {
    return std::make_unique<ClientProcess>(std::vector<std::string>{"portless", uid, name});
}

std::unique_ptr<AudioSystemUnderTest::Player> startPlayer(const std::string& applicationID,
                                                          const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{"play", applicationID};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<ClientProcess>(arguments);
}

}  // namespace testbed

// Each call of the maker builds a new PipeWireUnderTest, with its own connection.
AudioSystemMaker pipeWireTestBed() {
    return {"PipeWireTestBed", [] { return std::make_unique<PipeWireUnderTest>(); }};
}
