/*
 * Sends each message to syslog and standard error unless a Silence exists, then hands the same
 * line to each registered Capture. Captures join one mutex-guarded list when constructed and leave
 * it when destroyed. The list's lock is taken before a capture's own, and holding it keeps a
 * capture from going away while a line is being appended.
 */
#include "platform/foundation/SystemLog.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace SystemLog {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<Capture*> captures;
};

Registry& registry() {
    static Registry r;
    return r;
}

// A count rather than a flag, so that silences can nest: with two alive it is 2, and output
// resumes at 0.
std::atomic<int> silences{0};

}  // namespace

void log(std::string_view message) {
    const std::string line(message);
    static const bool opened = [] {
        openlog("vantrel", LOG_PID, LOG_USER);
        return true;
    }();
    (void)opened;
    if (silences.load() == 0) {
        // The "%s" keeps a percent sign in the message from being read as a format directive.
        syslog(LOG_NOTICE, "%s", line.c_str());
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto* capture : r.captures) capture->append(line);
}

Silence::Silence() { ++silences; }

Silence::~Silence() { --silences; }

Capture::Capture() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.captures.push_back(this);
}

Capture::~Capture() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.captures, this);
}

void Capture::append(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool Capture::contains(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

}  // namespace SystemLog
