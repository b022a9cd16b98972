#pragma once
// StateWatcher: this process's ear for the simulated privacy store. The
// system's privacy daemon tells every process when a permission changes; here
// any process (or a person with an editor) may rewrite the shared state file,
// so the watcher follows the file's folder with inotify (so that atomic
// replaces, creation and removal are seen as well as edits) and posts
// "com.apple.tcc.access.changed" to this process's registrations when the
// file's bytes differ from the last ones announced. Each registration hears
// it on its own queue.
//
// The store's library announces its own changes at once through the program
// (PrivacyStoreHost.h); the watcher that is active for the same file then
// counts that announcement as its own, so one change is announced once.
//
// start() runs the watch on a thread of its own; stop() (and destruction)
// announces a change already made, ends the thread and closes the watch.
// Without start() nothing runs by itself: tests take each step with
// pollForTesting() on their own thread. Create, start and stop from one
// thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace sim::privacy {

class StateWatcher {
public:
    static constexpr const char* kThreadName = "privacy-watch";

    /// Watches the state file of the current environment, creating its folder
    /// when missing. Nothing (after one log line) when the folder cannot be
    /// watched; the program then hears only its own requests' changes.
    static std::unique_ptr<StateWatcher> make();
    ~StateWatcher();
    StateWatcher(const StateWatcher&) = delete;
    StateWatcher& operator=(const StateWatcher&) = delete;

    void start();
    void stop();

    /// Reads the events that arrived and announces a change they show; true
    /// when it posted. Only while the watcher's thread is not running.
    bool pollForTesting();

    /// The store's library changed the file: announce it unless the active
    /// watcher of the same file already has (or announce it anyway when
    /// nothing watches). Any thread.
    static void announceChangeByStore();

private:
    struct Announced;

    StateWatcher(std::filesystem::path path, int inotify, int wake);
    void run();
    bool step();
    void rewatch();

    const std::filesystem::path path_;
    const int inotify_;
    const int wake_;
    int watch_ = -1;
    std::thread thread_;
    bool stopped_ = false;
    // Guarded by the lock shared with the store's announcements.
    const std::unique_ptr<Announced> announced_;
};

}  // namespace sim::privacy
