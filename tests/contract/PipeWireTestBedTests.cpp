// How the PipeWire tests read the test bed's graph from what pw-dump prints.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

// While a test polls, a pw-dump that prints no graph (the daemon busy with
// a sink that leaves) is tried again; it fails the test only once the
// deadline has passed, and at once outside a poll.
TEST(PipeWireTestBed, APollTriesAFailedDumpAgainAndTellsItOnlyAtTheDeadline) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "vantrel-dump-XXXXXX").string();
    const fs::path folder = ::mkdtemp(pattern.data());
    const fs::path flag = folder / "answered-once";
    // Fails, then prints a graph; or always fails.
    const fs::path oncePrinter = folder / "fails-once";
    std::ofstream(oncePrinter) << "#!/bin/sh\nif [ -e " << flag << " ]; then\n"
                               << "  echo '[ { \"id\": 40, \"type\": \"PipeWire:Interface:Node\" } ]'\n"
                               << "else\n  touch " << flag << "; echo 'cannot connect'; exit 1\nfi\n";
    const fs::path failer = folder / "fails";
    std::ofstream(failer) << "#!/bin/sh\necho 'cannot connect'\nexit 1\n";
    for (const auto& script : {oncePrinter, failer}) fs::permissions(script, fs::perms::owner_all);
    const auto failuresOf = [](const std::function<void()>& run) {
        testing::TestPartResultArray results;
        {
            testing::ScopedFakeTestPartResultReporter reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            run();
        }
        std::vector<std::string> failures;
        for (int i = 0; i < results.size(); ++i) failures.emplace_back(results.GetTestPartResult(i).message());
        return failures;
    };
    const auto graphSeen = [] { return !testbed::dump().empty(); };
    constexpr auto kInterval = std::chrono::milliseconds(1);

    testbed::useDumpCommandForTesting(oncePrinter.string());
    bool seen = false;
    EXPECT_EQ(failuresOf([&] { seen = testbed::poll(graphSeen, kInterval); }), std::vector<std::string>{});
    EXPECT_TRUE(seen);

    testbed::useDumpCommandForTesting(failer.string());
    const auto atTheDeadline =
        failuresOf([&] { seen = testbed::poll(graphSeen, kInterval, {}, std::chrono::milliseconds(50)); });
    EXPECT_FALSE(seen);
    ASSERT_EQ(atTheDeadline.size(), 1u) << testing::PrintToString(atTheDeadline);
    EXPECT_NE(atTheDeadline[0].find("pw-dump printed no graph"), std::string::npos) << atTheDeadline[0];
    EXPECT_NE(atTheDeadline[0].find("cannot connect"), std::string::npos) << atTheDeadline[0];

    const auto outside = failuresOf([] { EXPECT_TRUE(testbed::dump().empty()); });
    ASSERT_EQ(outside.size(), 1u) << testing::PrintToString(outside);
    EXPECT_NE(outside[0].find("pw-dump printed no graph"), std::string::npos) << outside[0];

    testbed::useDumpCommandForTesting("");
    fs::remove_all(folder);
}

}  // namespace
