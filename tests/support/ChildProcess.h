#pragma once
// Runs the built program as a child process with a chosen environment and
// reads what it logs on standard error and what it prints on standard
// output. Waiting is bounded by generous
// real-time limits: these tests watch real processes, not virtual time.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class ChildProcess {
public:
    struct Exit {
        bool signalled = false;
        int status = 0;  // exit status, or the signal number
    };

    ChildProcess(const std::string& executable, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signalNumber);
    /// Waits until the process stops itself (SIGSTOP); false when it ends
    /// instead, or after `limit`.
    bool waitUntilStopped(std::chrono::seconds limit = std::chrono::seconds(30));
    /// Waits for the process to end (killing it after `limit`).
    Exit wait(std::chrono::seconds limit = std::chrono::seconds(30));
    /// Reads standard error until a line equal to `line` arrives or the
    /// process closes it; true when it arrived.
    bool waitForLine(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(30));
    /// As waitForLine(), for a line that begins with `prefix`; returns it.
    std::optional<std::string> waitForLineStartingWith(const std::string& prefix,
                                                       std::chrono::seconds limit = std::chrono::seconds(30));
    /// Every line read so far (after wait(), all of them).
    const std::vector<std::string>& lines() const { return lines_; }
    /// Standard output read so far (after wait(), all of it).
    const std::string& output() const { return output_; }

private:
    template <class Matches>
    std::optional<std::string> waitFor(const Matches& matches, std::chrono::seconds limit);
    bool readMore(std::chrono::steady_clock::time_point until);
    /// Reads what standard output has now; closes it at its end.
    void readOutput();

    pid_t pid_ = -1;
    int stderr_ = -1;
    int stdout_ = -1;
    std::string partial_;
    std::string output_;
    std::vector<std::string> lines_;
    std::optional<Exit> exit_;
    /// The wait status of a process reaped while waiting for it to stop.
    std::optional<int> reaped_;
};

/// The program built beside the tests.
std::string vantrelExecutable();

/// What the child logged so far, one indented line each, for a failure
/// message.
inline std::string log(const ChildProcess& child) {
    std::string text = "\nwhat it logged:";
    for (const auto& line : child.lines()) text += "\n  " + line;
    return text;
}
