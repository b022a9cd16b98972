#pragma once
// The workspace: opens URLs with the application that handles them. On the
// simulated Mac nothing is shown; the workspace remembers what it was asked
// to open, in order, so that a person or a test can see it. Main thread.

#include <mutex>
#include <string>
#include <vector>

class Workspace {
public:
    static Workspace& shared();

    /// Whether `text` is an absolute URL: a scheme ("x-apple.systempreferences",
    /// "https") followed by ":" and a non-empty rest without spaces.
    static bool isURL(const std::string& text);

    /// Opens `url`; returns false when it is not a URL.
    bool open(const std::string& url);
    std::vector<std::string> openedURLs() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};
