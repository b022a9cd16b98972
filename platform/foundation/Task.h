#pragma once
// Task: runs a program as a child process and reports how it ended.
//
// launch() starts the child (without input, output or environment of its
// own: it inherits the parent's) and a thread that waits for it; the
// termination handler runs on that thread, not on the main thread. Held by
// shared_ptr; the waiting thread keeps the task alive until the child ended.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

class Task : public std::enable_shared_from_this<Task> {
public:
    enum class TerminationReason { exit, uncaughtSignal };
    using TerminationHandler = std::function<void(TerminationReason reason, int status)>;

    static std::shared_ptr<Task> make(std::filesystem::path executable, std::vector<std::string> arguments);

    TerminationHandler terminationHandler;

    /// Starts the child; throws std::system_error when it cannot be started.
    void launch();
    pid_t processIdentifier() const noexcept { return pid_; }

private:
    Task(std::filesystem::path executable, std::vector<std::string> arguments)
        : executable_(std::move(executable)), arguments_(std::move(arguments)) {}

    const std::filesystem::path executable_;
    const std::vector<std::string> arguments_;
    pid_t pid_ = -1;
};
