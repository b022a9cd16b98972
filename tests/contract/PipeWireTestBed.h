#pragma once
// What the PipeWire tests see of the test bed beyond the contract: its graph
// as pw-dump shows it, recordings of what a sink plays, and players with
// properties of their own. Only for tests run inside tests/pipewire/testbed.sh.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/contract/AudioSystemUnderTest.h"

namespace testbed {

/// Every object of the daemon, as pw-dump prints them.
nlohmann::json dump();
/// The names of the nodes that the streams of the application
/// `applicationID` are linked to, sorted, each once.
std::vector<std::string> sinksOf(const nlohmann::json& graph, const std::string& applicationID);
/// The nodes the program made (its taps' sinks and its own streams), and the
/// "default" metadata entries that send a stream to a tap's sink.
std::vector<std::string> leftovers(const nlohmann::json& graph);
/// The amplitude, on the left channel, of a sine at each of `frequencies`
/// in `seconds` of what `sink` plays.
std::map<int, double> record(const std::string& sink, double seconds, const std::vector<int>& frequencies);
/// A player of `applicationID` (see PipeWireTestClient.cpp for `extra`:
/// "tone=HZ" and further stream properties as KEY=VALUE).
std::unique_ptr<AudioSystemUnderTest::Player> startPlayer(const std::string& applicationID,
                                                          const std::vector<std::string>& extra = {});

}  // namespace testbed
