/*
 * Chooses the library's path, reading the environment afresh on each call.
 */
#include "platform/foundation/PrivacyStore.h"

#include <cstdlib>

#include "platform/foundation/Bundle.h"

namespace PrivacyStore {

std::string libraryPath() {
    // An empty variable counts as unset.
    if (const char* path = std::getenv("VANTREL_PRIVACY_STORE"); path && path[0] != '\0') {
        return path;
    }
    const auto executable = Bundle::runningExecutable();
    // With no slash, dlopen would search its library paths.
    if (!executable) return kLibraryName;
    return (executable->parent_path() / kLibraryName).string();
}

}  // namespace PrivacyStore
