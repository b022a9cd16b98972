/*
 * Loads a whole file into a string within a byte limit, and replaces a whole file with new
 * contents. Reading reports trouble by throwing an Error, put together by the small helpers at the
 * top; replacing returns an errno value instead. An open descriptor being read belongs to a
 * Descriptor, so it is closed on a throw as well as on return.
 */
#include "platform/foundation/FileContents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdio>

namespace FileContents {

namespace {

using Cause = Error::Cause;

[[noreturn]] void fail(const std::filesystem::path& path, Cause cause, std::errc code, std::string reason) {
    throw Error(path, cause, std::make_error_code(code), std::move(reason));
}

// Only ENOENT counts as missing; a forbidden file, for instance, is Cause::failed. The first
// letter is lowered because the message follows a colon in what().
[[noreturn]] void fail(const std::filesystem::path& path, int error) {
    const std::error_code code(error, std::generic_category());
    auto reason = code.message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    throw Error(path, error == ENOENT ? Cause::missing : Cause::failed, code, std::move(reason));
}

// A limit of 1048576 is worded "1 MiB", one of 1500 "1500 bytes".
[[noreturn]] void tooLarge(const std::filesystem::path& path, std::size_t limit) {
    const auto size = limit % (1024 * 1024) == 0 ? std::to_string(limit / (1024 * 1024)) + " MiB"
                                                 : std::to_string(limit) + " bytes";
    fail(path, Cause::tooLarge, std::errc::file_too_large, "it is larger than " + size);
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

}  // namespace

Error::Error(const std::filesystem::path& path, Cause cause, std::error_code code, std::string reason)
    : std::runtime_error("cannot read " + path.string() + ": " + reason),
      cause_(cause),
      code_(code),
      reason_(std::move(reason)) {}

std::string read(const std::filesystem::path& path, const Options& options) {
    const int flags = O_RDONLY | O_CLOEXEC | (options.regularFileOnly ? O_NONBLOCK : 0);
    const Descriptor file(::open(path.c_str(), flags));
    if (file.get() < 0) fail(path, errno);
    struct stat status {};
    // Asks about the open descriptor, not the path, so the checks hold for the very file read
    // below even if the path is renamed meanwhile.
    if (::fstat(file.get(), &status) != 0) fail(path, errno);
    if (S_ISDIR(status.st_mode)) fail(path, Cause::folder, std::errc::is_a_directory, "it is a folder");
    if (S_ISREG(status.st_mode)) {
        if (static_cast<std::uintmax_t>(status.st_size) > options.limit) tooLarge(path, options.limit);
    } else if (options.regularFileOnly) {
        fail(path, Cause::notAFile, std::errc::invalid_argument, "it is not a file");
    }
    // Pipes and devices tell no size, and a file may grow while it is read,
    // so the limit is kept while reading too.
    std::string content;
    char block[65536];
    for (;;) {
        const auto got = ::read(file.get(), block, sizeof block);
        if (got < 0) {
            // A signal arrived before any byte was read; nothing is lost by trying again.
            if (errno == EINTR) continue;
            fail(path, errno);
        }
        if (got == 0) return content;
        // Checked before appending, so content never outgrows the limit: with a limit of 10 and 8
        // bytes held, 2 more fit and 3 throw.
        if (content.size() + static_cast<std::size_t>(got) > options.limit) tooLarge(path, options.limit);
        content.append(block, static_cast<std::size_t>(got));
    }
}

int replaceAtomically(const std::filesystem::path& path, const std::string& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec && !std::filesystem::is_directory(path.parent_path())) return ec.value();
    // mkostemp fills in the six X's in place, so temp afterwards holds the real name that the
    // rename and unlink below need.
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    std::size_t done = 0;
    while (error == 0 && done < bytes.size()) {
        // One write may take only part of the bytes; done marks where the next one goes on.
        const auto n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else if (n == 0) error = EIO;
        else done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that the target's name is not given to contents that have yet
    // to reach the disk.
    if (error == 0 && fsync(fd) != 0) error = errno;
    // Closes after a failure too, but keeps the earlier error, which tells more.
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) unlink(temp.c_str());
    return error;
}

}  // namespace FileContents
