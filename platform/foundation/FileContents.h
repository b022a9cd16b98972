#pragma once
// Reading a whole file that someone else put in place (a world, a sound file,
// the settings, the privacy store's state) with a reason a person can act on
// when it cannot be read: a folder, a missing or forbidden file, something
// that is not a file, or one too large to hold in memory (a device such as
// /dev/zero would otherwise be read until memory runs out); and replacing a
// whole file of the program's own in one step.
//
// Any thread. This code is also built into the privacy store's library, so
// it keeps no state and reaches nothing else of the program.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace FileContents {

/// Why a file could not be read; what() is "cannot read <path>: <reason>".
class Error : public std::runtime_error {
public:
    enum class Cause {
        missing,
        folder,
        /// A pipe, device or socket where only a regular file is taken.
        notAFile,
        tooLarge,
        /// Opening or reading failed for another reason (code() tells).
        failed,
    };

    Error(const std::filesystem::path& path, Cause cause, std::error_code code, std::string reason);

    Cause cause() const noexcept { return cause_; }
    /// The cause as a system error: ENOENT, EISDIR, EINVAL (not a file),
    /// EFBIG (too large) or what the system said.
    std::error_code code() const noexcept { return code_; }
    /// Lower-case words such as "it is a folder", for a line of their own.
    const std::string& reason() const noexcept { return reason_; }

private:
    Cause cause_;
    std::error_code code_;
    std::string reason_;
};

struct Options {
    /// The most bytes taken; a longer file is refused.
    std::size_t limit;
    /// Only a regular file is read, and the file is opened without waiting:
    /// a named pipe put at the path is refused at once instead of holding up
    /// the caller until something writes to it. Without it a pipe or device
    /// is read to its end (or the limit), as for `--world <(…)`.
    bool regularFileOnly = false;
};

/// The bytes of the file at `path`; throws Error.
std::string read(const std::filesystem::path& path, const Options& options);
inline std::string read(const std::filesystem::path& path, std::size_t limit) {
    return read(path, Options{limit});
}

/// Writes all of `bytes` to `path` through a temporary file in the same
/// folder (made first when missing) that is flushed to disk and then renamed
/// over the target, so that a reader finds the old file or the new one,
/// never a part. Returns 0, or the errno of the step that failed (the
/// temporary file is then removed).
int replaceAtomically(const std::filesystem::path& path, const std::string& bytes);

}  // namespace FileContents
