#pragma once
// The workspace: the running applications and the opening of URLs.
//
// Running applications are keyed by process id; each may have a bundle
// identifier, a localized name, an activation policy, a bundle location and
// an icon. On the simulated Mac the world says which applications run.
//
// What an opened URL leads to is the platform's to show: it installs a URL
// handler (the simulated Mac's window shows its System Settings). The
// workspace also remembers what it was asked to open, in order, so that a
// test can see it.
//
// Any thread may read; the simulated system changes it.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

struct RunningApplication {
    enum class ActivationPolicy { regular, accessory, prohibited };

    pid_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    std::string localizedName;
    ActivationPolicy activationPolicy = ActivationPolicy::regular;
    std::optional<std::string> bundleURL;
    /// The name of the application's icon image.
    std::optional<std::string> icon;
};

/// An application present on the system, running or not.
struct InstalledApplication {
    std::string bundleIdentifier;
    std::string bundleURL;
    std::optional<std::string> icon;
};

class Workspace {
public:
    static Workspace& shared();

    /// Whether `text` is an absolute URL: a scheme ("x-apple.systempreferences",
    /// "https") followed by ":" and a non-empty rest without spaces.
    static bool isURL(const std::string& text);

    /// Shows what `url` leads to; true when it showed something. Called on
    /// the thread that calls open(), without the workspace's lock.
    using URLHandler = std::function<bool(const std::string& url)>;
    /// Installs `handler` (empty: none) and returns the one it replaces, so
    /// that a handler can pass on the URLs it does not show and put the
    /// previous one back when it goes.
    URLHandler setURLHandler(URLHandler handler);

    /// Opens `url`: remembers it and hands it to the URL handler. False when
    /// it is not a URL or nothing here shows it.
    bool open(const std::string& url);
    std::vector<std::string> openedURLs() const;

    std::vector<RunningApplication> runningApplications() const;
    /// In constant time.
    std::optional<RunningApplication> runningApplication(pid_t processIdentifier) const;
    /// Changes with every launch, termination and reset, so that what was
    /// derived from the running applications can tell whether it still holds.
    std::uint64_t generation() const;
    /// Where the application with `bundleIdentifier` is installed.
    std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) const;
    /// The name of the icon of the file at `path`: an installed
    /// application's own, else the generic application icon.
    std::string iconForFile(const std::string& path) const;
    static constexpr const char* kGenericApplicationIcon = "application";

    // The simulated system's side.
    /// A launched application with a bundle location is installed as well.
    void applicationLaunched(RunningApplication application);
    void applicationInstalled(InstalledApplication application);
    void applicationTerminated(pid_t processIdentifier);
    void reset();

private:
    void reindex();  // with the lock held

    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    URLHandler urlHandler_;
    std::vector<RunningApplication> running_;
    std::unordered_map<pid_t, std::size_t> runningIndex_;  // pid → position in running_
    std::uint64_t generation_ = 0;
    std::vector<InstalledApplication> installed_;
};
