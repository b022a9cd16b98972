/*
 * Keeps the audio system's state in one file shared between processes. read(), update() and
 * replace() each take the instance's mutex, then the file lock, and only then touch the file.
 * load() turns the file into a state and, when it cannot, either moves the file aside or sets
 * unusable_; write() puts a new file in place through a temporary one. unusable_ and lastFailure_
 * carry the outcome from one call to the next and are guarded by mutex_. Apart from path(), the
 * member functions that use the file report trouble through the log and their results.
 */
#include "platform/sim/AudioSystemStateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileContents.h"
#include "platform/foundation/MoveAside.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"

namespace sim {

namespace {

// A few aggregates, defaults and volumes take a few kilobytes.
constexpr std::size_t kMaxStateBytes = std::size_t{1} << 20;
constexpr const char* kTag = "[audio-system] ";

std::mutex& hookMutex() {
    static std::mutex m;
    return m;
}

// Read or changed only with hookMutex() held.
std::function<void(AudioSystemStateFile::Step)>& stepHook() {
    static std::function<void(AudioSystemStateFile::Step)> hook;
    return hook;
}

// Copies the hook under its mutex and calls it after letting go, so a hook may itself set or
// remove the hook. It must not call back into the same AudioSystemStateFile, whose mutex_ is held
// at every step.
void reached(AudioSystemStateFile::Step step) {
    std::function<void(AudioSystemStateFile::Step)> hook;
    {
        std::lock_guard lock(hookMutex());
        hook = stepHook();
    }
    if (hook) hook(step);
}

// Call it straight after the call that failed: later calls, even a close(), may change errno.
std::string lastError() { return std::strerror(errno); }

}  // namespace

// The exclusive lock on "<file>.lock", held while it exists. The lock file
// itself stays: removing it would let two processes lock two files.
class AudioSystemStateFile::Lock {
public:
    // Does not throw when opening or locking fails; it records the reason, so the caller must look
    // at problem() before relying on the lock.
    explicit Lock(const std::filesystem::path& path) {
        // A folder that could not be made shows up at once as a failing open(), which gives the
        // reason.
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
        auto lockPath = path;
        lockPath += ".lock";
        // flock belongs to the open file, which a child process would share. O_CLOEXEC keeps a
        // program started meanwhile from holding the lock on after this process has closed it.
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            problem_ = "cannot open " + lockPath.string() + ": " + lastError();
            return;
        }
        // Waits as long as another holder keeps the lock; a signal that interrupts the wait only
        // starts it again.
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            problem_ = "cannot lock " + lockPath.string() + ": " + lastError();
            ::close(fd_);
            // Keeps the destructor from closing the descriptor a second time.
            fd_ = -1;
            return;
        }
    }
    ~Lock() {
        // Closing the descriptor is what releases the lock.
        if (fd_ >= 0) ::close(fd_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    const std::optional<std::string>& problem() const { return problem_; }

private:
    int fd_ = -1;
    std::optional<std::string> problem_;
};

AudioSystemStateFile::AudioSystemStateFile(std::filesystem::path path) : path_(std::move(path)) {}

std::filesystem::path AudioSystemStateFile::standardPath() {
    return Paths::state() / "vantrel-sim" / "audio-system.json";
}

void AudioSystemStateFile::setStepHookForTesting(std::function<void(Step)> hook) {
    std::lock_guard lock(hookMutex());
    stepHook() = std::move(hook);
}

// Takes the exclusive lock though it only reads, because load() may move the file aside. Without
// the lock it gives the empty state after a log line.
AudioSystemState AudioSystemStateFile::read() {
    std::lock_guard guard(mutex_);
    Lock lock(path_);
    if (lock.problem()) {
        failed(*lock.problem());
        return {};
    }
    reached(Step::locked);
    return load();
}

// `change` runs with the mutex and the file lock held, so it must not call this object again, and
// other processes wait for it. If it throws, the file keeps its old content, as writing comes
// last.
bool AudioSystemStateFile::update(const std::function<void(AudioSystemState&)>& change) {
    std::lock_guard guard(mutex_);
    if (unusable_) return false;
    Lock lock(path_);
    if (lock.problem()) {
        failed(*lock.problem());
        return false;
    }
    reached(Step::locked);
    removeLeftTemporaries();
    auto state = load();
    // load() may have just set unusable_. Its empty state then stands for something that could not
    // be read, and writing would replace that.
    if (unusable_) return false;
    const auto before = state;
    change(state);
    // An unchanged state counts as success without touching the file.
    return state == before || write(state);
}

// Never reads the old content, so it also works where update() has given up.
bool AudioSystemStateFile::replace(const AudioSystemState& state) {
    std::lock_guard guard(mutex_);
    Lock lock(path_);
    if (lock.problem()) {
        failed(*lock.problem());
        return false;
    }
    reached(Step::locked);
    removeLeftTemporaries();
    std::error_code error;
    // Does not follow symbolic links, so a link at the path counts as no regular file and is
    // refused; a rename would have replaced the link itself. With nothing at the path, the write
    // goes ahead.
    const auto status = std::filesystem::symlink_status(path_, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        unusable_ = "it is not a file";
        SystemLog::log(kTag + std::string("Not keeping the audio system's state in ") + path_.string() + ": " +
                       *unusable_ + "; it is left as it is");
        return false;
    }
    // The path now holds a regular file or nothing, so an earlier verdict no longer applies and
    // update() may write again.
    unusable_.reset();
    return write(state);
}

// The caller holds mutex_ and the file lock. Every failure gives the empty state; unusable_ tells
// update() whether that state may be written back.
AudioSystemState AudioSystemStateFile::load() {
    if (unusable_) return {};
    std::string text;
    try {
        // Without waiting: a named pipe at the path must not hold up the start.
        text = FileContents::read(path_, {.limit = kMaxStateBytes, .regularFileOnly = true});
    } catch (const FileContents::Error& e) {
        using Cause = FileContents::Error::Cause;
        // A missing file is the normal first start and is not logged. A folder or other non-file
        // stays where it is and blocks writing, while a file that is too large or fails to read is
        // moved away, which frees the path.
        switch (e.cause()) {
            case Cause::missing:
                return {};
            case Cause::folder:
            case Cause::notAFile:
                unusable_ = e.reason();
                SystemLog::log(kTag + std::string("The audio system's state in ") + path_.string() +
                               " could not be read (" + *unusable_ +
                               "); starting from the world's description, and nothing is kept there");
                return {};
            case Cause::tooLarge:
            case Cause::failed:
                moveAside(e.reason());
                return {};
        }
    }
    try {
        return AudioSystemState::decode(text);
    } catch (const AudioSystemStateError& e) {
        moveAside(e.what());
        return {};
    }
}

// On success unusable_ stays unset, so an update() in progress goes on and writes a fresh file at
// the path.
void AudioSystemStateFile::moveAside(const std::string& reason) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             RunLoop::main().date().time_since_epoch())
                             .count();
    std::filesystem::path aside;
    try {
        aside = MoveAside::unreadable(path_, seconds);
    } catch (const std::system_error& e) {
        // Writing would replace what could not be read, so nothing is.
        unusable_ = "the unreadable file there could not be moved aside";
        SystemLog::log(kTag + std::string("The audio system's state in ") + path_.string() + " could not be read (" +
                       reason + ") and could not be moved aside (" + std::strerror(e.code().value()) +
                       "); starting from the world's description, and nothing is kept there");
        return;
    }
    SystemLog::log(kTag + std::string("The audio system's state in ") + path_.string() + " could not be read (" +
                   reason + "); moved it to " + aside.string() + " and starting from the world's description");
}

bool AudioSystemStateFile::write(const AudioSystemState& state) {
    const auto bytes = state.encode();
    const auto folder = path_.parent_path();
    // In the same folder because rename() works only within one file system. mkostemp() replaces
    // the six X in place, so afterwards `temporary` holds the real name.
    std::string temporary = (folder / ("." + path_.filename().string() + ".XXXXXX")).string();
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        failed("cannot create a file in " + folder.string() + ": " + lastError());
        return false;
    }
    std::size_t done = 0;
    // write() may take only part of the bytes, so the loop goes on from `done`. A result of 0 ends
    // it as a failure, as it might otherwise never finish.
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // The content must be on disk before the rename, or a power cut could leave the new name on an
    // incomplete file.
    const bool written = done == bytes.size() && fsync(fd) == 0;
    // Taken before close() and unlink(), which may change errno.
    const std::string why = written ? std::string() : lastError();
    ::close(fd);
    if (!written) {
        unlink(temporary.c_str());
        failed("cannot write a file in " + folder.string() + ": " + why);
        return false;
    }
    reached(Step::temporaryWritten);
    if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
        const auto reason = lastError();
        unlink(temporary.c_str());
        failed("cannot rename a file in " + folder.string() + " to " + path_.filename().string() + ": " + reason);
        return false;
    }
    reached(Step::renamed);
    // The rename itself reaches the disk with the folder.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        // The result is not checked: the new state is already in place for every process.
        fsync(dir);
        ::close(dir);
    }
    // Lets the same reason be logged again if it returns after this success.
    lastFailure_.reset();
    return true;
}

void AudioSystemStateFile::removeLeftTemporaries() {
    // Only a lock holder makes a temporary file, so one found by the lock
    // holder was left by a process that ended before renaming it.
    const auto prefix = "." + path_.filename().string() + ".";
    std::error_code error;
    std::filesystem::directory_iterator it(path_.parent_path(), error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const auto name = it->path().filename().string();
        std::error_code ignored;
        // Six more characters are what mkostemp() fills in, as in ".audio-system.json.a1B2c3". The
        // lock file has no leading dot and never matches. A file that cannot be removed waits for
        // a later call.
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) std::filesystem::remove(it->path(), ignored);
    }
}

void AudioSystemStateFile::failed(const std::string& reason) {
    // Repeats of the same reason stay silent; a different reason is logged at once.
    if (lastFailure_ == reason) return;
    lastFailure_ = reason;
    SystemLog::log(kTag + std::string("Could not keep the audio system's state in ") + path_.string() + ": " +
                   reason);
}

}  // namespace sim
