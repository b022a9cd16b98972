/*
 * Tracks running and installed applications and the URLs asked to be opened, with one mutex over
 * all of it. Queries return copies taken under the lock, so a caller's result stays as it was when
 * the state changes afterwards. Launches, terminations and resets go through reindex(), which
 * keeps the process id lookup and the generation in step with the list.
 */
#include "platform/foundation/Workspace.h"

#include <algorithm>
#include <cctype>
#include <utility>

Workspace& Workspace::shared() {
    static Workspace workspace;
    return workspace;
}

bool Workspace::isURL(const std::string& text) {
    const auto colon = text.find(':');
    // Something must stand on both sides of the first colon: "https:" and ":rest" are refused,
    // while "a:b" passes.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    const auto isAlpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    if (!isAlpha(text[0])) return false;
    const bool schemeOK = std::all_of(text.begin(), text.begin() + static_cast<long>(colon), [&](char c) {
        return isAlpha(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    const bool restOK = std::none_of(text.begin() + static_cast<long>(colon) + 1, text.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c));
    });
    return schemeOK && restOK;
}

Workspace::URLHandler Workspace::setURLHandler(URLHandler handler) {
    std::lock_guard lock(mutex_);
    return std::exchange(urlHandler_, std::move(handler));
}

bool Workspace::open(const std::string& url) {
    if (!isURL(url)) return false;
    // The handler is copied under the lock and called after it is released: mutex_ is not
    // recursive, so a handler calling open() or setURLHandler() would otherwise deadlock. The URL
    // is remembered even when no handler is set.
    URLHandler handler;
    {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        handler = urlHandler_;
    }
    // The handler may open another URL, or replace itself.
    return handler && handler(url);
}

std::vector<std::string> Workspace::openedURLs() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<RunningApplication> Workspace::runningApplications() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::optional<RunningApplication> Workspace::runningApplication(pid_t processIdentifier) const {
    std::lock_guard lock(mutex_);
    const auto found = runningIndex_.find(processIdentifier);
    if (found == runningIndex_.end()) return std::nullopt;
    return running_[found->second];
}

std::uint64_t Workspace::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

// Rebuilds the whole index because an erase shifts later positions: with pids 10, 20 and 30 at 0,
// 1 and 2, ending 10 moves 20 to 0 and 30 to 1. The generation rises even if the list ended up the
// same.
void Workspace::reindex() {
    runningIndex_.clear();
    for (std::size_t i = 0; i < running_.size(); ++i) runningIndex_[running_[i].processIdentifier] = i;
    ++generation_;
}

std::optional<std::string> Workspace::urlForApplication(const std::string& bundleIdentifier) const {
    std::lock_guard lock(mutex_);
    for (const auto& application : installed_) {
        if (application.bundleIdentifier == bundleIdentifier) return application.bundleURL;
    }
    return std::nullopt;
}

std::string Workspace::iconForFile(const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& application : installed_) {
        if (application.bundleURL == path && application.icon) return *application.icon;
    }
    return kGenericApplicationIcon;
}

// The location identifies an installation, so the same identifier at two locations stays listed
// twice, and urlForApplication() answers with the earlier one.
void Workspace::applicationInstalled(InstalledApplication application) {
    std::lock_guard lock(mutex_);
    std::erase_if(installed_, [&](const InstalledApplication& a) { return a.bundleURL == application.bundleURL; });
    installed_.push_back(std::move(application));
}

void Workspace::applicationLaunched(RunningApplication application) {
    if (application.bundleIdentifier && application.bundleURL) {
        // Done before the lock below is taken, because applicationInstalled() locks the same
        // mutex.
        applicationInstalled({*application.bundleIdentifier, *application.bundleURL, application.icon});
    }
    std::lock_guard lock(mutex_);
    // A process id launched again replaces its old record, so the index has one position for each
    // id.
    std::erase_if(running_, [&](const RunningApplication& a) {
        return a.processIdentifier == application.processIdentifier;
    });
    running_.push_back(std::move(application));
    reindex();
}

void Workspace::applicationTerminated(pid_t processIdentifier) {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [&](const RunningApplication& a) {
        return a.processIdentifier == processIdentifier;
    });
    reindex();
}

void Workspace::reset() {
    std::lock_guard lock(mutex_);
    running_.clear();
    installed_.clear();
    opened_.clear();
    // The generation goes on rising instead of returning to 0, so a number noted before the reset
    // cannot match again. The URL handler stays installed.
    reindex();
}
