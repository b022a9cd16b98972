/*
 * Picks the library's path: a non-empty environment variable first, then the installation's
 * library folder.
 */
#include "platform/foundation/PrivacyStore.h"

#include <cstdlib>

#include "platform/foundation/Installation.h"

namespace PrivacyStore {

std::string libraryPath() {
    if (const char* path = std::getenv("VANTREL_PRIVACY_STORE"); path && path[0] != '\0') {
        return path;
    }
    const auto& folder = Installation::running().libraryFolder;
    // A bare name leaves the search to the dynamic loader.
    if (folder.empty()) return kLibraryName;
    return (folder / kLibraryName).string();
}

}  // namespace PrivacyStore
