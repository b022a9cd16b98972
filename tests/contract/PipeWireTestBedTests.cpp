// How the PipeWire tests read the test bed's graph from what pw-dump prints.
#include <gtest/gtest.h>

#include "tests/contract/PipeWireTestBed.h"

namespace {

using nlohmann::json;

// pw-dump prints the graph once every object it found has answered, then
// quits; an object removed meanwhile is printed at once as an array of its
// own (its "info", or "props", null), before the graph or after it, and
// changes that reach it before it has quit follow the graph as arrays of
// what changed. The graph is the first array of objects.
TEST(PipeWireTestBed, TheGraphIsTheFirstArrayOfObjectsPwDumpPrints) {
    const json speakers = {{"id", 40}, {"type", "PipeWire:Interface:Node"}, {"info", {{"props", {{"node.name", "testbed_speakers"}}}}}};
    const json tap = {{"id", 51}, {"type", "PipeWire:Interface:Node"}, {"info", {{"props", {{"vantrel.tap", "T"}}}}}};
    const json graph = json::array({speakers, tap});
    struct Case {
        const char* printed;
        std::string text;
        std::optional<json> graph;
    };
    const Case cases[] = {
        {"the graph alone", graph.dump(2) + "\n", graph},
        {"a removal after it", graph.dump(2) + "\n" + R"([ { "id": 44, "info": null } ])" + "\n", graph},
        {"several changes after it",
         graph.dump(2) + "\n[ { \"id\": 44, \"info\": null } ]\n[ " + speakers.dump() + " ]\n[ { \"id\": 41, \"info\": null } ]\n",
         graph},
        {"removals before it",
         "[ { \"id\": 44, \"info\": null } ]\n[ { \"id\": 45, \"props\": null } ]\n" + graph.dump(2) + "\n", graph},
        {"a removal before it and one after it",
         "[ { \"id\": 44, \"info\": null } ]\n" + graph.dump(2) + "\n[ { \"id\": 41, \"info\": null } ]\n", graph},
        {"nothing", "", std::nullopt},
        {"removals only", "[ { \"id\": 44, \"info\": null } ]\n", std::nullopt},
        {"a removal, then a graph cut short", "[ { \"id\": 44, \"info\": null } ]\n" + graph.dump(2).substr(0, 40),
         std::nullopt},
        {"a graph cut short", graph.dump(2).substr(0, 40), std::nullopt},
        {"an object, not a graph", speakers.dump(), std::nullopt},
        {"an error text", "can't connect: Host is down\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testbed::graphOf(c.text), c.graph) << c.printed;
    }
}

}  // namespace
