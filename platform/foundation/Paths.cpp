/*
 * Works out the user's folders from the environment at each call, without caching, so a changed
 * variable takes effect at once. The XDG folders fall back to a subfolder of home().
 */
#include "platform/foundation/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace Paths {

namespace {

// XDG: a variable that is unset, empty or not absolute is ignored.
std::filesystem::path fromEnvironment(const char* variable, const char* fallback) {
    // The test for a leading slash also rejects an empty value. With XDG_DATA_HOME set to "data",
    // the result is .local/share under home().
    if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
    return home() / fallback;
}

}  // namespace

std::filesystem::path home() {
    if (const char* value = std::getenv("HOME"); value && value[0] != '\0') return value;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::filesystem::path applicationSupport() { return fromEnvironment("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path configuration() { return fromEnvironment("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path state() { return fromEnvironment("XDG_STATE_HOME", ".local/state"); }

}  // namespace Paths
