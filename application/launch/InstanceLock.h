#pragma once
// InstanceLock: at most one Vantrel per user owns the system output.
//
// The lock is an exclusive advisory lock (flock) on "instance.lock" in the
// program's folder. The descriptor is never closed, so the lock lives exactly
// as long as the process and dies with it however it ends; it is opened
// close-on-exec, so child processes never inherit it.

#include <filesystem>
#include <optional>
#include <string>

namespace InstanceLock {

/// -1 until this process holds the lock.
extern int descriptor;

/// True when this process holds the lock (or its role needs none), false when
/// another process holds it. No role, "multi" and "cleanup" need the lock.
/// Throws std::system_error when the lock cannot be set up (the folder cannot
/// be created, the file cannot be opened, or flock fails for another reason);
/// its what() names the folder or file and the reason ("cannot open
/// <folder>/instance.lock: Is a directory").
bool acquire(const std::optional<std::string>& role, const std::filesystem::path& directory);

}  // namespace InstanceLock
