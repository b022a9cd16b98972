#pragma once
// The system log: one line per event, to syslog and to standard error.
// Messages arrive complete (the area tag included); there are no levels.
// Any thread may log. Tests capture lines with SystemLog::Capture.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace SystemLog {

void log(std::string_view message);

/// While one exists, lines reach neither syslog nor standard error (captures
/// still record them): for a run of the program that answers by its exit
/// status alone. Silences may nest.
class Silence {
public:
    Silence();
    ~Silence();
    Silence(const Silence&) = delete;
    Silence& operator=(const Silence&) = delete;
};

/// Records every line logged while it exists (lines still reach syslog and
/// standard error). Captures may nest; each sees every line.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view line) const;

    void append(std::string line);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace SystemLog
