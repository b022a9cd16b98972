// The updater against a feed and archives served on this machine.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "application/updates/StandardUpdaterController.h"
#include "application/updates/UpdateFeed.h"
#include "platform/dispatch/BackgroundWork.h"
#include "platform/foundation/Installation.h"
#include "tests/application/updates/UpdateTestSupport.h"

namespace fs = std::filesystem;
using namespace updates_test;
using Code = UpdateError::Code;

namespace {

// Records the steps of the updater's background work and holds it at one
// of them until released, so that a test can act in between.
class StepGate {
public:
    // The name has to equal a step the work reports. With a name that does not come up, nothing is
    // held and waitUntilHeld() returns false after its time limit.
    explicit StepGate(std::string at) : at_(std::move(at)) {}
    // A test that leaves early through a failed ASSERT still lets the held work go on, instead of
    // leaving its thread in wait() for good.
    ~StepGate() { release(); }

    // The returned function keeps a pointer to this gate, so the gate has to outlive the work that
    // calls it. It runs on the background thread while the test thread uses the other methods,
    // hence the lock around the shared fields.
    std::function<void(std::string_view)> hook() {
        return [this](std::string_view step) {
            std::unique_lock lock(mutex_);
            // Recorded before the comparison, so the step at which the work is held is itself part
            // of steps().
            steps_.emplace_back(step);
            if (step != at_) return;
            held_ = true;
            changed_.notify_all();
            // Waiting gives the mutex back, so waitUntilHeld(), steps() and release() can run
            // meanwhile. If release() came first, the condition is already true and the work
            // passes without stopping; the same goes for a second arrival at this step.
            changed_.wait(lock, [this] { return released_; });
        };
    }
    /// Waits (in real time, at most half a minute) until the work is held.
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        // Returns the condition's value, so false means that the time ran out. Since held_ is not
        // cleared, it also returns true when the work was held and has since been released.
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_; });
    }
    // May be called more than once: the tests call it and the destructor calls it again. Setting
    // the flag under the mutex keeps a release from slipping in between the waiter's look at the
    // flag and its sleep.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, because the background thread may add a step while the
    // caller compares the list.
    std::vector<std::string> steps() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }

private:
    const std::string at_;
    // Mutable so that the const method steps() can lock it. It guards steps_, held_ and released_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> steps_;
    bool held_ = false;
    bool released_ = false;
};

// Joins the fixture's server, clock and folders to a real controller with a recording delegate and
// a recording driver. A test sets the driver's answer, starts the controller, and then reads what
// the two recorded.
class UpdaterTest : public UpdateFixture {
protected:
    // Builds the controller and runs its loop until nothing is left to do, so on return the check
    // at start has either ended or is waiting for an answer to its offer. Tests that must act
    // before that check runs construct the controller themselves. Assigning over a live controller
    // would build the new one before destroying the old, so the loops over cases reset it at the
    // end of a round.
    void start(UpdaterConfiguration config) {
        controller = std::make_unique<StandardUpdaterController>(std::move(config), &delegate, nullptr, driver);
        time.runUntilIdle();
    }
    void start() { start(configuration()); }

    // Gives no value in two situations: no cycle has ended yet, or the last one ended without an
    // error. A test that expects no error therefore needs a second sign, such as a request count
    // or a relaunch, to know that the cycle got anywhere.
    std::optional<Code> lastError() const {
        if (delegate.cycles.empty() || !delegate.cycles.back()) return std::nullopt;
        return delegate.cycles.back()->code();
    }
    std::string lastDescription() const {
        return delegate.cycles.empty() || !delegate.cycles.back() ? "" : delegate.cycles.back()->what();
    }

    // The controller gets the plain address of this object. Declared before the controller, it is
    // destroyed after it. For a new case it is assigned in place, which keeps the address and
    // empties the record.
    RecordingDelegate delegate;
    std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
    std::unique_ptr<StandardUpdaterController> controller;
};

}  // namespace

// With the answer set beforehand, the cycle from the check to the relaunch runs to its end inside
// start().
TEST_F(UpdaterTest, InstallsTheAcceptedReleaseAndRelaunchesIt) {
    publish("new");
    driver->answer = UserUpdateChoice::install;
    start();
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"found 2.0", "install", "will install", "ended"}));
    // The whole folder is compared as a map from relative path to content, so a file left over
    // from the old release would fail here as much as a missing one. The 20 in the release file is
    // the build number of the feed's item, not its display version 2.0.
    EXPECT_EQ(snapshot(installFolder), (std::map<std::string, std::string>{
                                           {"vantrel", "file:#!/bin/sh\necho new\n"},
                                           {"share", "folder"},
                                           {"share/notes.txt", "file:new"},
                                           {"vantrel-release", "file:20\n"},
                                       }));
    EXPECT_EQ(relaunched, std::vector<fs::path>{installFolder / "vantrel"});
    // Counts the entries beside the program, the program's folder included, so 1 means that it
    // stands alone there.
    EXPECT_EQ(std::distance(fs::directory_iterator(installFolder.parent_path()), fs::directory_iterator()), 1)
        << "neither the staging folder nor the old program stays";
    ASSERT_FALSE(driver->progress.empty());
    // The last report pairs the bytes received with the bytes expected; at the end of a complete
    // download both equal the size of the archive.
    EXPECT_EQ(driver->progress.back(), std::make_pair(std::uint64_t{published.size()}, std::optional<std::uint64_t>(published.size())));
    EXPECT_EQ(driver->installing, 1);
    EXPECT_FALSE(controller->updater().sessionInProgress());
}

// Runs one full cycle per case with an answer that accepts the update, so what stops the
// installation is the fault the case serves. Code and text are both checked, because several cases
// share a code and differ in their words.
TEST_F(UpdaterTest, AFailedInstallationLeavesTheProgramAsItWas) {
    struct Case {
        const char* name;
        // Called when the case has its turn, not when the table is built, because the cases reuse
        // the same two paths of the server and each has to put its own content there.
        std::function<void()> serve;
        Code error;
        std::string says;
    };
    // Offers 2.0 with the archive at `path` of the server.
    const auto offer = [this](const std::string& path, const std::string& length, std::optional<std::string> signature) {
        // The length is a string because the feed states it independently of what the server
        // sends; the cases set the two against each other.
        server.serve("/feed.xml", feed({{"20", "2.0", std::nullopt, server.url(path), length, std::move(signature)}}));
    };
    const auto good = release("new");
    const auto signature = UpdateSignature::sign(good, key.secretKey);
    const auto length = std::to_string(good.size());
    // The first entry is a proper program, so the refusal can come from nothing but the second,
    // whose path leads out of the folder.
    const auto escaping = archive({{Entry::Type::file, "vantrel", "x", 0755}, {Entry::Type::file, "../escaped", "x"}});
    const Case cases[] = {
        {"wrong signature",
         [&] {
             server.serve("/a.tar.gz", good);
             // A real signature by the right key, but over other bytes, so the mismatch lies in
             // the content and not in the form of the signature.
             offer("/a.tar.gz", length, UpdateSignature::sign(good + "other", key.secretKey));
         },
         Code::signatureInvalid, "does not match its archive"},
        {"signed by another key",
         [&] {
             server.serve("/a.tar.gz", good);
             // Here the bytes are right and the key pair is a fresh one. The updater reports the
             // same code as for changed bytes.
             offer("/a.tar.gz", length, UpdateSignature::sign(good, UpdateSignature::generateKeyPair().secretKey));
         },
         Code::signatureInvalid, "does not match"},
        {"no signature",
         [&] {
             server.serve("/a.tar.gz", good);
             offer("/a.tar.gz", length, std::nullopt);
         },
         Code::signatureMissing, "no signature for the update 2.0"},
        {"connection cut before the announced length",
         [&] {
             // The server announces the full size and stops at half of it, so the transfer itself
             // fails. In the next case the transfer is complete and only the feed's figure
             // disagrees.
             server.serveCut("/a.tar.gz", good.substr(0, good.size() / 2), good.size());
             offer("/a.tar.gz", length, signature);
         },
         Code::truncated, "before the announced length"},
        {"shorter than the feed announces",
         [&] {
             server.serve("/a.tar.gz", good);
             // Server and body agree with each other; the feed claims 100 bytes more, so the
             // download ends cleanly and is still too short.
             offer("/a.tar.gz", std::to_string(good.size() + 100), signature);
         },
         Code::truncated, "of the " + std::to_string(good.size() + 100) + " bytes the feed announces"},
        {"longer than the feed announces",
         [&] {
             server.serve("/a.tar.gz", good);
             offer("/a.tar.gz", std::to_string(good.size() - 1), signature);
         },
         Code::tooLarge, "larger than"},
        {"longer than announced, without a length",
         [&] {
             // Chunked replies carry no length to compare beforehand, so the excess of one byte
             // has to be noticed while the data arrives.
             server.serveChunked("/a.tar.gz", good);
             offer("/a.tar.gz", std::to_string(good.size() - 1), signature);
         },
         Code::tooLarge, "larger than"},
        {"more than any update may have",
         [&] { offer("/a.tar.gz", std::to_string(std::uint64_t{1} << 40), signature); },
         Code::tooLarge, "more than the 256 MiB an update may have"},
        {"archive missing", [&] { offer("/missing.tar.gz", length, signature); }, Code::network, "HTTP 404"},
        {"archive escaping its folder, signed",
         [&] {
             // Signed with the accepted key over exactly these bytes, so the archive passes the
             // signature check and is refused for its contents.
             server.serve("/a.tar.gz", escaping);
             offer("/a.tar.gz", std::to_string(escaping.size()), UpdateSignature::sign(escaping, key.secretKey));
         },
         Code::archiveRefused, "\"../escaped\" climbs out"},
        // The limit is 1 KiB/s for a minute; this test's configuration
        // shortens the minute to a second.
        {"a download that stalls",
         [&] {
             // Sends 100 bytes and then holds the connection open, so only the limit on slow
             // transfers can end it.
             server.serveStalled("/a.tar.gz", good.substr(0, 100), good.size());
             offer("/a.tar.gz", length, signature);
         },
         Code::network, "it came slower than 1 KiB/s for 1 s, so the transfer was abandoned"},
        {"archive over plain http elsewhere",
         [&] {
             // Port and path are those of the test server; the host name and plain http are what
             // the updater objects to.
             server.serve("/feed.xml", feed({{"20", "2.0", std::nullopt,
                                              "http://updates.example:" + std::to_string(server.port()) + "/a.tar.gz", length, signature}}));
             server.serve("/a.tar.gz", good);
         },
         Code::insecureURL, "is refused"},
    };
    // Taken of the folder around the program, so a staging folder left beside it shows as a
    // difference. One snapshot serves the whole table, because no case may change anything.
    const auto before = snapshot(home.root() / "programs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is cleared while no controller exists; the previous round reset it.
        delegate = RecordingDelegate();
        driver = std::make_shared<RecordingDriver>();
        driver->answer = UserUpdateChoice::install;
        c.serve();
        // The server's counts run on through the whole table, so the case that must send nothing
        // compares with the count just before it.
        const int requestsBefore = server.requests("/a.tar.gz");
        auto config = configuration();
        config.archiveLimits.lowSpeedTime = std::chrono::seconds(1);
        start(config);
        EXPECT_EQ(lastError(), c.error) << lastDescription();
        EXPECT_NE(lastDescription().find(c.says), std::string::npos) << lastDescription();
        // Whatever went wrong has to fit on one log line.
        EXPECT_EQ(lastDescription().find('\n'), std::string::npos);
        EXPECT_EQ(snapshot(home.root() / "programs"), before) << "the program or its folder changed";
        EXPECT_TRUE(relaunched.empty());
        // The delegate hears that an update will be installed only after the checks have passed,
        // so none of these cases may get that far.
        EXPECT_EQ(std::count(delegate.events.begin(), delegate.events.end(), "will install"), 0);
        ASSERT_EQ(driver->errors.size(), 1u) << "the dialog says why";
        if (c.error == Code::insecureURL) {
            EXPECT_EQ(server.requests("/a.tar.gz"), requestsBefore) << "nothing was sent";
        }
        controller.reset();
    }
}

// A feed that stalls is abandoned as slow, within the time a feed may take
// in all: both the program's own limits, shortened alike from a minute to
// a second.
TEST_F(UpdaterTest, AFeedThatStallsIsSaidToBeSlow) {
    server.serveStalled("/feed.xml", "<rss", 1000);
    auto config = configuration();
    // Divides by the slow-transfer limit, which keeps the proportion between the two limits: with
    // 60 s for both, each becomes 60 / 60 = 1 s. It reads config by reference, so the result
    // depends on what the limit holds at the moment of the call.
    const auto shortened = [&](std::chrono::seconds limit) {
        return std::chrono::seconds(limit.count() / config.feedLimits.lowSpeedTime.count());
    };
    // Has to come before the next line. Once the slow-transfer limit is 1 s, dividing by it would
    // leave the total limit at its full length.
    config.feedLimits.totalTimeout = shortened(config.feedLimits.totalTimeout);
    config.feedLimits.lowSpeedTime = shortened(config.feedLimits.lowSpeedTime);
    ASSERT_EQ(config.feedLimits.lowSpeedTime, std::chrono::seconds(1));
    start(config);
    EXPECT_EQ(lastError(), Code::network);
    EXPECT_EQ(lastDescription(), "Could not download the update feed from " + server.url("/feed.xml") +
                                     ": it came slower than 1 KiB/s for 1 s, so the transfer was abandoned");
    // Lets the server finish the reply it is still holding back.
    server.releaseStalls();
}

TEST_F(UpdaterTest, AFeedLargerThanOneMebibyteIsRefused) {
    // White space after the root element is allowed in XML, so the document stays well formed and
    // its size is the one thing wrong with it. The padding alone is 1,048,577 bytes, one more than
    // the limit.
    const std::string large = feed({}) + std::string((1 << 20) + 1, ' ');
    struct Case {
        const char* name;
        bool chunked;
    };
    // The same bytes are sent with and without a length, since a size known in advance and one
    // found out while reading are noticed at different moments.
    for (const auto& c : {Case{"announced length", false}, Case{"chunked, no length", true}}) {
        if (c.chunked) {
            server.serveChunked("/feed.xml", large);
        } else {
            server.serve("/feed.xml", large);
        }
        start();
        EXPECT_EQ(lastError(), Code::tooLarge) << c.name << ": " << lastDescription();
        EXPECT_NE(lastDescription().find("larger than 1 MiB"), std::string::npos) << c.name << ": " << lastDescription();
        controller.reset();
    }
    // Pads the feed to exactly 1,048,576 bytes. Ending with "no update found" shows that it was
    // read and parsed, not merely accepted for download.
    server.serve("/feed.xml", feed({}) + std::string((1 << 20) - feed({}).size(), ' '));
    start();
    EXPECT_EQ(lastError(), Code::noUpdateFound) << "exactly 1 MiB is taken: " << lastDescription();
}

// The rules for addresses hold for the one a redirect leads to as well as for the one configured.
TEST_F(UpdaterTest, OnlyFollowsRedirectsToPlacesItMayFetch) {
    // The server's own port under a host name that is not this machine's.
    const std::string elsewhere = "http://updates.example:" + std::to_string(server.port());
    publish();
    struct Case {
        const char* name;
        std::string feedURL;
        std::optional<Code> error;
        std::string says;
    };
    server.redirect("/moved", "/feed.xml");
    server.redirect("/away", elsewhere + "/feed.xml");
    server.redirect("/loop", "/loop");
    server.serve("/broken.xml", "<rss><channel><item>");
    const Case cases[] = {
        {"redirect on this machine", server.url("/moved"), std::nullopt, ""},
        {"redirect to plain http elsewhere", server.url("/away"), Code::insecureURL, "\"" + elsewhere + "/feed.xml\" is refused"},
        {"plain http elsewhere", elsewhere + "/feed.xml", Code::insecureURL, "is refused"},
        {"redirect loop", server.url("/loop"), Code::network, "more than 5 redirects"},
        {"missing feed", server.url("/none.xml"), Code::network, "HTTP 404"},
        {"malformed feed", server.url("/broken.xml"), Code::feedMalformed, "The update feed is malformed"},
    };
    for (const auto& c : cases) {
        auto config = configuration();
        config.feedURL = c.feedURL;
        delegate = RecordingDelegate();
        start(config);
        // In the first case nobody answers the offer, so its cycle is still open and no error is
        // recorded. That the redirect was really followed is shown by the request count after the
        // loop.
        EXPECT_EQ(lastError(), c.error) << c.name << ": " << lastDescription();
        EXPECT_NE(lastDescription().find(c.says), std::string::npos) << c.name << ": " << lastDescription();
        controller.reset();
    }
    EXPECT_EQ(server.requests("/feed.xml"), 1) << "only the redirect on this machine reached the feed";
    // Six requests in all: 1 + 5. The fifth redirect is still followed, and the reply to that
    // request, a sixth redirect, ends the check.
    EXPECT_EQ(server.requests("/loop"), 6) << "the first request and five redirects";
}

// Goes through three checks after the skip: a scheduled one, the person's own, and a scheduled one
// that finds a newer release.
TEST_F(UpdaterTest, ASkippedVersionIsOfferedOnlyWhenThePersonAsks) {
    publish();
    driver->answer = UserUpdateChoice::skip;
    start();
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"found 2.0", "skip", "ended"}));
    // The stored value is the build number 20 and not the display version 2.0.
    EXPECT_EQ(UserDefaults::standard().string(Updater::kSkippedVersionKey), "20");

    time.advance(24 * 3600);
    EXPECT_EQ(server.requests("/feed.xml"), 2);
    EXPECT_EQ(driver->shown.size(), 1u) << "the scheduled check does not offer it again";
    EXPECT_EQ(lastError(), Code::noUpdateFound) << lastDescription();

    // Without an answer the driver keeps the offer open and its reply in pendingReply, which the
    // test uses further down.
    driver->answer.reset();
    controller->checkForUpdates();
    time.runUntilIdle();
    ASSERT_EQ(driver->shown.size(), 2u);
    EXPECT_TRUE(driver->shown.back().state.userInitiated);

    // A newer release than the skipped one is offered again.
    driver->pendingReply(UserUpdateChoice::dismiss);
    // Build 21 differs from the skipped 20. The item has no signature and its length of 10 is not
    // the archive's, yet it is offered: those are looked at once the person chooses to install.
    server.serve("/feed.xml", feed({{"21", "2.1", std::nullopt, server.url("/vantrel-2.0.tar.gz"), "10", std::nullopt}}));
    time.advance(24 * 3600);
    ASSERT_EQ(driver->shown.size(), 3u);
    EXPECT_EQ(driver->shown.back().item.displayVersion, "2.1");
}

TEST_F(UpdaterTest, ChecksAtStartThenEveryDayAndNeverTwoAtOnce) {
    server.serve("/feed.xml", feed({}));
    // Built without start(), because start() would run the loop and finish the check at start
    // before the person's could come first.
    controller = std::make_unique<StandardUpdaterController>(configuration(), &delegate, nullptr, driver);
    controller->checkForUpdates();  // runs first; the check at start finds it running
    controller->checkForUpdates();
    time.runUntilIdle();
    // Three triggers, two by the person and one at start, share a single fetch.
    EXPECT_EQ(server.requests("/feed.xml"), 1);
    EXPECT_EQ(driver->notFound, 1) << "the person's own check says nothing is newer";

    // One second short of the day nothing may happen; the next second brings the check. Together
    // the two steps pin the interval exactly.
    time.advance(24 * 3600 - 1);
    EXPECT_EQ(server.requests("/feed.xml"), 1);
    time.advance(1);
    EXPECT_EQ(server.requests("/feed.xml"), 2);
    EXPECT_EQ(driver->notFound, 1) << "a scheduled check finding nothing stays quiet";
    time.advance(24 * 3600);
    EXPECT_EQ(server.requests("/feed.xml"), 3);

    controller->checkForUpdates();
    // The session begins within the call itself, before the loop has run.
    EXPECT_TRUE(controller->updater().sessionInProgress());
    time.advance(24 * 3600 - 1);
    EXPECT_EQ(server.requests("/feed.xml"), 4);
    time.advance(1);
    EXPECT_EQ(server.requests("/feed.xml"), 5) << "the day counts from start, not from the last check";
}

// The package manager brings the updates of what it installed: the updater
// asks no feed, offers nothing, replaces nothing, and says where updates
// come from at start and whenever the person asks; no daily check follows.
TEST_F(UpdaterTest, AProgramThePackageManagerInstalledIsLeftToIt) {
    // A newer release is published although it must not be looked at; otherwise the absence of an
    // offer would prove nothing.
    publish();
    auto config = configuration();
    // The fields are the kind, the program's folder and the prefix. The folder named here is not
    // the fixture's installFolder, which is watched separately for changes.
    config.installation = {Installation::Layout::Kind::packageManager, "/usr/lib/vantrel", "/usr"};
    driver->answer = UserUpdateChoice::install;
    const auto before = snapshot(installFolder);
    start(config);
    const std::string says = "Vantrel was installed by the system's package manager; its updates come from there";
    EXPECT_EQ(lastError(), Code::packageManager);
    EXPECT_EQ(lastDescription(), says);
    EXPECT_TRUE(driver->errors.empty()) << "the check at start only logs it";

    controller->checkForUpdates();
    time.runUntilIdle();
    ASSERT_EQ(driver->errors.size(), 1u) << "the person's own check hears it";
    EXPECT_EQ(driver->errors[0].code(), Code::packageManager);
    EXPECT_EQ(driver->errors[0].what(), says);

    // Three days pass without a further cycle. The two that ended are the one at start and the
    // person's own.
    time.advance(3 * 24 * 3600);
    EXPECT_EQ(delegate.cycles.size(), 2u) << "no scheduled check follows";
    EXPECT_EQ(server.requests("/feed.xml"), 0);
    EXPECT_TRUE(driver->shown.empty());
    EXPECT_EQ(snapshot(installFolder), before);
    EXPECT_TRUE(relaunched.empty());
}

// Installed under a prefix (~/.local) the program is not in a folder of its
// own, which is all the updater replaces: it checks as ever and says that a
// newer release is there and how to take it, but offers nothing to install,
// at start, daily, and when the person asks.
TEST_F(UpdaterTest, AProgramInstalledUnderAPrefixIsToldOfANewerReleaseButNotOfferedIt) {
    // In contrast to the package manager's case, the feed is read here and the newer release is
    // found; what is left out is the offer and the download.
    publish();
    auto config = configuration();
    config.installation = {Installation::Layout::Kind::prefix, "/home/p/.local/lib/vantrel", "/home/p/.local"};
    // Would accept an offer if one were made, so an untouched folder and no relaunch show that
    // none was.
    driver->answer = UserUpdateChoice::install;
    const auto before = snapshot(installFolder);
    start(config);
    const std::string says =
        "Vantrel 2.0 is available. This copy is installed under /home/p/.local: to update it, install the new "
        "release there the way this one was installed";
    EXPECT_EQ(lastError(), Code::installedUnderPrefix);
    EXPECT_EQ(lastDescription(), says);
    EXPECT_EQ(delegate.events.front(), "found 2.0") << "the newer release is known (the panel's update button)";
    EXPECT_TRUE(driver->errors.empty()) << "the check at start only logs it";

    controller->checkForUpdates();
    time.runUntilIdle();
    ASSERT_EQ(driver->errors.size(), 1u) << "the person's own check hears it";
    EXPECT_EQ(driver->errors[0].code(), Code::installedUnderPrefix);
    EXPECT_EQ(driver->errors[0].what(), says);

    time.advance(24 * 3600);
    // One request each for the check at start, the person's own and the daily one.
    EXPECT_EQ(server.requests("/feed.xml"), 3) << "checked daily, as ever";
    EXPECT_EQ(lastError(), Code::installedUnderPrefix);
    EXPECT_TRUE(driver->shown.empty()) << "nothing is offered to install";
    EXPECT_EQ(server.requests("/vantrel-2.0.tar.gz"), 0);
    EXPECT_EQ(snapshot(installFolder), before);
    EXPECT_TRUE(relaunched.empty());
}

// What Installation finds is what the updater works with.
TEST(UpdaterConfiguration, TheRunningInstallationReachesTheUpdater) {
    using Kind = Installation::Layout::Kind;
    for (const auto kind : {Kind::ownFolder, Kind::prefix, Kind::packageManager}) {
        // A program in a folder of its own has no prefix; the other two kinds have one.
        const Installation::Layout layout{kind, "/somewhere/lib/vantrel", kind == Kind::ownFolder ? "" : "/somewhere"};
        Installation::setRunningForTesting(layout);
        const auto configuration = UpdaterConfiguration::fromMainBundle();
        // The override is shared by the whole process, so it is taken back as soon as the
        // configuration has been read, before anything is compared.
        Installation::setRunningForTesting(std::nullopt);
        EXPECT_EQ(configuration.installation.kind, kind);
        EXPECT_EQ(configuration.installation.prefix, layout.prefix);
    }
}

TEST_F(UpdaterTest, APersonAskingDuringAScheduledCheckHearsItsOutcome) {
    server.serve("/feed.xml", feed({}));
    controller = std::make_unique<StandardUpdaterController>(configuration(), &delegate, nullptr, driver);
    // Runs what is queued and returns without waiting for the reply, unlike runUntilIdle(). That
    // leaves the session open, so the person's request falls in the middle of it.
    time.loop().runPending();  // the check at start begins and waits for the feed
    ASSERT_TRUE(controller->updater().sessionInProgress());
    controller->checkForUpdates();
    time.runUntilIdle();
    // The person's request joins the running check and changes how its outcome is reported; it
    // does not fetch the feed again.
    EXPECT_EQ(server.requests("/feed.xml"), 1);
    EXPECT_EQ(driver->notFound, 1) << "not dropped in silence";
}

// Follows one offer through three showings: by the check at start, again at the person's request,
// and anew after a scheduled check has replaced it.
TEST_F(UpdaterTest, AnUnansweredOfferIsShownAgainOnRequestAndWithdrawnByTheNextScheduledCheck) {
    publish();
    start();
    ASSERT_EQ(driver->shown.size(), 1u);
    EXPECT_FALSE(driver->shown[0].state.userInitiated);
    // Copied now, because the driver's pendingReply is replaced by that of a later offer, and this
    // one is needed after its offer has been withdrawn.
    const auto firstReply = driver->pendingReply;

    controller->checkForUpdates();
    time.runUntilIdle();
    EXPECT_EQ(server.requests("/feed.xml"), 1) << "the open offer is shown, not fetched again";
    ASSERT_EQ(driver->shown.size(), 2u);
    EXPECT_TRUE(driver->shown[1].state.userInitiated);

    // The scheduled check first takes back the open offer, then fetches the feed and makes a new
    // offer, hence one dismissal, a second request and a third showing.
    time.advance(24 * 3600);
    EXPECT_EQ(driver->dismissed, 1);
    EXPECT_EQ(server.requests("/feed.xml"), 2);
    ASSERT_EQ(driver->shown.size(), 3u);

    // Answers the first offer while the third is open. If the reply were not tied to its own
    // offer, this would install an update the person was not being shown.
    firstReply(UserUpdateChoice::install);
    time.runUntilIdle();
    EXPECT_TRUE(relaunched.empty()) << "an answer to a withdrawn offer is ignored";
    EXPECT_EQ(std::count(delegate.events.begin(), delegate.events.end(), "install"), 0);
}

TEST_F(UpdaterTest, WithoutAUsableConfigurationTheCycleEndsWithAnError) {
    struct Case {
        const char* name;
        // Applied to a fresh, usable configuration, so each case lacks or spoils one setting and
        // the error can be put down to it.
        std::function<void(UpdaterConfiguration&)> change;
        Code error;
        std::string says;
    };
    const Case cases[] = {
        {"no feed", [](UpdaterConfiguration& c) { c.feedURL.reset(); }, Code::configuration, "No update feed is configured (VantrelFeedURL)"},
        {"no version", [](UpdaterConfiguration& c) { c.runningVersion.reset(); }, Code::configuration, "is not a version"},
        {"odd version", [](UpdaterConfiguration& c) { c.runningVersion = "1.0-beta"; }, Code::configuration, "\"1.0-beta\""},
    };
    for (const auto& c : cases) {
        auto config = configuration();
        c.change(config);
        delegate = RecordingDelegate();
        start(config);
        EXPECT_EQ(lastError(), c.error) << c.name << ": " << lastDescription();
        EXPECT_NE(lastDescription().find(c.says), std::string::npos) << c.name << ": " << lastDescription();
        // The settings are checked before the network is used.
        EXPECT_EQ(server.requests("/feed.xml"), 0) << c.name;
        controller.reset();
    }
}

TEST_F(UpdaterTest, AnUnreachableFeedIsANetworkError) {
    // With the server gone the connection itself fails, so there is no HTTP status to report. The
    // message still has to name the address that was tried.
    server.stop();
    start();
    EXPECT_EQ(lastError(), Code::network) << lastDescription();
    EXPECT_NE(lastDescription().find(server.url("/feed.xml")), std::string::npos) << lastDescription();
}

// A hostile server or a signed but hostile archive writes what it likes into
// the texts a failure names; the log line and the dialog show its control
// characters as escapes, so nothing forges a line or moves a terminal.
TEST_F(UpdaterTest, ControlCharactersFromOutsideReachTheLogAndTheDialogEscaped) {
    // Signs the bytes it serves with the accepted key. The archive gets past the signature check,
    // and its names and contents reach the code that puts them into messages.
    const auto signedArchive = [this](const std::vector<Entry>& entries) {
        const auto bytes = archive(entries);
        server.serve("/a.tar.gz", bytes);
        server.serve("/feed.xml", feed({{"20", "2.0", std::nullopt, server.url("/a.tar.gz"), std::to_string(bytes.size()),
                                         UpdateSignature::sign(bytes, key.secretKey)}}));
    };
    struct Case {
        const char* name;
        std::function<void()> serve;
        std::string shows;
    };
    const Case cases[] = {
        {"a redirect's Location",
         [&] {
             // The address holds an escape byte, a bell and a tab. Each is expected as visible
             // text: the single byte 0x1b as the four characters \x1b, the tab as \t.
             server.redirect("/feed.xml", "/moved\x1b[2J\x1b]0;owned\x07\tx");
         },
         "\"/moved\\x1b[2J\\x1b]0;owned\\x07\\tx\""},
        {"an entry's name",
         [&] { signedArchive({{Entry::Type::file, "vantrel", "x", 0755}, {Entry::Type::file, "../x\x1b[1A\rforged", "x"}}); },
         "\"../x\\x1b[1A\\rforged\" climbs out"},
        {"a release file's version",
         [&] {
             signedArchive({{Entry::Type::file, "vantrel", "x", 0755},
                            {Entry::Type::file, "vantrel-release", "2\x1b[8m0\xe2\x80\xae\n"}});
         },
         "declares \"2\\x1b[8m0\\u{202e}\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate = RecordingDelegate();
        driver = std::make_shared<RecordingDriver>();
        driver->answer = UserUpdateChoice::install;
        c.serve();
        controller = std::make_unique<StandardUpdaterController>(configuration(), &delegate, nullptr, driver);
        // Asked before the loop runs, so the check counts as the person's. A feed error found by
        // the check at start would go to the log alone, and the driver would have no error to look
        // at.
        controller->checkForUpdates();
        time.runUntilIdle();
        ASSERT_EQ(driver->errors.size(), 1u) << lastDescription();
        const std::string shown = driver->errors[0].localizedDescription();
        EXPECT_EQ(lastDescription(), shown) << "the log line says what the dialog says";
        EXPECT_NE(shown.find(c.shows), std::string::npos) << shown;
        // The cast matters where char is signed: a byte of 0x80 or more, as in UTF-8 text, would
        // be negative there and be counted as below 0x20.
        EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                                [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }),
                  0)
            << shown;
        controller.reset();
    }
}

// What a hostile server or archive writes may be of any length; what the
// log line and the dialog show of it is cut, so the line stays a line.
TEST_F(UpdaterTest, LongTextsFromOutsideReachTheLogAndTheDialogCut) {
    // As above, the archive is properly signed, so the long name is met on unpacking and not
    // stopped by the signature check.
    const auto signedArchive = [this](const std::vector<Entry>& entries) {
        const auto bytes = archive(entries);
        server.serve("/a.tar.gz", bytes);
        server.serve("/feed.xml", feed({{"20", "2.0", std::nullopt, server.url("/a.tar.gz"), std::to_string(bytes.size()),
                                         UpdateSignature::sign(bytes, key.secretKey)}}));
    };
    struct Case {
        const char* name;
        std::function<void()> serve;
        std::string shows;
    };
    const Case cases[] = {
        {"a redirect's Location of 60 KiB",
         [&] { server.redirect("/feed.xml", "http://example.com/" + std::string(60 << 10, 'l')); },
         "\"http://example.com/" + std::string(200 - 19, 'l') + "…\" is refused"},
        {"an entry's name of 900 KiB",
         [&] { signedArchive({{Entry::Type::file, "vantrel", "x", 0755}, {Entry::Type::file, std::string(900 << 10, 'n'), "x"}}); },
         "\"" + std::string(200, 'n') + "…\" is longer than 1024 bytes"},
        {"a display version of half a mebibyte",
         [&] {
             // Half a mebibyte keeps the feed under its own limit of 1 MiB, so it is the field
             // that is refused and not the download. The length and the signature are fillers that
             // the check does not get to.
             server.serve("/feed.xml", feed({{"20", std::string(512 << 10, 'v'), std::nullopt, server.url("/a.tar.gz"), "10", "c2ln"}}));
         },
         "item 1: <vantrel:displayVersion> is longer than 64 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate = RecordingDelegate();
        driver = std::make_shared<RecordingDriver>();
        driver->answer = UserUpdateChoice::install;
        c.serve();
        controller = std::make_unique<StandardUpdaterController>(configuration(), &delegate, nullptr, driver);
        controller->checkForUpdates();
        time.runUntilIdle();
        // The output of a failed expectation is cut as well, or a regression would flood the test
        // log with hundreds of kilobytes.
        ASSERT_EQ(driver->errors.size(), 1u) << lastDescription().substr(0, 300);
        const std::string shown = driver->errors[0].localizedDescription();
        EXPECT_EQ(lastDescription(), shown) << "the log line says what the dialog says";
        EXPECT_NE(shown.find(c.shows), std::string::npos) << shown.substr(0, 1000);
        EXPECT_LT(shown.size(), 1000u);
        controller.reset();
    }
}

// A feed elsewhere must not send the updater to this machine's own servers
// for its archive; a feed from this machine may.
TEST_F(UpdaterTest, AnArchiveOnThisMachineIsFetchedOnlyForAFeedFromThisMachine) {
    const auto identity = TLSIdentity::make("updates.example");
    // This server runs on the same machine but answers under the name updates.example with its own
    // certificate, so for the updater it is elsewhere.
    LoopbackServer elsewhere(identity);
    const auto certificate = home.root() / "updates.example.pem";
    // The temporary stream closes at the end of the statement, so the certificate is completely
    // written before the updater's network reads it.
    std::ofstream(certificate) << identity.certificate;
    const auto good = release("new");
    const auto signature = UpdateSignature::sign(good, key.secretKey);
    server.serve("/a.tar.gz", good);
    elsewhere.serve("/a.tar.gz", good);
    // Makes a feed address on this machine end up at the other server. What counts is where the
    // feed finally came from, so its archive may then not lie here.
    server.redirect("/moved.xml", elsewhere.url("/feed.xml"));
    // Names under .localhost stand for this machine, so such a name is treated like the loopback
    // address, for the feed as for the archive.
    const std::string here = "http://updates.localhost:" + std::to_string(server.port());
    struct Case {
        const char* name;
        std::string feedURL;
        std::string archiveURL;
        bool installs;
    };
    const Case cases[] = {
        {"feed elsewhere, archive here", elsewhere.url("/feed.xml"), server.url("/a.tar.gz"), false},
        {"feed elsewhere, archive at a name under .localhost", elsewhere.url("/feed.xml"), here + "/a.tar.gz", false},
        {"feed here that moved elsewhere, archive here", server.url("/moved.xml"), server.url("/a.tar.gz"), false},
        {"feed elsewhere, archive elsewhere", elsewhere.url("/feed.xml"), elsewhere.url("/a.tar.gz"), true},
        {"feed at a name under .localhost, archive here", here + "/feed.xml", server.url("/a.tar.gz"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both servers hold the same feed, so whichever one the case reads, the offered archive is
        // the same.
        const auto offer = feed({{"20", "2.0", std::nullopt, c.archiveURL, std::to_string(good.size()), signature}});
        server.serve("/feed.xml", offer);
        elsewhere.serve("/feed.xml", offer);
        delegate = RecordingDelegate();
        driver = std::make_shared<RecordingDriver>();
        driver->answer = UserUpdateChoice::install;
        relaunched.clear();
        // Taken anew in each round, because the cases that install change the folder for those
        // after them.
        const auto before = snapshot(home.root() / "programs");
        const int requestsHere = server.requests("/a.tar.gz");
        auto config = configuration();
        config.feedURL = c.feedURL;
        // Set in every round, also where nothing lies elsewhere, so that the cases differ in their
        // addresses and in nothing else.
        config.networkForTesting = elsewhere.network(certificate.string());
        start(config);
        if (c.installs) {
            EXPECT_EQ(lastError(), std::nullopt) << lastDescription();
            // Needed beside the missing error, which would also be seen if the cycle had not
            // ended.
            EXPECT_EQ(relaunched.size(), 1u);
        } else {
            EXPECT_EQ(lastError(), Code::insecureURL) << lastDescription();
            EXPECT_NE(lastDescription().find("it leads to this machine, which only a feed from this machine may name"),
                      std::string::npos)
                << lastDescription();
            EXPECT_EQ(server.requests("/a.tar.gz"), requestsHere) << "nothing was sent";
            EXPECT_EQ(snapshot(home.root() / "programs"), before);
        }
        controller.reset();
    }
}

// What the program does as it quits: a download that waits for its server
// ends at once, and the cycle reports nothing more.
TEST_F(UpdaterTest, CancellingEndsATransferInFlightAndTheUpdaterStaysStill) {
    publish();
    // Replaces the archive that publish() put at this path: 100 bytes arrive, the full size is
    // announced, and the rest does not come.
    server.serveStalled("/vantrel-2.0.tar.gz", published.substr(0, 100), published.size());
    const auto before = snapshot(home.root() / "programs");
    start();
    ASSERT_EQ(driver->shown.size(), 1u);
    driver->pendingReply(UserUpdateChoice::install);
    // Waits until the server really holds the reply back. Cancelling earlier might come before the
    // transfer had begun and would test something else.
    ASSERT_TRUE(server.waitUntilStalling(1));

    controller->updater().cancel();
    time.runUntilIdle();  // returns once the transfer has ended
    // The server still counts its reply as stalled, so the loop did not become idle because the
    // server let go.
    EXPECT_EQ(server.stalling(), 1) << "the cancel ended it, not the server";
    // There is no "ended" after "install": a cancelled cycle is not reported as finished, neither
    // to the delegate nor, as the next line checks, as an error.
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"found 2.0", "install"}));
    EXPECT_TRUE(driver->errors.empty());
    EXPECT_TRUE(relaunched.empty());
    EXPECT_EQ(snapshot(home.root() / "programs"), before);

    // Tries both ways to a new check, the person's and the daily one. The single request counted
    // below is that of the check at start.
    controller->checkForUpdates();
    time.advance(24 * 3600);
    EXPECT_EQ(server.requests("/feed.xml"), 1) << "no check after the cancel";
}

// Whether the program's folder may be replaced is known before anything is
// downloaded: one line says why not, and the archive is never fetched.
TEST_F(UpdaterTest, AReadOnlyProgramFolderIsNotReplacedAndNothingIsDownloaded) {
    publish();
    struct Case {
        const char* name;
        // The folder that loses its write permission. Replacing the program needs both: the folder
        // itself and the one around it, where the new one is staged and swapped in.
        fs::path locked;
        std::string says;
    };
    const auto around = installFolder.parent_path();
    const Case cases[] = {
        {"the program's folder", installFolder,
         "the program's folder " + installFolder.string() + " is read-only, so it is not replaced"},
        {"the folder around it", around,
         "the folder around the program's folder, " + around.string() +
             ", cannot be written (Permission denied), so the program is not replaced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate = RecordingDelegate();
        driver = std::make_shared<RecordingDriver>();
        driver->answer = UserUpdateChoice::install;
        fs::permissions(c.locked, fs::perms::owner_read | fs::perms::owner_exec);
        // Taken after the permissions were changed and compared after they were given back.
        const auto before = snapshot(home.root() / "programs");
        {
            // Permission bits do not stop root, so a test run as root has to give up that identity
            // for the check. The block ends it before the permissions are restored.
            const AsAnOrdinaryUser user;
            start();
        }
        // Comes before the expectations, because a failed ASSERT leaves the test and would leave a
        // locked folder behind for the cleanup.
        fs::permissions(c.locked, fs::perms::owner_all);
        EXPECT_EQ(lastError(), Code::installFailed);
        EXPECT_EQ(lastDescription(), "The update could not be installed: " + c.says);
        ASSERT_EQ(driver->errors.size(), 1u);
        // The program's folder was examined before the transfer, so the archive was not even asked
        // for.
        EXPECT_EQ(server.requests("/vantrel-2.0.tar.gz"), 0);
        EXPECT_EQ(snapshot(home.root() / "programs"), before);
        EXPECT_TRUE(relaunched.empty());
        controller.reset();
    }
}

// What the updater does not expect (memory running out, a file system error
// in the standard library's words) ends the cycle as an error does: said
// once, the program as it was, and the next check runs.
TEST_F(UpdaterTest, WhatTheUpdaterDoesNotExpectEndsTheCycleAndTheNextCheckRuns) {
    publish();
    struct Case {
        const char* name;
        // The name the updater reports at this point of its work; the fault is thrown from inside
        // that report and so takes the path of a real one.
        std::string step;
        std::function<void()> fault;
        std::string says;
    };
    const auto folder = installFolder.string();
    const Case cases[] = {
        {"memory runs out reading the feed", "feed fetched", [] { throw std::bad_alloc(); },
         "The update check failed: there was not enough memory"},
        {"memory runs out installing", "verified", [] { throw std::bad_alloc(); },
         "The update 2.0 could not be installed: there was not enough memory"},
        {"a file system error installing", "staging",
         [&] {
             // The expected text holds the message, the reason and the path in brackets, as the
             // standard library's what() puts them together.
             throw fs::filesystem_error("cannot get status", installFolder,
                                        std::make_error_code(std::errc::permission_denied));
         },
         "The update 2.0 could not be installed: filesystem error: cannot get status: Permission denied [" + folder + "]"},
        {"a file system error after staging", "staged",
         [&] {
             throw fs::filesystem_error("cannot get status", installFolder,
                                        std::make_error_code(std::errc::permission_denied));
         },
         "The update 2.0 could not be installed: filesystem error"},
    };
    const auto before = snapshot(home.root() / "programs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate = RecordingDelegate();
        driver = std::make_shared<RecordingDriver>();
        driver->answer = UserUpdateChoice::install;
        auto config = configuration();
        // Captures the case by reference, which is fine because the table outlives the controller
        // of the round.
        config.stepForTesting = [&c](std::string_view step) {
            if (step == c.step) c.fault();
        };
        controller = std::make_unique<StandardUpdaterController>(config, &delegate, nullptr, driver);
        controller->checkForUpdates();
        time.runUntilIdle();
        EXPECT_EQ(lastError(), Code::unexpected) << lastDescription();
        EXPECT_NE(lastDescription().find(c.says), std::string::npos) << lastDescription();
        ASSERT_EQ(driver->errors.size(), 1u) << "the dialog says it";
        EXPECT_FALSE(controller->updater().sessionInProgress());
        EXPECT_EQ(snapshot(home.root() / "programs"), before) << "the program or its folder changed";
        EXPECT_TRUE(relaunched.empty());

        // The fault is still in place, so the second check may fail too. What matters is that the
        // failed cycle did not block it, and the one additional request shows that.
        const int requests = server.requests("/feed.xml");
        controller->checkForUpdates();
        time.runUntilIdle();
        EXPECT_EQ(server.requests("/feed.xml"), requests + 1) << "the next check runs";
        controller.reset();
    }
}

// A program that quits stages nothing once its archive is verified, and
// what it staged as the quit came goes right there: its main queue, which
// would remove it later, runs no more.
TEST_F(UpdaterTest, AProgramThatQuitsWhileTheUpdateIsPreparedLeavesNoStagingFolder) {
    publish();
    const auto before = snapshot(home.root() / "programs");
    struct Case {
        const char* name;
        std::string quitAt;
        // What the work reports up to its end. A quit at "verified" keeps "staging" from coming,
        // and one at "staging" keeps "staged" from coming, so the list shows where the work
        // stopped.
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"after the signature check", "verified", {"feed fetched", "verified"}},
        {"as it is unpacked", "staging", {"feed fetched", "verified", "staging"}},
        {"once it is unpacked", "staged", {"feed fetched", "verified", "staging", "staged"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so it lives until after the controller is reset. The wait for
        // the background work further down makes sure that the hook is no longer running by then.
        StepGate gate(c.quitAt);
        driver = std::make_shared<RecordingDriver>();
        auto config = configuration();
        config.stepForTesting = gate.hook();
        start(config);
        ASSERT_EQ(driver->shown.size(), 1u);
        driver->pendingReply(UserUpdateChoice::install);
        ASSERT_TRUE(gate.waitUntilHeld());
        // Cancels while the background thread stands still at the step, so the order of quit and
        // work is fixed and does not depend on timing.
        controller->updater().cancel();
        gate.release();
        // Waits for the background thread without running the main queue. A clean folder right
        // after it can only be the doing of the background work itself.
        ASSERT_TRUE(BackgroundWork::waitUntilIdle(std::chrono::seconds(30)));
        EXPECT_EQ(gate.steps(), c.steps);
        EXPECT_EQ(snapshot(home.root() / "programs"), before) << "before the main queue runs again";
        time.runUntilIdle();
        EXPECT_TRUE(driver->errors.empty());
        EXPECT_TRUE(relaunched.empty());
        controller.reset();
    }
}

// Staged and waiting for the main queue to swap it in: the quit removes it,
// as it comes before the swap.
TEST_F(UpdaterTest, AProgramThatQuitsBeforeTheSwapRemovesWhatWasStaged) {
    publish();
    const auto before = snapshot(home.root() / "programs");
    start();
    driver->pendingReply(UserUpdateChoice::install);
    // Lets the download and the unpacking finish while the main queue stands still, so the swap is
    // queued and has not run.
    ASSERT_TRUE(BackgroundWork::waitUntilIdle(std::chrono::seconds(30)));
    // Five additional entries: the staging folder and the four things in the release, which are
    // the program, share, share/notes.txt and the release file.
    ASSERT_EQ(snapshot(home.root() / "programs").size(), before.size() + 5) << "staged, the swap still to come";
    controller->updater().cancel();
    // Checked before the loop runs: cancel() removes the staged folder within the call.
    EXPECT_EQ(snapshot(home.root() / "programs"), before);
    // The swap that was already queued now gets its turn and must neither bring anything back nor
    // touch the program.
    time.runUntilIdle();
    EXPECT_EQ(snapshot(home.root() / "programs"), before);
    EXPECT_TRUE(relaunched.empty());
    EXPECT_TRUE(driver->errors.empty());

    // The quit comes as the program is told that the update will be
    // installed, with the swap queued behind it.
    struct Quitting : RecordingDelegate {
        std::function<void(Updater&)> then;
        void willInstallUpdate(Updater& updater, const UpdateItem& item) override {
            RecordingDelegate::willInstallUpdate(updater, item);
            // Cancels from inside the updater's own callback, so the updater has to bear being
            // stopped while it is still in the middle of telling its delegate.
            updater.cancel();
            then(updater);
        }
    } quitting;
    // Stays empty if the callback does not run, so the later ASSERT tells a cycle that did not get
    // that far from one that removed its staging folder.
    std::optional<std::map<std::string, std::string>> atQuit;
    // Looks at the folder before control returns to the updater, so a removal that came later in
    // the cycle would not count.
    quitting.then = [&](Updater&) { atQuit = snapshot(home.root() / "programs"); };
    driver = std::make_shared<RecordingDriver>();
    driver->answer = UserUpdateChoice::install;
    controller = std::make_unique<StandardUpdaterController>(configuration(), &quitting, nullptr, driver);
    time.runUntilIdle();
    ASSERT_TRUE(atQuit);
    EXPECT_EQ(*atQuit, before) << "removed as the quit came";
    EXPECT_EQ(snapshot(home.root() / "programs"), before);
    EXPECT_TRUE(relaunched.empty());
}

// A run that was killed as it installed leaves its staging folder (or the
// old program, moved aside) beside the program: the next start removes
// the person's own and says so.
TEST_F(UpdaterTest, WhatAnUpdateThatDidNotFinishLeftIsRemovedAtStart) {
    server.serve("/feed.xml", feed({}));
    const auto programs = installFolder.parent_path();
    // The two forms that are cleared away: a staging folder, and the old program moved aside,
    // which has .old at its end.
    for (const auto* name : {".Vantrel.update-Ab12Cd", ".Vantrel.update-Ef34Gh.old"}) {
        fs::create_directories(programs / name / "locked");
        std::ofstream(programs / name / "locked" / "vantrel") << "x";
        // With no permissions at all, the inner folder cannot be listed or emptied as it is, so
        // the removal has to open it first.
        fs::permissions(programs / name / "locked", fs::perms::none);
    }
    // Not left by an update of this program's folder.
    fs::create_directory(programs / ".Other.update-Ab12Cd");
    // Has the right beginning but is a file, so it stays. The folder made next lacks the leading
    // dot and stays too.
    std::ofstream(programs / ".Vantrel.update-file") << "not a folder";
    fs::create_directory(programs / "Vantrel.update-Ab12Cd");
    // Only root may give a folder to another owner, so the case of somebody else's leftover is
    // tested only when the test runs as root.
    const bool asRoot = geteuid() == 0;
    if (asRoot) {
        fs::create_directory(programs / ".Vantrel.update-Theirs");
        ASSERT_EQ(chown((programs / ".Vantrel.update-Theirs").c_str(), 65534, 65534), 0);
    }
    // Begins before start(), because the removal and its log line belong to the start.
    SystemLog::Capture log;
    start();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(programs)) names.push_back(entry.path().filename().string());
    // A directory iterator gives its entries in no particular order, so they are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{".Other.update-Ab12Cd", ".Vantrel.update-file", "Vantrel", "Vantrel.update-Ab12Cd"};
    // Keeps the list in sorted order: ".Vantrel.update-Theirs" comes after ".Other" and before
    // ".Vantrel.update-file", as a capital T sorts before a small f.
    if (asRoot) expected.insert(expected.begin() + 1, ".Vantrel.update-Theirs");
    EXPECT_EQ(names, expected);
    // Both removals share one line, with their paths in order of name. Comparing the whole list
    // also shows that the updater logged nothing else.
    EXPECT_EQ(updateLines(log), std::vector<std::string>{"[updates] Removed what an update that did not finish left beside "
                                                         "the program: " + (programs / ".Vantrel.update-Ab12Cd").string() +
                                                         ", " + (programs / ".Vantrel.update-Ef34Gh.old").string()});
}
