/*
 * Reads a whole file into a string, but no more than a given limit. fileContents() opens the file,
 * refuses a folder and reads blocks until the end; each failure goes through cannotRead(), which
 * throws a FileError naming the path and the reason.
 */
#include "platform/sim/FileContents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace sim {

namespace {

[[noreturn]] void cannotRead(const std::filesystem::path& path, std::string reason) {
    throw FileError("cannot read " + path.string() + ": " + reason);
}

// Lowers the first letter so that the system's text fits after the colon, as in "cannot read x: no
// such file or directory".
[[noreturn]] void cannotRead(const std::filesystem::path& path, int error) {
    auto reason = std::error_code(error, std::generic_category()).message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    cannotRead(path, reason);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// 1048576 gives "1 MiB"; 1000000 is no whole number of MiB and gives "1000000 bytes".
std::string describe(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string fileContents(const std::filesystem::path& path, std::size_t limit) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) cannotRead(path, errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) cannotRead(path, errno);
    // Opening a folder for reading succeeds, so it has to be told apart here.
    if (S_ISDIR(status.st_mode)) cannotRead(path, "it is a folder");
    // Pipes and devices tell no size, so the limit is kept while reading.
    std::string content;
    char block[65536];
    for (;;) {
        const auto got = ::read(file.get(), block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) continue;
            cannotRead(path, errno);
        }
        if (got == 0) return content;
        // Checked before appending, so a file of exactly `limit` bytes passes.
        if (content.size() + static_cast<std::size_t>(got) > limit) {
            cannotRead(path, "it is larger than " + describe(limit));
        }
        content.append(block, static_cast<std::size_t>(got));
    }
}

}  // namespace sim
