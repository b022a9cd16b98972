/*
 * Carries Unix signals from the asynchronous handler to ordinary queues. The handler writes one
 * byte to a pipe, a detached watcher thread reads it, and every registered source for that signal
 * gets its event handler queued. First use of the shared watcher creates the pipe and the thread;
 * its mutex guards both the source list and each source's handler.
 */
#include "platform/dispatch/DispatchSourceSignal.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {
int signalPipe[2] = {-1, -1};

extern "C" void forwardSignal(int signalNumber) {
    // write() may change errno, and the interrupted code may be about to read it, so it is put
    // back before returning.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    // A full pipe drops the signal; a burst of identical signals is one event.
    [[maybe_unused]] const auto written = write(signalPipe[1], &byte, 1);
    errno = saved;
}
}  // namespace

// One process-wide pipe and watcher thread serve every signal source.
struct SignalWatcher {
    std::mutex mutex;
    std::vector<DispatchSourceSignal*> sources;

    static SignalWatcher& shared() {
        // Lives as long as the process: the watcher thread never ends.
        static auto* watcher = new SignalWatcher();
        return *watcher;
    }

    SignalWatcher() {
        if (pipe2(signalPipe, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "signal pipe");
        }
        // Only the write end is non-blocking: the signal handler must not stall on a full pipe,
        // while the watcher is meant to sleep in read().
        fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
        std::thread([this] {
            // The watcher never takes a signal itself: one that interrupted
            // its read would wait for the very read it interrupted.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            watch();
        }).detach();
    }

    void watch() {
        unsigned char byte = 0;
        for (;;) {
            const auto n = read(signalPipe[0], &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            std::lock_guard lock(mutex);
            for (auto* source : sources) {
                if (source->signal_ != byte || !source->handler_) continue;
                // The task shares ownership of the handler, not of the source, so it can still run
                // after the source is gone.
                source->queue_->async([handler = source->handler_] { (*handler)(); });
            }
        }
    }
};

std::shared_ptr<DispatchSourceSignal> DispatchSourceSignal::make(
    int signalNumber, std::shared_ptr<DispatchQueue> queue) {
    return std::shared_ptr<DispatchSourceSignal>(
        new DispatchSourceSignal(signalNumber, std::move(queue)));
}

DispatchSourceSignal::~DispatchSourceSignal() { cancel(); }

void DispatchSourceSignal::setEventHandler(std::function<void()> handler) {
    auto& watcher = SignalWatcher::shared();
    std::lock_guard lock(watcher.mutex);
    handler_ = std::make_shared<std::function<void()>>(std::move(handler));
}

void DispatchSourceSignal::resume() {
    auto& watcher = SignalWatcher::shared();
    {
        std::lock_guard lock(watcher.mutex);
        if (std::find(watcher.sources.begin(), watcher.sources.end(), this) !=
            watcher.sources.end()) {
            return;
        }
        watcher.sources.push_back(this);
    }
    // Comes after shared() has opened the pipe, so forwardSignal() has a valid descriptor to write
    // to.
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signal_, &action, nullptr);
}

// Taking the mutex waits out a pass over the sources, so the watcher holds no pointer to this one
// afterwards. The destructor relies on that.
void DispatchSourceSignal::cancel() {
    auto& watcher = SignalWatcher::shared();
    std::lock_guard lock(watcher.mutex);
    std::erase(watcher.sources, this);
}
