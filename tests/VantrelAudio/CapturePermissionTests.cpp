/*
 * The tests check how the permission for System Audio Recording is read, asked for and shown to
 * the user, against a privacy store kept in a state file. A TemporaryHome gives a case its own
 * file, which the test writes before status() or request() looks at it. A request answers through
 * the main queue, so nothing arrives until VirtualTime runs that queue; by then the decision is in
 * the store, where status() finds it. The last test replaces the shared workspace's URL handler
 * and has to put the old one back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "VantrelAudio/CapturePermission.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Notify.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Workspace.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/VirtualTime.h"

using CapturePermission::Status;

TEST(CapturePermission, RawValuesAreExact) {
    for (auto status : {Status::authorized, Status::denied, Status::unknown}) {
        EXPECT_EQ(CapturePermission::fromRawValue(CapturePermission::rawValue(status)), status);
    }
    EXPECT_EQ(CapturePermission::rawValue(Status::denied), "denied");
    // The raw values are matched with their case, so a capital letter makes the text unknown.
    EXPECT_FALSE(CapturePermission::fromRawValue("Authorized"));
    EXPECT_FALSE(CapturePermission::fromRawValue(""));
    EXPECT_EQ(CapturePermission::position(Status::unknown), 2);
}

TEST(CapturePermission, StatusMapsThePreflightAnswer) {
    struct Case {
        const char* state;
        std::optional<int> preflight;
        Status expected;
    };
    // A preflight result, where given, takes precedence over the decision: "granted" with 2 or -1
    // reads as unknown, and "undetermined" with 1 as denied.
    const std::vector<Case> cases{
        {"granted", {}, Status::authorized},
        {"denied", {}, Status::denied},
        {"undetermined", {}, Status::unknown},
        {"granted", 2, Status::unknown},
        {"granted", -1, Status::unknown},
        {"undetermined", 1, Status::denied},
    };
    for (const auto& c : cases) {
        // A new home for each case keeps the state file of the one before out of it.
        TemporaryHome home;
        sim::privacy::State state;
        state.audioCapture = c.state;
        state.preflightResult = c.preflight;
        ASSERT_TRUE(sim::privacy::write(state));
        // The 99 appears only in the failure message and stands for a case without a preflight
        // result.
        EXPECT_EQ(CapturePermission::status(), c.expected)
            << c.state << " / " << c.preflight.value_or(99);
    }
}

TEST(CapturePermission, RequestAnswersOnceLaterOnTheMainQueue) {
    for (bool grant : {true, false}) {
        TemporaryHome home;
        VirtualTime time;
        sim::privacy::State state;
        state.grantOnRequest = grant;
        ASSERT_TRUE(sim::privacy::write(state));

        std::vector<std::optional<bool>> answers;
        bool onMain = false;
        CapturePermission::request([&](std::optional<bool> granted) {
            answers.push_back(granted);
            onMain = RunLoop::main().isCurrentThread();
        });
        EXPECT_TRUE(answers.empty()) << "the completion never runs inside request()";
        // Runs the main queue until nothing is left; the completion writes to locals of this
        // round, so it has to run before they go.
        time.runUntilIdle();
        // Ends the test unless there is exactly one answer, since the next line reads the first.
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], grant);
        EXPECT_TRUE(onMain);
        EXPECT_EQ(CapturePermission::status(), grant ? Status::authorized : Status::denied);
    }
}

// The program's own registrations hear the store, not a notification centre
// of the store's library that nobody listens to.
TEST(CapturePermission, RequestThatDecidesIsAnnouncedToTheProgram) {
    struct Case {
        const char* state;
        bool grant;
        int announcements;
    };
    // Only an undecided store changes when asked. Once it says granted or denied, a request leaves
    // the decision alone, whatever grantOnRequest says, and there is nothing to announce.
    const std::vector<Case> cases{
        {"undetermined", true, 1},
        {"undetermined", false, 1},
        {"granted", true, 0},
        {"denied", true, 0},
    };
    for (const auto& c : cases) {
        TemporaryHome home;
        VirtualTime time;
        sim::privacy::State state;
        state.audioCapture = c.state;
        state.grantOnRequest = c.grant;
        ASSERT_TRUE(sim::privacy::write(state));
        int token = -1;
        int heard = 0;
        // The notification is delivered on the main queue, so the same runUntilIdle() that
        // completes the request also brings it here.
        ASSERT_EQ(notify_register_dispatch(sim::privacy::kChangeNotification, &token, DispatchQueue::main(),
                                           [&](int) { ++heard; }),
                  NOTIFY_STATUS_OK);
        CapturePermission::request([](std::optional<bool>) {});
        time.runUntilIdle();
        EXPECT_EQ(heard, c.announcements) << c.state << (c.grant ? ", grant" : ", deny");
        EXPECT_EQ(sim::privacy::read().state.requests, 1) << c.state << ": every request counts";
        // The handler refers to this round's counter, so the registration must end with the round.
        notify_cancel(token);
    }
}

TEST(CapturePermission, UnusableStateFileReadsAsUnknownWithOneLogLineAndIsKept) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nothing: a folder (or a pipe) where the file belongs
        const char* problem;
        bool pipe = false;
    };
    // The problem is the start of the expected message. The first text is 17 characters long, so
    // its parser stops at column 18, just past the end. 4294967296 is 2^32 and would become 0 if
    // it were cut to 32 bits. The overlong text ends in a valid object, so its size alone is what
    // refuses it.
    const std::vector<Case> cases{
        {"not JSON", "{\"audioCapture\": ", "not JSON (parse error at line 1, column 18"},
        {"empty", "", "not JSON ("},
        {"an array", R"(["granted"])", "not a JSON object"},
        {"a number for the decision", R"({"audioCapture": 0})", R"("audioCapture" is not "granted")"},
        {"a misspelt decision", R"({"audioCapture": "Granted"})", R"("audioCapture" is not "granted")"},
        {"an unknown answer", R"({"audioCapture": "undetermined", "answerToRequest": "yes"})",
         R"("answerToRequest" is not "grant" or "deny")"},
        {"a preflight text", R"({"audioCapture": "granted", "preflightResult": "0"})",
         R"("preflightResult" is not a whole number)"},
        {"a preflight beyond int", R"({"audioCapture": "granted", "preflightResult": 4294967296})",
         R"("preflightResult" is not a whole number)"},
        {"a negative count of requests", R"({"audioCapture": "granted", "requests": -1})",
         R"("requests" is not a count)"},
        {"a folder", std::nullopt, "unreadable (Is a directory)"},
        {"far too long", std::string(100'000, ' ') + R"({"audioCapture": "granted"})", "unreadable (File too large)"},
        // A pipe would hold up every permission check until someone wrote to it.
        {"a named pipe", std::nullopt, "unreadable (Invalid argument)", true},
    };
    for (const auto& c : cases) {
        TemporaryHome home;
        VirtualTime time;
        const auto path = sim::privacy::statePath();
        // For the folder case the state file's own path becomes a directory; the other cases need
        // just the folder above it.
        std::filesystem::create_directories(c.text || c.pipe ? path.parent_path() : path);
        if (c.text) std::ofstream(path) << *c.text;
        if (c.pipe) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << c.name;
        }
        SystemLog::Capture log;

        EXPECT_EQ(CapturePermission::status(), Status::unknown) << c.name;
        // The second look, and the request after it, meet the same bad file and must add no line
        // to the log.
        EXPECT_EQ(CapturePermission::status(), Status::unknown) << c.name;
        std::vector<std::optional<bool>> answers;
        CapturePermission::request([&](std::optional<bool> granted) { answers.push_back(granted); });
        time.runUntilIdle();
        // The answer is a plain false, not an empty one: a store that cannot be used refuses at
        // once and does not leave the caller without a decision.
        EXPECT_EQ(answers, std::vector<std::optional<bool>>{false}) << c.name << ": nobody was asked";

        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.name << ": told once, not at every look";
        const auto expected = "[privacy] Ignoring the privacy store's state file " + path.string() + ": " + c.problem;
        // Compares the beginning only, because the parser's own wording follows some of the
        // problems.
        EXPECT_EQ(lines[0].substr(0, expected.size()), expected) << c.name;
        if (c.text) {
            std::ifstream in(path);
            const std::string kept{std::istreambuf_iterator<char>(in), {}};
            // Neither the looks nor the request may write to the file, although a request on a
            // usable store records itself there.
            EXPECT_EQ(kept, *c.text) << c.name << ": left for whoever wrote it to mend";
        }
    }
}

TEST(CapturePermission, OpenSystemSettingsOpensThePrivacyPane) {
    const std::string pane = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    std::vector<std::string> shown;
    // Returning true tells the workspace that the URL was shown, which becomes the result of
    // openSystemSettings().
    const auto previous = Workspace::shared().setURLHandler([&shown](const std::string& url) {
        shown.push_back(url);
        return true;
    });
    // The workspace is shared by the whole process and keeps the URLs opened earlier, so the test
    // counts from here.
    const auto before = Workspace::shared().openedURLs().size();
    SystemLog::Capture log;
    EXPECT_TRUE(CapturePermission::openSystemSettings());
    const auto opened = Workspace::shared().openedURLs();
    ASSERT_EQ(opened.size(), before + 1);
    EXPECT_EQ(opened.back(), pane);
    EXPECT_EQ(shown, std::vector<std::string>{pane}) << "the platform shows it";
    EXPECT_TRUE(log.lines().empty());

    // A platform that shows no settings: said, so that the click is not lost without a word.
    Workspace::shared().setURLHandler(nullptr);
    EXPECT_FALSE(CapturePermission::openSystemSettings());
    // The same capture was empty after the successful opening, so this one line comes from the
    // failed one.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[privacy] Nothing on this system shows System Settings (" + pane +
                                                    "); System Audio Recording stays as it is"});
    // The handler is shared by the process; left empty, it would make later openings fail in other
    // tests.
    Workspace::shared().setURLHandler(previous);
}
