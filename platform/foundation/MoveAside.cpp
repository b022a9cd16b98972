/*
 * Renames a file to a free name, letting the file system itself refuse a taken one, so there is no
 * gap between checking and renaming. unreadable() tries numbered names until one is free.
 */
#include "platform/foundation/MoveAside.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace MoveAside {

bool renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Where the file system cannot refuse in a rename, a hard link refuses
    // just the same.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // The link is made before the old name goes, so the file has at least one name throughout.
    if (link(from.c_str(), to.c_str()) != 0) return false;
    unlink(from.c_str());
    return true;
}

std::filesystem::path unreadable(const std::filesystem::path& path, long long seconds) {
    const auto base = path.string() + ".unreadable-" + std::to_string(seconds);
    std::filesystem::path aside = base;
    for (int n = 2; !renameWithoutReplacing(path, aside); ++n) {
        // Only a taken name is worth another try; any other error would recur with each new number
        // and loop forever.
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category());
        aside = base + "-" + std::to_string(n);
    }
    return aside;
}

}  // namespace MoveAside
