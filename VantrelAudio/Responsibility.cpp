/*
 * Finds the responsibility function by name at run time and builds two lookups on it: from pid to
 * responsible pid, and from there to a bundle identifier through the workspace. Each step that has
 * no answer passes on nullopt.
 */
#include "VantrelAudio/Responsibility.h"

#include <dlfcn.h>

#include <cstring>

#include "platform/foundation/Workspace.h"

namespace Responsibility {

namespace {

using ResponsibleFunction = pid_t (*)(pid_t);

ResponsibleFunction function() {
    // A null result is kept too, so a missing symbol is not searched for again.
    static const ResponsibleFunction found = [] {
        void* const address = dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid");
        ResponsibleFunction f = nullptr;
        static_assert(sizeof f == sizeof address);
        // Copying the bytes turns the object pointer from dlsym into a function pointer without a
        // cast between the two kinds; the assertion guarantees equal sizes.
        std::memcpy(&f, &address, sizeof f);
        return f;
    }();
    return found;
}

}  // namespace

bool isAvailable() { return function() != nullptr; }

std::optional<pid_t> responsiblePID(pid_t pid) {
    const auto lookup = function();
    if (!lookup || pid < 1) return std::nullopt;
    const pid_t responsible = lookup(pid);
    if (responsible < 1) return std::nullopt;
    return responsible;
}

std::optional<std::string> responsibleBundleID(pid_t pid) {
    const auto responsible = responsiblePID(pid);
    if (!responsible) return std::nullopt;
    const auto application = Workspace::shared().runningApplication(*responsible);
    // The responsible process need not be a running application known to the workspace.
    if (!application) return std::nullopt;
    return application->bundleIdentifier;
}

}  // namespace Responsibility
