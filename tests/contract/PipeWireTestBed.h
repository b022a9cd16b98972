#pragma once
// What the PipeWire tests see of the test bed beyond the contract: its graph
// as pw-dump shows it, recordings of what a sink plays, and players with
// properties of their own. Only for tests run inside tests/pipewire/testbed.sh.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/contract/AudioSystemUnderTest.h"

namespace testbed {

/// How long a test waits for the test bed to do what it waits for. The
/// machines that run the tests may be busy: it only bounds a hang, and a
/// wait that sees its condition ends at once.
inline constexpr std::chrono::seconds kDeadline{30};

/// Every object of the daemon, as pw-dump prints them; a failure of the
/// test when pw-dump prints no graph, except while poll() polls.
nlohmann::json dump();
/// Calls `condition` (after `beforeEach`, if any) until it holds, `interval`
/// apart; false once `deadline` has passed. A pw-dump that prints no graph
/// meanwhile (as it may while a sink leaves) counts as the condition not
/// holding yet; the last such failure fails the test only when the deadline
/// passes.
bool poll(const std::function<bool()>& condition, std::chrono::milliseconds interval,
          const std::function<void()>& beforeEach = {}, std::chrono::milliseconds deadline = kDeadline);
/// Makes dump() run `command` in place of pw-dump (empty: pw-dump again).
void useDumpCommandForTesting(const std::string& command);
/// The objects in what pw-dump printed; nothing when it printed no graph.
std::optional<nlohmann::json> graphOf(const std::string& printed);
/// The names of the nodes that the streams of the application
/// `applicationID` are linked to, sorted, each once.
std::vector<std::string> sinksOf(const nlohmann::json& graph, const std::string& applicationID);
/// The same for the streams of the process `pid`, as their own properties or
/// their client's say (application.process.id, else pipewire.sec.pid): a
/// real client says no application.id.
std::vector<std::string> sinksOfProcess(const nlohmann::json& graph, pid_t pid);
/// The nodes the program made (its taps' sinks, its own streams, its sinks of
/// several devices and their links), and the "default" metadata entries
/// that send a stream to a tap's sink.
std::vector<std::string> leftovers(const nlohmann::json& graph);
/// The amplitude of a sine on each channel.
struct Channels {
    double left = 0;
    double right = 0;
};
/// The amplitude, on each channel, of a sine at each of `frequencies` in
/// `seconds` of what `sink` plays.
std::map<int, Channels> recordChannels(const std::string& sink, double seconds, const std::vector<int>& frequencies);
/// The same on the left channel.
std::map<int, double> record(const std::string& sink, double seconds, const std::vector<int>& frequencies);
/// What a recording of one sink should hold: the amplitude of each
/// player's tone (0 for none), on both channels unless `right` says what
/// the right channel holds.
struct Heard {
    struct Tones {
        double tone440;
        double tone1000;
    };
    const char* sink;
    double tone440;
    double tone1000;
    std::optional<Tones> right = std::nullopt;
};
/// Records the sink for a second and checks each tone's amplitude on each
/// channel: the players play sines of amplitude 0.5, and what is not there
/// is below a hundredth.
void expectHeard(const Heard& expected);
/// What a sink played of the clicks of a player started with
/// "click=PERIOD" (one every `period` frames of the graph's clock): how many
/// were heard at each place in the period, the commonest cycle's length,
/// and whether the sink drove the graph. A path that adds no delay hears
/// them where another that adds none does; one that adds a cycle, a cycle
/// later.
struct Clicks {
    std::map<long, long> places;
    long quantum = 0;
    bool sinkDrove = false;
    /// The places as a sink that does not drive would hear them: what the
    /// driver plays comes to its monitor's readers a cycle late.
    std::map<long, long> played(long period) const;
};
/// Records `seconds` of what `sink` plays (see PipeWireTestClient.cpp).
Clicks recordClicks(const std::string& sink, double seconds, long period);
/// A null sink that stays until it is let go, with those further
/// properties as KEY=VALUE (see PipeWireTestClient.cpp).
std::unique_ptr<AudioSystemUnderTest::Thing> plugSink(const std::string& uid, const std::string& name,
                                                      const std::vector<std::string>& properties);
/// A sink with no ports, which nothing can be linked to.
std::unique_ptr<AudioSystemUnderTest::Thing> plugPortlessSink(const std::string& uid, const std::string& name);
/// A player of `applicationID` (see PipeWireTestClient.cpp for `extra`:
/// "tone=HZ", "right=HZ" and further stream properties as KEY=VALUE).
std::unique_ptr<AudioSystemUnderTest::Player> startPlayer(const std::string& applicationID,
                                                          const std::vector<std::string>& extra = {});

}  // namespace testbed
