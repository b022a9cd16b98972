#pragma once
// The running applications on Linux, as far as the program needs them. On a
// Mac the system keeps the list of running applications with their bundle
// identifiers, names and icons; a Linux desktop keeps none the program can
// ask. So every process the audio system lists is announced to the
// workspace under the identifier it has there (the key of its saved routes,
// stable from run to run), with the name and icon of the desktop entry of
// that identifier, or else the name the app gives itself, and leaves the
// workspace when it leaves the list.
//
// The list is read through the audio contract on a serial queue of its own,
// once at start and on every change of the process list.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/hal/CoreAudioTypes.h"

class DispatchQueue;

namespace pipewire {

/// What a desktop entry says about an application.
struct DesktopEntry {
    std::filesystem::path path;
    std::string name;                 // in the user's language where it has one
    std::optional<std::string> icon;  // a theme icon name or a file
    bool operator==(const DesktopEntry&) const = default;
};

/// The folders desktop entries are looked up in, in order:
/// $XDG_DATA_HOME/applications (~/.local/share when unset), then the
/// "applications" folder of each of $XDG_DATA_DIRS (/usr/local/share and
/// /usr/share when unset).
std::vector<std::filesystem::path> applicationFolders();

/// The desktop entry "<identifier>.desktop" in the first of `folders` that
/// has one that can be read and is meant to be shown; nothing for an
/// identifier that could leave the folder. An entry that cannot be read gives
/// one log line naming it and the reason.
std::optional<DesktopEntry> desktopEntry(const std::string& identifier,
                                         const std::vector<std::filesystem::path>& folders);

/// The name a person knows an application by: its desktop entry's name,
/// else the name it gives itself on the audio system (`ownName`), else its
/// identifier.
std::string personsNameOf(const std::optional<DesktopEntry>& entry, const std::string& ownName,
                          const std::string& identifier);

class AudioApplications : public std::enable_shared_from_this<AudioApplications> {
public:
    /// Announces the applications playing now and follows the process list
    /// on `queue` (a serial queue of its own when null).
    static std::shared_ptr<AudioApplications> start(std::shared_ptr<DispatchQueue> queue = nullptr);
    ~AudioApplications();
    AudioApplications(const AudioApplications&) = delete;
    AudioApplications& operator=(const AudioApplications&) = delete;

    /// Stops following the list; the applications announced leave the
    /// workspace. A second call does nothing.
    void stop();

    /// Reads the process list once and brings the workspace in line. On the
    /// queue (or, in tests, on any one thread).
    void refresh();

    explicit AudioApplications(std::shared_ptr<DispatchQueue> queue);

private:
    std::shared_ptr<DispatchQueue> queue_;
    AudioObjectPropertyListenerBlock listener_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::map<pid_t, std::string> announced_;  // pid → identifier
    // The identifiers whose key was logged beside a name of another kind.
    std::set<std::string> told_;
    // Each identifier's entry is looked up once a run.
    std::map<std::string, std::optional<DesktopEntry>> entries_;
    std::vector<std::filesystem::path> folders_;
};

}  // namespace pipewire
