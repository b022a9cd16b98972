#include "platform/sim/privacy/StateWatcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/foundation/Notify.h"
#include "platform/foundation/SystemLog.h"
#include "platform/sim/privacy/PrivacyStoreState.h"

namespace sim::privacy {

namespace {

// What the file holds, as far as anyone reading it could tell.
struct Snapshot {
    bool exists = false;
    int error = 0;
    std::string text;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const std::filesystem::path& path) {
    std::error_code error;
    auto text = readText(path, error);
    return Snapshot{text.has_value(), error.value(), text.value_or(std::string())};
}

// The watcher whose announcements the store's own ones are matched with, and
// what each watcher last announced. One lock for both keeps "compare, then
// post" whole: whichever of the store and the watcher comes first announces.
struct Announcements {
    std::mutex mutex;
    StateWatcher* active = nullptr;
};

Announcements& announcements() {
    static Announcements a;
    return a;
}

constexpr std::uint32_t kFolderEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

struct StateWatcher::Announced {
    Snapshot snapshot;
};

std::unique_ptr<StateWatcher> StateWatcher::make() {
    const auto path = statePath();
    const auto folder = path.parent_path();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const int wake = inotify < 0 ? -1 : eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int watch = wake < 0 ? -1 : inotify_add_watch(inotify, folder.c_str(), kFolderEvents);
    if (watch < 0) {
        const int cause = errno;
        if (inotify >= 0) close(inotify);
        if (wake >= 0) close(wake);
        SystemLog::log("[privacy] Not watching " + folder.string() + " for permission changes: " +
                       std::generic_category().message(cause));
        return nullptr;
    }
    std::unique_ptr<StateWatcher> watcher(new StateWatcher(path, inotify, wake));
    watcher->watch_ = watch;
    // Read after the watch exists, so that no change falls between the two.
    auto current = snapshot(path);
    auto& a = announcements();
    std::lock_guard lock(a.mutex);
    watcher->announced_->snapshot = std::move(current);
    a.active = watcher.get();
    return watcher;
}

StateWatcher::StateWatcher(std::filesystem::path path, int inotify, int wake)
    : path_(std::move(path)), inotify_(inotify), wake_(wake), announced_(std::make_unique<Announced>()) {}

StateWatcher::~StateWatcher() {
    stop();
    {
        auto& a = announcements();
        std::lock_guard lock(a.mutex);
        if (a.active == this) a.active = nullptr;
    }
    close(inotify_);
    close(wake_);
}

void StateWatcher::start() {
    if (thread_.joinable() || stopped_) return;
    try {
        thread_ = std::thread([this] {
            // Signals are for the program's own threads; one arriving here
            // would only interrupt the wait.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            run();
        });
        pthread_setname_np(thread_.native_handle(), kThreadName);
    } catch (const std::system_error& e) {
        SystemLog::log("[privacy] Not watching " + path_.parent_path().string() +
                       " for permission changes: " + e.code().message());
    }
}

void StateWatcher::stop() {
    stopped_ = true;
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    thread_.join();
}

bool StateWatcher::pollForTesting() {
    if (thread_.joinable()) throw std::logic_error("StateWatcher::pollForTesting() while its thread runs");
    return step();
}

void StateWatcher::run() {
    const auto stopped = [this](const std::string& reason) {
        SystemLog::log("[privacy] Stopped watching " + path_.parent_path().string() +
                       " for permission changes: " + reason);
    };
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // Whatever a step meets (a file it cannot hold, say), the thread must
    // not take the program down with it.
    try {
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                stopped(std::generic_category().message(errno));
                return;
            }
            // A change made before stop() was asked for is still announced.
            if (fds[1].revents != 0) {
                step();
                return;
            }
            if (fds[0].revents != 0) step();
        }
    } catch (const std::exception& error) {
        stopped(error.what());
    }
}

bool StateWatcher::step() {
    const std::string name = path_.filename().string();
    bool changed = false;
    bool lost = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) break;  // EAGAIN: every event is read
        for (std::size_t offset = 0; offset < static_cast<std::size_t>(length);) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char* eventName = buffer + offset + sizeof event;
            offset += sizeof event + event.len;
            // Events were lost: anything may have happened.
            if ((event.mask & IN_Q_OVERFLOW) != 0) changed = true;
            if (event.wd == watch_ && (event.mask & (IN_IGNORED | IN_MOVE_SELF)) != 0) lost = true;
            if (event.len > 0 && name == eventName) changed = true;
        }
    }
    // The folder was removed or moved away: watch the path again, where the
    // store will write next.
    if (lost) {
        changed = true;
        rewatch();
    }
    if (!changed) return false;
    auto current = snapshot(path_);
    auto& a = announcements();
    std::lock_guard lock(a.mutex);
    if (current == announced_->snapshot) return false;
    announced_->snapshot = std::move(current);
    notify_post(kChangeNotification);
    return true;
}

void StateWatcher::rewatch() {
    if (watch_ >= 0) inotify_rm_watch(inotify_, watch_);
    const auto folder = path_.parent_path();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    watch_ = inotify_add_watch(inotify_, folder.c_str(), kFolderEvents);
    if (watch_ < 0) {
        SystemLog::log("[privacy] Stopped watching " + folder.string() +
                       " for permission changes: " + std::generic_category().message(errno));
    }
}

void StateWatcher::announceChangeByStore() {
    const auto path = statePath();
    auto current = snapshot(path);
    auto& a = announcements();
    std::lock_guard lock(a.mutex);
    if (a.active && a.active->path_ == path) {
        if (current == a.active->announced_->snapshot) return;
        a.active->announced_->snapshot = std::move(current);
    }
    notify_post(kChangeNotification);
}

}  // namespace sim::privacy
