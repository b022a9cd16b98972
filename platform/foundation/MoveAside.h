#pragma once
// Keeping a file the program cannot read instead of writing over it: it is
// renamed to "<file>.unreadable-<seconds>" (then "-2", "-3"… when that name
// is taken), never over another file.

#include <filesystem>

namespace MoveAside {

/// Renames `from` to `to` only when nothing has that name yet; otherwise
/// false with errno set (EEXIST when the name is taken), even when a file
/// appears there meanwhile.
bool renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

/// Moves the unreadable file at `path` aside, naming it after `seconds` (the
/// time, in seconds since the epoch). Returns where it went; throws
/// std::system_error when it could not be moved.
std::filesystem::path unreadable(const std::filesystem::path& path, long long seconds);

}  // namespace MoveAside
