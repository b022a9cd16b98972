// The stream guardian's records as the program writes them and as the
// guardian reads them (outside input to it), and the guardian run by hand
// or fed lines it cannot read. What it does with PipeWire the session tests
// check on the test bed (tests/contract/PipeWireSessionTests.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "platform/pipewire/StreamGuardian.h"
#include "tests/support/ChildProcess.h"

// POSIX leaves this declaration to the program. runGuardian hands it to posix_spawn so that the
// guardian starts with the same environment as the test.
extern char** environ;

namespace {

using pipewire::StreamGuardian;
using Record = StreamGuardian::Record;

// Turns a parsed record into text, so a failed comparison prints what the line was taken for.
// Malformed is reached by elimination: with a further kind of record and no branch for it here,
// std::get would throw std::bad_variant_access.
std::string describe(const Record& record) {
    if (const auto* m = std::get_if<StreamGuardian::Moved>(&record)) {
        return "moved " + StreamGuardian::lineOf(*m);
    }
    if (const auto* b = std::get_if<StreamGuardian::Back>(&record))
        return "back " + StreamGuardian::lineOf(*b);
    if (std::holds_alternative<StreamGuardian::Done>(record)) return "done";
    return "malformed: " + std::get<StreamGuardian::Malformed>(record).why;
}

// Round trip through lineOf and parse. The records cover a stream with and without an earlier
// target, an empty app name, a target with an empty type, and quotes, a backslash, a tab and a
// newline inside names. UINT64_MAX would come back rounded if the serial went through a double,
// which is exact only up to 2^53.
TEST(StreamGuardian, WhatTheProgramWritesReadsBackAsItWas) {
    const StreamGuardian::Moved moved[] = {
        {49, "vantrel.tap.1", "033B5ACA-CBD7", StreamGuardian::Target{"Spa:Id", "24"}, "paplay"},
        {7, "vantrel.tap.12", "mark", std::nullopt, ""},
        // Names are PipeWire's, and may hold anything.
        {1, "vantrel.tap.2", "m", StreamGuardian::Target{"", "a \"sink\"\n\\ of ü"}, "tab\there"},
        {UINT64_MAX, "vantrel.tap.3", "m", std::nullopt, "big serial"},
    };
    for (const auto& record : moved) {
        const auto line = StreamGuardian::lineOf(record);
        SCOPED_TRACE(line);
        // A newline is what separates records on the guardian's standard input, so the raw newline
        // in the third record's target must be written escaped. Otherwise one record would arrive
        // as two broken lines.
        EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
        // Wrapping the expected value in Record compares the kind of record as well as its fields.
        EXPECT_EQ(StreamGuardian::parse(line), Record(record));
    }
    const StreamGuardian::Back back{49, "vantrel.tap.1"};
    EXPECT_EQ(StreamGuardian::parse(StreamGuardian::lineOf(back)), Record(back));
    EXPECT_EQ(StreamGuardian::parse("done"), Record(StreamGuardian::Done{}));
}

// Each JSON object among the lines is at fault in one respect and otherwise usable, so the reason
// can only come from that one respect. The overlong line, for instance, has a good serial and sink
// name and is refused for its length alone.
TEST(StreamGuardian, ALineThatIsNoRecordSaysWhy) {
    const struct {
        const char* name;
        std::string line;
        const char* why;
    } cases[] = {
        {"empty", "", "it is no record"},
        {"not JSON", "moved 49 vantrel.tap.1", "it is no record"},
        {"cut short", R"({"moved":49,"tap":"vantrel.ta)", "it is no record"},
        {"not an object", "[49]", "it is no record"},
        {"done with more", "done!", "it is no record"},
        {"neither", R"({"tap":"vantrel.tap.1"})", "it says neither moved nor back, or both"},
        {"both", R"({"moved":1,"back":1,"tap":"vantrel.tap.1","mark":"m","before":null})",
         "it says neither moved nor back, or both"},
        {"serial as text", R"({"back":"49","tap":"vantrel.tap.1"})",
         "its stream's serial is no whole number"},
        {"negative serial", R"({"back":-1,"tap":"vantrel.tap.1"})",
         "its stream's serial is no whole number"},
        {"fractional serial", R"({"back":4.5,"tap":"vantrel.tap.1"})",
         "its stream's serial is no whole number"},
        {"no tap", R"({"back":49})", "it names no sink of Vantrel's"},
        {"tap not text", R"({"back":49,"tap":1})", "it names no sink of Vantrel's"},
        // The guardian touches no entry that names anything but the
        // program's own sinks.
        {"someone else's sink", R"({"back":49,"tap":"testbed_headphones"})",
         "it names no sink of Vantrel's"},
        {"the prefix alone", R"({"back":49,"tap":"vantrel.tap."})",
         "it names no sink of Vantrel's"},
        {"no mark", R"({"moved":49,"tap":"vantrel.tap.1","before":null})",
         "its sink's mark is missing"},
        {"empty mark", R"({"moved":49,"tap":"vantrel.tap.1","mark":"","before":null})",
         "its sink's mark is missing"},
        {"app not text", R"({"moved":49,"tap":"vantrel.tap.1","mark":"m","app":3,"before":null})",
         "its app's name is no text"},
        {"no before", R"({"moved":49,"tap":"vantrel.tap.1","mark":"m"})",
         "it says nothing of where the stream was"},
        {"before as text", R"({"moved":49,"tap":"vantrel.tap.1","mark":"m","before":"24"})",
         "where the stream was is no target"},
        {"before without a value",
         R"({"moved":49,"tap":"vantrel.tap.1","mark":"m","before":{"type":"Spa:Id"}})",
         "where the stream was is no target"},
        {"before with an empty value",
         R"({"moved":49,"tap":"vantrel.tap.1","mark":"m","before":{"type":"Spa:Id","value":""}})",
         "where the stream was is no target"},
        {"before with a number",
         R"({"moved":49,"tap":"vantrel.tap.1","mark":"m","before":{"type":"","value":24}})",
         "where the stream was is no target"},
        {"far too long",
         R"({"back":49,"tap":"vantrel.tap.1","pad":")" + std::string(20000, 'x') + "\"}",
         "it is longer than any record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing descriptions rather than reading the reason directly means that a line wrongly
        // accepted shows up as "moved ..." or "back ..." in the failure, where std::get would
        // throw.
        EXPECT_EQ(describe(StreamGuardian::parse(c.line)), std::string("malformed: ") + c.why);
    }
}

// The built program as a guardian, with `input` as its standard input (a
// pipe holding `text`, or /dev/null): its exit status and what it logged.
struct Run {
    // Stays -1 when the program could not be started or was ended by a signal. Exit statuses run
    // from 0 to 255, so no normal exit is mistaken for it.
    int status = -1;
    std::vector<std::string> lines;
};
Run runGuardian(const std::optional<std::string>& text) {
    int input[2];
    int errors[2];
    // With O_CLOEXEC the child keeps only the copies made by dup2 below, which do not inherit the
    // flag. Without it the guardian would hold the writing end of its own input and never see that
    // input end.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (text) {
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    } else {
        // /dev/null is neither a socket nor a pipe, which is the situation of someone starting the
        // guardian by hand.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    // argv takes pointers to writable characters, so both arguments live in local strings that
    // last until the spawn has returned.
    std::string executable = vantrelExecutable();
    std::string argument = StreamGuardian::kArgument;
    char* argv[] = {executable.data(), argument.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself, 0 for success.
    const int started = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    // The reading loop below ends only once every writing end of this pipe is closed, so the
    // parent has to give up its own.
    close(errors[1]);
    if (started == 0 && text) {
        // write may take fewer bytes than offered, so each round continues where the last one
        // stopped.
        for (std::size_t at = 0; at < text->size();) {
            const auto n = write(input[1], text->data() + at, text->size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
    }
    // Closing the last writing end gives the guardian the end of its input, also when the text
    // holds no "done".
    close(input[1]);
    std::string logged;
    char chunk[4096];
    // read returns 0 at the end and a negative number on failure. The negative one counts as true
    // here, hence the separate check inside. Reading to the end comes before waitpid, because a
    // child blocked on a full pipe would never exit.
    while (const auto n = read(errors[0], chunk, sizeof chunk)) {
        if (n < 0) break;
        logged.append(chunk, static_cast<std::size_t>(n));
    }
    close(errors[0]);
    Run run;
    // No child exists in this case and pid is still -1, which waitpid would take to mean any child
    // of the test program.
    if (started != 0) return run;
    int raw = 0;
    waitpid(pid, &raw, 0);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::istringstream lines(logged);
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    return run;
}

// Exit status 2 sets this refusal apart from the clean end with 0 in the next test. Comparing the
// whole list of lines also shows that nothing else was logged.
TEST(StreamGuardian, GivenByHandWithoutTheProgramItRefusesInOneLine) {
    const auto run = runGuardian(std::nullopt);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(
        run.lines,
        std::vector<std::string>{
            "[launch] --guard-pipewire-streams is for Vantrel's own use: it reads from Vantrel, on "
            "standard input, which streams to put back should Vantrel end without doing so, and "
            "standard input is no socket or pipe"});
}

// Lines it cannot read are skipped, one line each; a clean close ("done")
// leaves it nothing to do, so it never reaches for PipeWire.
std::string repeated(const std::string& text, int times) {
    // The string constructor with a count repeats a single character only, and the escape to be
    // repeated is four characters long.
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Five lines go in: text that is no record, a valid move, a sink that is not Vantrel's, 20,000
// control characters, and "done". Three of them should be logged.
TEST(StreamGuardian, SkipsWhatItCannotReadInOneLineEachAndEndsOnDone) {
    const StreamGuardian::Moved moved{49, "vantrel.tap.1", "m", std::nullopt, "paplay"};
    const auto run = runGuardian("not a record\n" + StreamGuardian::lineOf(moved) + "\n" +
                                 R"({"back":49,"tap":"testbed_headphones"})" + "\n" +
                                 std::string(20000, '\x01') + "\ndone\n");
    EXPECT_EQ(run.status, 0);
    const std::string skips = "[audio-system] The stream guardian skips a record it cannot read (";
    // The exact list shows that the valid move and "done" logged nothing. Of the 20,000 control
    // characters 200 are shown, each as the four characters \x01, followed by an ellipsis.
    EXPECT_EQ(
        run.lines,
        (std::vector<std::string>{
            skips + "it is no record): \"not a record\"",
            skips +
                "it names no sink of Vantrel's): \"{\"back\":49,\"tap\":\"testbed_headphones\"}\"",
            // The log shows a screen of it, control characters written out.
            skips + "it is longer than any record): \"" + repeated("\\x01", 200) + "…\"",
        }));
}

}  // namespace
