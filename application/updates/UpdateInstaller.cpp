#include "application/updates/UpdateInstaller.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>
#include <system_error>

#include "application/updates/ArchiveUnpacker.h"
#include "application/updates/UpdateError.h"
#include "application/updates/UpdateText.h"
#include "platform/foundation/SystemLog.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failed(const std::string& what, int error) {
    throw UpdateError(UpdateError::Code::installFailed, "The update could not be installed: " + what + " (" +
                                                            std::strerror(error) + ")");
}

// The first line of a release file, without surrounding blanks; empty when
// it cannot be read. Only the first 64 bytes count.
std::string releaseVersion(const fs::path& file) {
    // A file that cannot be opened gives no bytes and so an empty version, which stage() then
    // reports as a mismatch. For " 21\r\n" the text is cut at the line feed to " 21\r" and trimmed
    // to "21".
    std::ifstream in(file, std::ios::binary);
    std::string text(64, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // gcount() is what was really read. A file shorter than 64 bytes puts the stream in a failed
    // state but still delivers its bytes.
    text.resize(static_cast<std::size_t>(in.gcount()));
    text = text.substr(0, text.find('\n'));
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Removal that an archive's modes cannot stop: each folder gets its owner's
// permissions back before it is opened, and the removal goes on past what
// fails. Nothing is followed through a link. However deep the folders go,
// it holds one descriptor: it goes down a folder at a time, keeping what
// is left to do on each level, and back up through "..", which must be the
// folder it came from. The first failure is kept: the path below the top
// (empty for the top itself) and errno.
class TreeRemoval {
public:
    struct Failure {
        std::string path;
        int error = 0;
    };

    explicit TreeRemoval(std::function<void(const std::string&)> beforeEntering = {})
        : beforeEntering_(std::move(beforeEntering)) {}

    std::optional<Failure> remove(const fs::path& top) {
        struct stat info {};
        if (lstat(top.c_str(), &info) != 0) {
            if (errno != ENOENT) note("", errno);
            return failure_;
        }
        if (!S_ISDIR(info.st_mode)) {
            if (unlink(top.c_str()) != 0) note("", errno);
            return failure_;
        }
        const int folder = openUnlocked(AT_FDCWD, top.c_str());
        if (folder >= 0) {
            removeEntries(folder);
        } else if (errno == ENOTDIR) {
            // A link now: it goes as one.
            if (unlink(top.c_str()) != 0) note("", errno);
            return failure_;
        } else {
            note("", errno);
        }
        if (rmdir(top.c_str()) != 0) note("", errno);
        return failure_;
    }

private:
    // A folder on the way down: what in it is left to remove.
    struct Level {
        std::string name;  // in the folder above
        std::string path;  // below the top
        dev_t device = 0;
        ino_t inode = 0;
        std::vector<std::string> pending;
    };

    // Opens the folder `name` in `parent` (AT_FDCWD for a path) to read,
    // giving its owner read, write and search back first where they are
    // missing; a folder of another user's stays as it is (and what is in it
    // is said when it cannot go). The folder is held by a descriptor before
    // its mode changes, so a link put in its place is never followed:
    // fails with ENOTDIR when what is there is no folder (any more).
    static int openUnlocked(int parent, const char* name) {
        const int held = openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (held < 0) return errno == ELOOP ? failWith(ENOTDIR) : -1;
        struct stat info {};
        if (fstat(held, &info) != 0 || !S_ISDIR(info.st_mode)) {
            close(held);
            return failWith(ENOTDIR);
        }
        // The descriptor's own name in /proc reaches the folder it holds.
        const std::string self = "/proc/self/fd/" + std::to_string(held);
        const bool proc = access(self.c_str(), F_OK) == 0;
        if ((info.st_mode & S_IRWXU) != S_IRWXU) {
            const mode_t mode = (info.st_mode & 07777) | S_IRWXU;
            // Without /proc, the C library's own way, where it has one.
            if (proc) {
                chmod(self.c_str(), mode);
            } else {
                fchmodat(parent, name, mode, AT_SYMLINK_NOFOLLOW);
            }
        }
        int folder = proc ? open(self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                          : openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = folder < 0 ? errno : 0;
        struct stat opened {};
        if (folder >= 0 && (fstat(folder, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)) {
            // Without /proc, what was opened by name is not what was held.
            close(folder);
            folder = -1;
            error = ESTALE;
        }
        close(held);
        errno = error;
        return folder;
    }

    static int failWith(int error) {
        errno = error;
        return -1;
    }

    // The names in `folder`, which stays open; false when it cannot be read.
    bool list(int folder, std::vector<std::string>& names) {
        const int listing = dup(folder);
        DIR* directory = listing < 0 ? nullptr : fdopendir(listing);
        if (!directory) {
            const int error = errno;
            if (listing >= 0) close(listing);
            errno = error;
            return false;
        }
        // Read from its start: the descriptor may have been read before.
        rewinddir(directory);
        while (const dirent* entry = readdir(directory)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(directory);
        return true;
    }

    // Empties the folder open at `top` (and closes it).
    void removeEntries(int top) {
        struct stat info {};
        std::vector<Level> levels(1);
        if (fstat(top, &info) != 0 || !list(top, levels.back().pending)) {
            note("", errno);
            close(top);
            return;
        }
        levels.back().device = info.st_dev;
        levels.back().inode = info.st_ino;
        int folder = top;
        while (!levels.empty()) {
            auto& level = levels.back();
            if (level.pending.empty()) {
                // This folder is as empty as it gets: back up and remove it.
                const Level done = std::move(level);
                levels.pop_back();
                if (levels.empty()) break;
                const int parent = openat(folder, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                const int error = errno;
                close(folder);
                folder = parent;
                if (parent < 0 || fstat(parent, &info) != 0 || info.st_dev != levels.back().device ||
                    info.st_ino != levels.back().inode) {
                    // Moved while it was emptied: what is above is not ours to go on with.
                    note(done.path, parent < 0 ? error : ESTALE);
                    if (parent >= 0) close(parent);
                    return;
                }
                if (unlinkat(folder, done.name.c_str(), AT_REMOVEDIR) != 0) note(done.path, errno);
                continue;
            }
            const std::string name = std::move(level.pending.back());
            level.pending.pop_back();
            const std::string below = level.path.empty() ? name : level.path + "/" + name;
            if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                note(below, errno);
                continue;
            }
            if (!S_ISDIR(info.st_mode)) {
                if (unlinkat(folder, name.c_str(), 0) != 0) note(below, errno);
                continue;
            }
            if (beforeEntering_) beforeEntering_(below);
            const int inner = openUnlocked(folder, name.c_str());
            if (inner < 0 && errno == ENOTDIR) {
                // No folder any more (a link in its place): it goes as what it is.
                if (unlinkat(folder, name.c_str(), 0) != 0) note(below, errno);
                continue;
            }
            Level next{name, below, 0, 0, {}};
            if (inner < 0 || fstat(inner, &info) != 0 || !list(inner, next.pending)) {
                note(below, errno);
                if (inner >= 0) close(inner);
                continue;
            }
            next.device = info.st_dev;
            next.inode = info.st_ino;
            close(folder);
            folder = inner;
            levels.push_back(std::move(next));
        }
        close(folder);
    }

    void note(const std::string& path, int error) {
        if (!failure_) failure_ = Failure{path, error};
    }

    std::function<void(const std::string&)> beforeEntering_;
    std::optional<Failure> failure_;
};

}  // namespace

namespace UpdateInstaller {

void checkReplaceable(const fs::path& installFolder) {
    const auto refuse = [&](const std::string& why) {
        throw UpdateError(UpdateError::Code::installFailed,
                          "The update could not be installed: the program's folder " + installFolder.string() + " " + why);
    };
    std::error_code ec;
    struct stat info {};
    if (stat(installFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) refuse("is not a folder");
    if (!fs::is_regular_file(installFolder / kReleaseFile, ec)) {
        refuse(std::string("is not a release folder of its own (it has no ") + kReleaseFile +
               " file), so it is not replaced; install the update by hand");
    }
    // Renaming it needs only the folder around it to be writable; what its
    // owner made read-only, or another user's folder, stays as it is.
    if (info.st_uid != geteuid()) {
        std::string owner = "uid " + std::to_string(info.st_uid);
        passwd entry {};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(info.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) owner = found->pw_name;
        refuse("belongs to another user (" + owner + "), so it is not replaced; the update can be installed as that user");
    }
    if ((info.st_mode & S_IWUSR) == 0) refuse("is read-only, so it is not replaced");
    // As the program's own user and group, not the ones it was started as.
    if (faccessat(AT_FDCWD, installFolder.c_str(), W_OK, AT_EACCESS) != 0) {
        refuse(std::string("cannot be written (") + std::strerror(errno) + "), so it is not replaced");
    }
    // The new program is unpacked beside it and renamed into its place.
    const auto around = installFolder.parent_path();
    if (faccessat(AT_FDCWD, around.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        throw UpdateError(UpdateError::Code::installFailed,
                          "The update could not be installed: the folder around the program's folder, " + around.string() +
                              ", cannot be written (" + std::strerror(errno) + "), so the program is not replaced");
    }
}

fs::path stage(const std::string& archive, const fs::path& installFolder, const std::string& executableName,
               const std::string& version, const std::atomic<bool>* cancelled) {
    std::error_code ec;
    checkReplaceable(installFolder);
    std::string pattern = (installFolder.parent_path() / ("." + installFolder.filename().string() + ".update-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) failed("no staging folder can be made beside " + installFolder.string(), errno);
    const fs::path staging = pattern;
    try {
        ArchiveUnpacker::unpack(archive, staging, {.maxBytes = kMaxReleaseBytes}, cancelled);
        const auto executable = staging / executableName;
        const auto status = fs::status(executable, ec);
        if (!fs::is_regular_file(status) || (status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
            throw UpdateError(UpdateError::Code::archiveRefused,
                              "The update archive is refused: it has no executable \"" + executableName + "\" at its top");
        }
        const std::string declared = releaseVersion(staging / kReleaseFile);
        if (declared != version) {
            throw UpdateError(UpdateError::Code::archiveRefused,
                              "The update archive is refused: its " + std::string(kReleaseFile) + " file declares \"" +
                                  declared + "\", but the feed offers version \"" + version + "\"");
        }
        // The folder takes the install folder's place and its permissions.
        const auto installed = fs::status(installFolder, ec);
        if (!ec) fs::permissions(staging, installed.permissions(), ec);
    } catch (...) {
        discard(staging);
        throw;
    }
    return staging;
}

void swap(const fs::path& staging, const fs::path& installFolder) {
    swapForTesting(staging, installFolder,
                   {[](const char* from, const char* to) { return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE); },
                    [](const char* from, const char* to) { return ::rename(from, to); }});
}

void swapForTesting(const fs::path& staging, const fs::path& installFolder, const RenamesForTesting& renames) {
    if (renames.exchange(staging.c_str(), installFolder.c_str()) != 0) {
        const int error = errno;
        if (error != EINVAL && error != ENOSYS) failed("the new program cannot take the place of " + installFolder.string(), error);
        // No exchange on this file system: move the old program aside, then
        // the new one in, and put the old one back if that fails.
        const fs::path aside = staging.string() + ".old";
        if (renames.rename(installFolder.c_str(), aside.c_str()) != 0) failed("the old program cannot be moved aside", errno);
        if (renames.rename(staging.c_str(), installFolder.c_str()) != 0) {
            const int second = errno;
            const std::string why = "the new program cannot take the place of " + installFolder.string();
            if (renames.rename(aside.c_str(), installFolder.c_str()) != 0) {
                // The person needs to know where their program is now.
                const int back = errno;
                discard(staging);
                throw UpdateError(UpdateError::Code::installFailed,
                                  "The update could not be installed: " + why + " (" + std::strerror(second) +
                                      "), and the old program cannot be put back (" + std::strerror(back) +
                                      "): it is at " + aside.string());
            }
            discard(staging);
            failed(why, second);
        }
        discard(aside);
        return;
    }
    // The staging path now holds the old program.
    discard(staging);
}

bool discard(const fs::path& staging) noexcept { return discardForTesting(staging, {}); }

bool discardForTesting(const fs::path& staging, const std::function<void(const std::string&)>& beforeEntering) noexcept {
    try {
        const auto failure = TreeRemoval(beforeEntering).remove(staging);
        if (!failure) return true;
        SystemLog::log("[updates] Could not remove the folder " +
                       UpdateText::printable(staging.string(), UpdateText::kLineCharacters) + " left by an update: " +
                       (failure->path.empty() ? std::string() : UpdateText::printable(failure->path) + ": ") +
                       std::strerror(failure->error));
    } catch (...) {
        // Out of memory: the folder stays, unsaid.
    }
    return false;
}

std::vector<fs::path> leftovers(const fs::path& installFolder) {
    std::vector<fs::path> found;
    std::error_code ec;
    if (!fs::is_regular_file(installFolder / kReleaseFile, ec)) return found;
    const std::string prefix = "." + installFolder.filename().string() + ".update-";
    for (auto it = fs::directory_iterator(installFolder.parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        struct stat info {};
        if (lstat(it->path().c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid()) {
            found.push_back(it->path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

void removeLeftovers(const std::vector<fs::path>& folders) noexcept {
    try {
        std::string removed;
        for (const auto& folder : folders) {
            if (discard(folder)) removed += (removed.empty() ? "" : ", ") + folder.string();
        }
        if (removed.empty()) return;
        SystemLog::log(UpdateText::printable(
            "[updates] Removed what an update that did not finish left beside the program: " + removed,
            UpdateText::kLineCharacters));
    } catch (...) {
        // Out of memory: what was removed is unsaid.
    }
}

}  // namespace UpdateInstaller
