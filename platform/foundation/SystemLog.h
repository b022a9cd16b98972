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
