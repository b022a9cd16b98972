/*
 * Spawns a child process and waits for it on a detached thread, which turns the raw wait status
 * into a reason and a number for the termination handler. The handler is looked up on that thread
 * after the child has ended, so set it before launch().
 */
#include "platform/foundation/Task.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/dispatch/BackgroundWork.h"

extern char** environ;

std::shared_ptr<Task> Task::make(std::filesystem::path executable, std::vector<std::string> arguments) {
    return std::shared_ptr<Task>(new Task(std::move(executable), std::move(arguments)));
}

void Task::launch() {
    std::vector<std::string> words{executable_.string()};
    words.insert(words.end(), arguments_.begin(), arguments_.end());
    // argv points into the strings of `words`, so `words` must not change before the spawn
    // returns; posix_spawn needs the null at the end.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int status = posix_spawn(&pid_, executable_.c_str(), nullptr, nullptr, argv.data(), environ);
    if (status != 0) throw std::system_error(status, std::generic_category(), "launch " + executable_.string());
    // A running child counts as background work, so that a virtual-time
    // test waiting for idleness also waits for its answer.
    BackgroundWork::began();
    std::thread([self = shared_from_this()] {
        // Balances began() on the early return as well as after the handler has run.
        struct Ended {
            ~Ended() { BackgroundWork::ended(); }
        } ended;
        int raw = 0;
        pid_t done = 0;
        do {
            done = waitpid(self->pid_, &raw, 0);
        } while (done < 0 && errno == EINTR);
        if (!self->terminationHandler) return;
        if (done > 0 && WIFEXITED(raw)) {
            self->terminationHandler(TerminationReason::exit, WEXITSTATUS(raw));
        } else {
            // A child killed by signal 9 is reported as uncaughtSignal with 9; a failed wait gives
            // the same reason with -1.
            self->terminationHandler(TerminationReason::uncaughtSignal, done > 0 ? WTERMSIG(raw) : -1);
        }
    }).detach();
}
