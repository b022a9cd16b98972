/*
 * Mirrors the processes the audio system lists into the shared Workspace as running applications,
 * named from their desktop entries. start() registers a listener on the process list and makes a
 * first pass; each change then runs refresh(), which compares the list with what was announced
 * before and reports only the differences. stop() removes the listener and withdraws what was
 * announced. One mutex serializes refresh() and stop(), so nothing is announced after stopping.
 */
#include "platform/pipewire/AudioApplications.h"

#include <glib.h>

#include <cstdlib>
#include <set>
#include <system_error>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Workspace.h"
#include "platform/hal/AudioHardware.h"
#include "platform/hal/CFType.h"

namespace pipewire {

namespace {

// Far beyond any real desktop entry; a larger file is not read.
constexpr std::uintmax_t kMaxEntryBytes = 1U << 20;

constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Asks for the size, then the list. A failure gives an empty list, which refresh() cannot tell
// from no process playing, so it then withdraws everything announced.
std::vector<AudioObjectID> processObjects() {
    const auto address = global(kAudioHardwarePropertyProcessObjectList);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != 0) return {};
    std::vector<AudioObjectID> objects(size / sizeof(AudioObjectID));
    size = static_cast<UInt32>(objects.size() * sizeof(AudioObjectID));
    if (objects.empty() ||
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, objects.data()) != 0) {
        return {};
    }
    // The list may have shrunk since the size was asked: with 4-byte ids, room for 3 and 8 bytes
    // returned leaves 2. The minimum keeps a larger reported size from adding zero ids.
    objects.resize(std::min<std::size_t>(objects.size(), size / sizeof(AudioObjectID)));
    return objects;
}

std::optional<pid_t> pidOf(AudioObjectID process) {
    const auto address = global(kAudioProcessPropertyPID);
    pid_t pid = 0;
    UInt32 size = sizeof pid;
    // The size must match exactly, and an id below 1 names no single process, so either case
    // counts as having no pid.
    if (AudioObjectGetPropertyData(process, &address, 0, nullptr, &size, &pid) != 0 || size != sizeof pid || pid < 1) {
        return std::nullopt;
    }
    return pid;
}

std::optional<std::string> textOf(AudioObjectID process, AudioObjectPropertySelector selector) {
    const auto address = global(selector);
    CFTypeRef reference = nullptr;
    UInt32 size = sizeof reference;
    const OSStatus status = AudioObjectGetPropertyData(process, &address, 0, nullptr, &size, &reference);
    // The reference is tested before the status, so that one handed out along with an error still
    // reaches the CFRelease below.
    if (!reference) return std::nullopt;
    std::optional<std::string> identifier;
    if (status == 0 && CFValue(reference).string() && !CFValue(reference).string()->empty()) {
        // Copied, because the text belongs to the object released next.
        identifier = *CFValue(reference).string();
    }
    CFRelease(reference);
    return identifier;
}

// A name that stays a file name inside the folder it is looked up in.
bool isFileName(const std::string& identifier) {
    // The length 2 is given so that the NUL counts as a character to look for; without it the view
    // would end at the slash. A NUL in the identifier would cut the path short when it is passed
    // on as a C string.
    return !identifier.empty() && identifier != "." && identifier != ".." &&
           identifier.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// GLib returns a newly allocated string, which is copied and freed here. An empty value counts as
// missing, so an empty Name or Icon is not used.
std::optional<std::string> keyString(GKeyFile* file, const char* key, bool localized) {
    gchar* value = localized ? g_key_file_get_locale_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr, nullptr)
                             : g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
    if (!value) return std::nullopt;
    std::string text(value);
    g_free(value);
    if (text.empty()) return std::nullopt;
    return text;
}

// The outcomes differ in what desktopEntry() does next: found and hidden both end the search,
// absent moves on to the next folder.
enum class Reading { found, hidden, absent };

Reading readEntry(const std::filesystem::path& path, DesktopEntry& entry) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // A path that is missing or cannot be examined is passed over without a log line, since an
    // entry need not be in every folder.
    if (error || !std::filesystem::exists(status)) return Reading::absent;
    // Logs the reason and answers absent, so a broken entry does not keep a usable one in a later
    // folder from being found.
    const auto complain = [&](const std::string& reason) {
        SystemLog::log("[apps] Could not read the desktop entry " + path.string() + ": " + reason);
        return Reading::absent;
    };
    // Checked before opening, as reading from something like a named pipe could block.
    if (!std::filesystem::is_regular_file(status)) return complain("it is not a file");
    const auto size = std::filesystem::file_size(path, error);
    if (error) return complain(error.message());
    if (size > kMaxEntryBytes) return complain("it is larger than 1 MiB");

    GKeyFile* file = g_key_file_new();
    GError* failure = nullptr;
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, &failure)) {
        const std::string reason = failure ? failure->message : "unknown error";
        if (failure) g_error_free(failure);
        g_key_file_free(file);
        return complain(reason);
    }
    // An entry marked hidden counts as deleted, including the entries of
    // the same name in the folders after it.
    if (g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr)) {
        g_key_file_free(file);
        return Reading::hidden;
    }
    // The name is read before anything is stored, so the caller's entry is filled only when the
    // answer is found.
    auto name = keyString(file, G_KEY_FILE_DESKTOP_KEY_NAME, true);
    if (!name) {
        g_key_file_free(file);
        return complain("it has no Name in its [Desktop Entry] group");
    }
    entry.path = path;
    entry.name = std::move(*name);
    entry.icon = keyString(file, G_KEY_FILE_DESKTOP_KEY_ICON, false);
    g_key_file_free(file);
    return Reading::found;
}

}  // namespace

// The order is the order of precedence: the user's own folder comes first, then the system ones as
// listed, and desktopEntry() takes the first match.
std::vector<std::filesystem::path> applicationFolders() {
    std::vector<std::filesystem::path> folders;
    const auto add = [&](const std::filesystem::path& base) {
        // Relative entries in these variables are to be ignored.
        if (base.is_absolute()) folders.push_back(base / "applications");
    };
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A relative or empty value is treated like an unset one and falls back to the folder under
    // HOME.
    if (dataHome && std::filesystem::path(dataHome).is_absolute()) {
        add(dataHome);
    } else if (home && *home) {
        add(std::filesystem::path(home) / ".local" / "share");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    const std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    std::size_t at = 0;
    // Empty pieces are skipped: "/a::/b" gives "/a" with at 0 and end 2, nothing at 3, then "/b"
    // from 4 to 6; at becomes 7, past the length 6, and the loop ends.
    while (at <= dirs.size()) {
        const auto end = std::min(dirs.find(':', at), dirs.size());
        if (end > at) add(dirs.substr(at, end - at));
        at = end + 1;
    }
    return folders;
}

std::optional<DesktopEntry> desktopEntry(const std::string& identifier,
                                         const std::vector<std::filesystem::path>& folders) {
    // The identifier comes from the audio system and becomes part of a path, so one that could
    // lead out of the folder is refused before any lookup.
    if (!isFileName(identifier)) return std::nullopt;
    for (const auto& folder : folders) {
        DesktopEntry entry;
        switch (readEntry(folder / (identifier + ".desktop"), entry)) {
            case Reading::found: return entry;
            case Reading::hidden: return std::nullopt;
            case Reading::absent: break;
        }
    }
    return std::nullopt;
}

std::string personsNameOf(const std::optional<DesktopEntry>& entry, const std::string& ownName,
                          const std::string& identifier) {
    if (entry && !entry->name.empty()) return entry->name;
    if (!ownName.empty()) return ownName;
    return identifier;
}

// The folders are read from the environment once, so later changes to those variables have no
// effect on this object.
AudioApplications::AudioApplications(std::shared_ptr<DispatchQueue> queue)
    : queue_(std::move(queue)), folders_(applicationFolders()) {}

std::shared_ptr<AudioApplications> AudioApplications::start(std::shared_ptr<DispatchQueue> queue) {
    if (!queue) queue = DispatchQueue::makeSerial("app.qoval.vantrel.applications");
    auto applications = std::make_shared<AudioApplications>(std::move(queue));
    // The listener holds a weak pointer because the object itself owns the listener; a strong one
    // would form a cycle and the destructor would never run. It is made here and not in the
    // constructor, where no shared pointer to the object exists yet.
    std::weak_ptr<AudioApplications> weak = applications;
    applications->listener_ = makeListenerBlock([weak](UInt32, const AudioObjectPropertyAddress*) {
        if (const auto self = weak.lock()) self->refresh();
    });
    const auto address = global(kAudioHardwarePropertyProcessObjectList);
    if (AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &address, applications->queue_,
                                            applications->listener_) != 0) {
        SystemLog::log("[apps] Could not follow the audio system's applications; they are read once");
        // Dropped so that stop() does not try to remove a listener that was never added.
        applications->listener_.reset();
    }
    // Runs after the listener is in place, so a process appearing in between is not missed. A
    // change that triggers a second pass does no harm, as refresh() announces only differences.
    applications->refresh();
    return applications;
}

AudioApplications::~AudioApplications() { stop(); }

void AudioApplications::stop() {
    // Waits for a refresh() in progress; one that comes later sees stopped_ and returns. A second
    // call, such as the destructor's after an explicit stop(), does nothing.
    const std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    if (listener_) {
        const auto address = global(kAudioHardwarePropertyProcessObjectList);
        AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &address, queue_, listener_);
    }
    for (const auto& [pid, identifier] : announced_) Workspace::shared().applicationTerminated(pid);
    announced_.clear();
}

void AudioApplications::refresh() {
    const std::lock_guard lock(mutex_);
    if (stopped_) return;
    std::map<pid_t, std::string> playing;
    std::map<pid_t, std::string> names;  // what each calls itself
    for (const auto process : processObjects()) {
        const auto pid = pidOf(process);
        const auto identifier = textOf(process, kAudioProcessPropertyBundleID);
        // A process needs both a pid and an identifier to be announced.
        if (!pid || !identifier) continue;
        // emplace keeps the first entry, so when several process objects share a pid, the first
        // one's identifier counts.
        playing.emplace(*pid, *identifier);
        if (auto name = textOf(process, kAudioObjectPropertyName)) names.emplace(*pid, std::move(*name));
    }
    auto& workspace = Workspace::shared();
    for (auto it = announced_.begin(); it != announced_.end();) {
        const auto now = playing.find(it->first);
        // The identifier is compared as well as the pid, because the system reuses pids: if 500
        // was "a" and is now "b", "a" is terminated here and "b" is launched by the loop below.
        if (now != playing.end() && now->second == it->second) {
            ++it;
            continue;
        }
        workspace.applicationTerminated(it->first);
        it = announced_.erase(it);
    }
    for (const auto& [pid, identifier] : playing) {
        if (announced_.contains(pid)) continue;
        RunningApplication application;
        application.processIdentifier = pid;
        application.bundleIdentifier = identifier;
        auto entry = entries_.find(identifier);
        // The result is kept per identifier, including a failed lookup, so the disk is searched
        // once for each and an entry installed or changed later is not noticed by this object.
        if (entry == entries_.end()) entry = entries_.emplace(identifier, desktopEntry(identifier, folders_)).first;
        const auto ownName = names.find(pid);
        application.localizedName =
            personsNameOf(entry->second, ownName == names.end() ? std::string() : ownName->second, identifier);
        // The desktop file's path serves as the bundle location, which makes the Workspace list
        // the application as installed too. Without an entry it is only listed as running.
        if (entry->second) {
            application.bundleURL = entry->second->path.string();
            application.icon = entry->second->icon;
        }
        // The panel shows the name; a rule written by hand needs the key.
        if (application.localizedName != identifier && told_.insert(identifier).second) {
            // Logged once per identifier for the life of this object, however often the
            // application comes and goes.
            SystemLog::log("[apps] " + application.localizedName + " is playing; its routes are saved under " +
                           identifier);
        }
        // The record is moved away here, so the log line above, which uses its name, has to come
        // first.
        workspace.applicationLaunched(std::move(application));
        announced_.emplace(pid, identifier);
    }
}

}  // namespace pipewire
