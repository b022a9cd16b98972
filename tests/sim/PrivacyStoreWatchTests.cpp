// The program's watch of the privacy store's state file. The watcher's step is
// taken by the test (pollForTesting) except where its thread is the subject.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "VantrelAudio/CapturePermission.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Notify.h"
#include "platform/sim/privacy/PrivacyStoreHost.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "platform/sim/privacy/StateWatcher.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/VirtualTime.h"

namespace {

using sim::privacy::StateWatcher;

// Goes through the store's own writer, to the state file of the home in force at the time of the
// call. The ASSERT ends this helper only, so a failed write is recorded but the calling test
// carries on.
void writeState(const char* audioCapture) {
    sim::privacy::State state;
    state.audioCapture = audioCapture;
    ASSERT_TRUE(sim::privacy::write(state));
}

// Counts what the program's registrations hear, and where.
class Listener {
public:
    // The callback holds this object's address, which is why copying is deleted and why the
    // destructor cancels the registration.
    Listener() {
        EXPECT_EQ(notify_register_dispatch(sim::privacy::kChangeNotification, &token_, DispatchQueue::main(),
                                           [this](int) {
                                               ++heard;
                                               onMain = onMain && RunLoop::main().isCurrentThread();
                                           }),
                  NOTIFY_STATUS_OK);
    }
    ~Listener() { notify_cancel(token_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int heard = 0;
    // One delivery elsewhere turns this false for good. It starts out true, so it says nothing
    // unless heard shows that something arrived.
    bool onMain = true;

private:
    int token_ = -1;
};

// Reading the folder takes a descriptor that is counted as well. It is there on every call, so two
// counts can be compared, but a single one is not exact.
std::size_t descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Linux gives each thread a folder here whose comm file holds its name, cut to 15 characters, so
// kThreadName must be no longer than that to be found. A thread that ends between the listing and
// the read leaves name empty and is not counted.
int watchThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        count += name == StateWatcher::kThreadName;
    }
    return count;
}

// The kernel may list a joined thread for a moment after join() returns,
// until it has released it; give it a bounded number of turns to do so.
bool noWatchThreadLeft() {
    // Returns at the first look that finds no such thread, so the usual case costs one pass. The
    // limit turns a thread that never ends into a failed test instead of a hang.
    for (int turn = 0; turn < 10'000; ++turn) {
        if (watchThreads() == 0) return true;
        std::this_thread::yield();
    }
    return false;
}

}  // namespace

TEST(PrivacyStoreWatch, EveryChangeOfTheFileIsAnnouncedOnceAndNothingElse) {
    // A function and not a value, because each case below makes its own home and the path must be
    // that of the home then in force.
    const auto path = [] { return sim::privacy::statePath(); };
    // The step before runs ahead of the watcher and sets what it starts from, and change runs
    // after it. A count of 0 stands for a change on disk that must not be announced, such as the
    // same bytes written again.
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<void()> change;
        int announcements;
    };
    const std::vector<Case> cases{
        {"replaced atomically", [] { writeState("undetermined"); }, [] { writeState("granted"); }, 1},
        {"edited in place", [] { writeState("undetermined"); },
         [&] { std::ofstream(path(), std::ios::trunc) << R"({"audioCapture": "denied"})"; }, 1},
        {"created", [] { std::filesystem::create_directories(sim::privacy::statePath().parent_path()); },
         [] { writeState("granted"); }, 1},
        {"removed", [] { writeState("granted"); }, [&] { std::filesystem::remove(path()); }, 1},
        {"written by another process", [] { writeState("granted"); },
         [&] {
             // The argument after the script becomes $0 in the shell, so the path needs no quoting
             // within the script text.
             ChildProcess writer("/bin/sh", {"-c", R"(printf '{"audioCapture": "denied"}' > "$0")", path().string()});
             EXPECT_EQ(writer.wait().status, 0);
         },
         1},
        {"replaced three times before one look", [] { writeState("undetermined"); },
         [] {
             // No look happens between these writes. The last content, granted, differs from the
             // undetermined at the start, so the single look finds one change.
             writeState("granted");
             writeState("denied");
             writeState("granted");
         },
         1},
        {"rewritten with the same bytes", [] { writeState("granted"); }, [] { writeState("granted"); }, 0},
        {"another file of the folder changed", [] { writeState("granted"); },
         [&] { std::ofstream(path().parent_path() / "notes.txt") << "x"; }, 0},
    };
    for (const auto& c : cases) {
        TemporaryHome home;
        VirtualTime time;
        c.before();
        // Made after the first state is written, so that this content is what the watcher compares
        // with and not itself a change.
        const auto watcher = StateWatcher::make();
        ASSERT_TRUE(watcher) << c.name;
        Listener listener;
        c.change();
        EXPECT_EQ(watcher->pollForTesting(), c.announcements > 0) << c.name;
        EXPECT_FALSE(watcher->pollForTesting()) << c.name << ": a second look finds nothing new";
        // The announcements are queued for the main queue, so the count is read after the loop has
        // run them.
        time.runUntilIdle();
        EXPECT_EQ(listener.heard, c.announcements) << c.name;
        EXPECT_TRUE(listener.onMain) << c.name;
    }
}

TEST(PrivacyStoreWatch, WatchesTheFolderAgainAfterItWasRemoved) {
    TemporaryHome home;
    VirtualTime time;
    writeState("granted");
    const auto watcher = StateWatcher::make();
    ASSERT_TRUE(watcher);
    Listener listener;
    // Takes away the folder being watched along with the file. The first look must report that,
    // and the next must find a folder newly made at the same path.
    std::filesystem::remove_all(sim::privacy::statePath().parent_path());
    EXPECT_TRUE(watcher->pollForTesting()) << "the file went with its folder";
    writeState("denied");
    EXPECT_TRUE(watcher->pollForTesting()) << "the file written into the new folder";
    time.runUntilIdle();
    // A look between the removal and the new file keeps them apart, so they count as two
    // announcements, unlike several writes before a single look.
    EXPECT_EQ(listener.heard, 2);
}

// The store's library announces its change at once, and the watch sees the
// same change: whichever comes first announces it, the other stays silent.
TEST(PrivacyStoreWatch, StoresOwnChangeIsAnnouncedOnce) {
    struct Case {
        const char* name;
        std::function<void(StateWatcher&)> change;
    };
    const std::vector<Case> cases{
        {"store first",
         [](StateWatcher& watcher) {
             // The request changes the store and announces that itself. The look that follows sees
             // the new bytes but returns false, as they have already been announced.
             CapturePermission::request([](std::optional<bool>) {});
             EXPECT_FALSE(watcher.pollForTesting());
         }},
        {"watch first",
         [](StateWatcher& watcher) {
             writeState("granted");
             EXPECT_TRUE(watcher.pollForTesting());
             // The watch has already announced these bytes, so this call must add nothing to the
             // count.
             vantrel_privacy_store_changed();
         }},
    };
    for (const auto& c : cases) {
        TemporaryHome home;
        VirtualTime time;
        writeState("undetermined");
        const auto watcher = StateWatcher::make();
        ASSERT_TRUE(watcher) << c.name;
        Listener listener;
        c.change(*watcher);
        time.runUntilIdle();
        EXPECT_EQ(listener.heard, 1) << c.name;
    }
}

// A store change that the watch cannot have seen (it follows another home's
// file) is announced even when its bytes equal what the watch last saw.
TEST(PrivacyStoreWatch, StoreChangeOfAnotherFileIsAnnouncedAnyway) {
    TemporaryHome home;
    VirtualTime time;
    writeState("granted");
    const auto watcher = StateWatcher::make();
    ASSERT_TRUE(watcher);
    // From here on the state file is that of the second home, while the watcher still follows the
    // first. Both hold the same bytes, so comparing contents alone would wrongly keep the store's
    // call silent.
    TemporaryHome other;
    writeState("granted");
    Listener listener;
    vantrel_privacy_store_changed();
    time.runUntilIdle();
    EXPECT_EQ(listener.heard, 1);
}

// Whatever the thread was doing, a change made before stop() is announced,
// on the registration's queue; afterwards no thread or descriptor is left.
TEST(PrivacyStoreWatch, ThreadAnnouncesAChangeAndStopsCleanly) {
    TemporaryHome home;
    VirtualTime time;
    writeState("undetermined");
    const auto before = descriptors();
    // The empty string stands for a run without a change. The file goes from undetermined to
    // granted, stays there for the second run and then becomes denied, so each written value
    // differs from what that run's watcher started with.
    for (const char* change : {"granted", "", "denied"}) {
        auto watcher = StateWatcher::make();
        ASSERT_TRUE(watcher) << change;
        Listener listener;
        watcher->start();
        EXPECT_EQ(watchThreads(), 1) << change;
        if (change[0] != '\0') writeState(change);
        // Stop follows the write at once, with no pause for the thread to notice it, so the change
        // must be announced even if the thread had not looked yet.
        watcher->stop();
        EXPECT_TRUE(noWatchThreadLeft()) << change;
        time.runUntilIdle();
        EXPECT_EQ(listener.heard, change[0] != '\0' ? 1 : 0) << change;
        EXPECT_TRUE(listener.onMain) << change;
        // The watcher has to be gone before the descriptors are counted, since the count is
        // compared with one taken before any watcher existed.
        watcher.reset();
        EXPECT_EQ(descriptors(), before) << change;
    }
}

TEST(PrivacyStoreWatch, DestroyingARunningWatcherEndsItsThread) {
    TemporaryHome home;
    {
        // Nothing here calls stop, so ending the thread is left to the destructor at the end of
        // the block.
        const auto watcher = StateWatcher::make();
        ASSERT_TRUE(watcher);
        watcher->start();
        EXPECT_EQ(watchThreads(), 1);
    }
    EXPECT_TRUE(noWatchThreadLeft());
}
