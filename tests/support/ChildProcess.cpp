/*
 * Spawns a program with its standard error and standard output redirected into two pipes, then
 * watches it from the calling thread. Standard error passes through readMore(), which cuts it into
 * lines_ for the line waits; standard output collects unsplit in output_. readMore() empties both
 * pipes, so a child that prints a lot does not block on one while a test waits on the other. exit_
 * and reaped_ record that the process has been collected, after which its pid must not be
 * signalled or waited for again.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

std::string vantrelExecutable() { return VANTREL_EXECUTABLE; }

ChildProcess::ChildProcess(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment) {
    int pipeFDs[2];
    int outputFDs[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes on
    // descriptors 1 and 2 lack the flag and survive.
    if (pipe2(pipeFDs, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(outputFDs, O_CLOEXEC) != 0) {
        close(pipeFDs[0]);
        close(pipeFDs[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputFDs[1], STDOUT_FILENO);

    std::vector<std::string> args{executable};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings of args, so args must be complete before this and stay
    // unchanged until posix_spawn returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // Splits at the first equals sign only: "A=b=c" becomes A with the value "b=c". Keying by
        // name lets the given environment replace an inherited variable instead of adding a second
        // entry.
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : environment) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    const int rc = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, reading would never reach end of file, even after the
    // child exits.
    close(pipeFDs[1]);
    close(outputFDs[1]);
    // posix_spawn returns the error number itself. The read ends are closed here because the
    // destructor does not run when a constructor throws.
    if (rc != 0) {
        close(pipeFDs[0]);
        close(outputFDs[0]);
        throw std::runtime_error("cannot start " + executable + ": " + std::strerror(rc));
    }
    stderr_ = pipeFDs[0];
    stdout_ = outputFDs[0];
}

ChildProcess::~ChildProcess() {
    if (!exit_ && !reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (stderr_ >= 0) close(stderr_);
    if (stdout_ >= 0) close(stdout_);
}

void ChildProcess::signal(int signalNumber) {
    // Once reaped, the number may belong to another process.
    if (!exit_ && !reaped_) kill(pid_, signalNumber);
}

void ChildProcess::readOutput() {
    char buffer[4096];
    const auto n = read(stdout_, buffer, sizeof buffer);
    // Zero is end of file and a negative count an error; either way -1 tells the polling loops to
    // leave this pipe out.
    if (n <= 0) {
        close(stdout_);
        stdout_ = -1;
    } else {
        output_.append(buffer, static_cast<std::size_t>(n));
    }
}

// Reads whatever arrives next on standard error or standard output; false
// when standard error is closed or the time is up.
bool ChildProcess::readMore(std::chrono::steady_clock::time_point until) {
    while (stderr_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{stderr_, POLLIN, 0}, {stdout_, POLLIN, 0}};
        // Standard output sits second so that a count of 1 drops it once closed. A hang-up also
        // sets revents, and the read that follows then finds the end.
        if (poll(fds, stdout_ >= 0 ? 2 : 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        if (stdout_ >= 0 && fds[1].revents != 0) readOutput();
        if (fds[0].revents == 0) continue;
        const auto n = read(stderr_, buffer, sizeof buffer);
        if (n <= 0) {
            close(stderr_);
            stderr_ = -1;
            return false;
        }
        partial_.append(buffer, static_cast<std::size_t>(n));
        // An unfinished line stays for the next read: "ab\ncd" yields the line "ab" and leaves
        // "cd" in partial_.
        for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        return true;
    }
    return false;
}

template <class Matches>
std::optional<std::string> ChildProcess::waitFor(const Matches& matches, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Each wait starts again from the first line, so one that arrived before the call matches at
    // once.
    std::size_t seen = 0;
    for (;;) {
        for (; seen < lines_.size(); ++seen) {
            if (matches(lines_[seen])) return lines_[seen];
        }
        if (!readMore(until)) return std::nullopt;
    }
}

bool ChildProcess::waitForLine(const std::string& line, std::chrono::seconds limit) {
    return waitFor([&line](const std::string& candidate) { return candidate == line; }, limit).has_value();
}

std::optional<std::string> ChildProcess::waitForLineStartingWith(const std::string& prefix,
                                                                 std::chrono::seconds limit) {
    return waitFor([&prefix](const std::string& candidate) { return candidate.starts_with(prefix); }, limit);
}

bool ChildProcess::waitUntilStopped(std::chrono::seconds limit) {
    if (exit_ || reaped_) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG | WUNTRACED);
        if (done == pid_) {
            if (WIFSTOPPED(status)) return true;
            // waitpid hands out an end status only once, so it is kept for wait() to decode.
            reaped_ = status;
            return false;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= until) return false;
        // Polling no descriptors is just a sleep of one millisecond.
        pollfd none{-1, 0, 0};
        poll(&none, 0, 1);
    }
}

ChildProcess::Exit ChildProcess::wait(std::chrono::seconds limit) {
    if (exit_) return *exit_;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (readMore(until)) {
    }
    // Standard output may still hold what was printed last.
    while (stdout_ >= 0 && std::chrono::steady_clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd fd{stdout_, POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
        readOutput();
    }
    int status = reaped_.value_or(0);
    // Zero stands for still running; a process already reaped starts as done and skips both the
    // waiting and the kill.
    pid_t done = reaped_ ? pid_ : 0;
    while (done == 0 && (done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
        pollfd none{-1, 0, 0};
        poll(&none, 0, 10);
    }
    if (done == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    exit_ = WIFSIGNALED(status) ? Exit{true, WTERMSIG(status)} : Exit{false, WEXITSTATUS(status)};
    return *exit_;
}
