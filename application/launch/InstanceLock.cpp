/*
 * Takes a non-blocking flock once per process and keeps its descriptor in a global, which later
 * calls read as proof of ownership.
 */
#include "application/launch/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace InstanceLock {

int descriptor = -1;

bool acquire(const std::optional<std::string>& role, const std::filesystem::path& directory) {
    if (role && *role != "multi" && *role != "cleanup") return true;
    // A second open and flock would conflict with this process's own lock and return false.
    if (descriptor >= 0) return true;

    // Each error's description names the path it is about: the reason alone
    // ("Is a directory") leaves the person searching.
    std::error_code ec;
    // A folder already there sets no error, so only a real failure throws.
    std::filesystem::create_directories(directory, ec);
    if (ec) throw std::system_error(ec, "cannot create the folder " + directory.string());

    const auto path = directory / "instance.lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());

    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        descriptor = fd;
        return true;
    }
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return false;
    throw std::system_error(error, std::generic_category(), "cannot lock " + path.string());
}

}  // namespace InstanceLock
