#pragma once
// Reading a whole file the world names (the world itself, the WAV files its
// processes play) with a reason a person can act on when it cannot be read:
// a folder, a missing or forbidden file, or one too large to hold in memory
// (a device such as /dev/zero would otherwise be read until memory runs out).

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sim {

class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The bytes of the file at `path`; throws FileError "cannot read <path>:
/// <reason>" when it is a folder, cannot be opened or read, or holds more
/// than `limit` bytes.
std::string fileContents(const std::filesystem::path& path, std::size_t limit);

}  // namespace sim
