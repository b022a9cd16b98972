#pragma once
// AudioSystemStateFile: the simulated audio system's lasting state in one
// file that every process of the user shares, by default
// $XDG_STATE_HOME/vantrel-sim/audio-system.json beside the privacy store's.
//
// Processes change it by reading, changing and replacing it while they hold
// an exclusive lock (flock) on "<file>.lock" beside it, so that two
// processes never lose each other's changes. The file is only ever replaced
// whole: the new text goes to a temporary file in the same folder, which is
// flushed to disk and renamed over the file. So a process killed at any
// point (SIGKILL included) leaves the old or the new state, never a mix; the
// kernel releases its lock with its last descriptor; and a temporary file it
// left behind is removed by the next process that takes the lock (only a
// lock holder makes one). A change is in place when update() returns.
//
// A file that cannot be read (too large, forbidden, not the state's JSON) is
// moved aside to "<file>.unreadable-<seconds>" (then "-2", "-3"…, never over
// another file), with one log line naming it and the reason, and reads as the
// empty state. A folder or other non-file at the path, or an unreadable file
// that cannot be moved aside, is left as it is and nothing is written there
// (one log line); reads then give the empty state.
//
// Any thread; an instance serialises its own callers.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/sim/AudioSystemState.h"

namespace sim {

class AudioSystemStateFile {
public:
    explicit AudioSystemStateFile(std::filesystem::path path);
    AudioSystemStateFile(const AudioSystemStateFile&) = delete;
    AudioSystemStateFile& operator=(const AudioSystemStateFile&) = delete;

    /// $XDG_STATE_HOME/vantrel-sim/audio-system.json
    static std::filesystem::path standardPath();

    const std::filesystem::path& path() const noexcept { return path_; }

    /// What the file holds now (the empty state when there is none).
    AudioSystemState read();
    /// Changes what the file holds with `change`, under the lock, and
    /// replaces it when anything changed. False (after a log line) when it
    /// could not be written.
    bool update(const std::function<void(AudioSystemState&)>& change);
    /// Replaces whatever the file holds (readable or not) with `state`.
    bool replace(const AudioSystemState& state);

    /// The steps of a replacement, for tests that end a process between two
    /// of them: the lock is taken, the temporary file is written and
    /// flushed, it was renamed over the file. The hook runs with the lock
    /// held; null removes it. Process-wide.
    enum class Step { locked, temporaryWritten, renamed };
    static void setStepHookForTesting(std::function<void(Step)> hook);

private:
    class Lock;
    AudioSystemState load();
    void moveAside(const std::string& reason);
    bool write(const AudioSystemState& state);
    void removeLeftTemporaries();
    void failed(const std::string& reason);

    const std::filesystem::path path_;
    std::mutex mutex_;
    /// Why nothing is written to path_, once that is so.
    std::optional<std::string> unusable_;
    /// The reason of the last failed write, said once until a write succeeds.
    std::optional<std::string> lastFailure_;
};

}  // namespace sim
