#pragma once
// The simulator's older names for reading a whole file, kept for the code
// that still uses them; new code uses platform/foundation/FileContents.h.

#include "platform/foundation/FileContents.h"

namespace sim {

using FileError = FileContents::Error;

inline std::string fileContents(const std::filesystem::path& path, std::size_t limit) {
    return FileContents::read(path, limit);
}

}  // namespace sim
