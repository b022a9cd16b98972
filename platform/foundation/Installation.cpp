/*
 * Works out how the program was installed from its executable's path, the folders around it and
 * dpkg's file lists. of() does the looking afresh on each call; running() applies it to the
 * current process and keeps the answer in a function-local static, which a mutex guards and tests
 * can replace or clear.
 */
#include "platform/foundation/Installation.h"

#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/foundation/Bundle.h"

namespace Installation {

namespace {

namespace fs = std::filesystem;

// Whether dpkg lists `executable` among the files of the package: its list
// is "<package>.list", or "<package>:<architecture>.list" for a package of
// several architectures. A listed path may lead to the executable through a
// link (/bin is /usr/bin on most systems).
bool listedByPackage(const fs::path& executable, const fs::path& packageDatabase) {
    std::error_code ec;
    const std::string name = kPackageName;
    for (auto it = fs::directory_iterator(packageDatabase, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (!file.ends_with(".list")) continue;
        const std::string_view package = std::string_view(file).substr(0, file.size() - 5);
        // The colon keeps other packages out: "vantrel:amd64" matches, "vantrel-extra" does not.
        if (package != name && !package.starts_with(name + ":")) continue;
        std::ifstream list(it->path());
        for (std::string line; std::getline(list, line);) {
            const fs::path listed(line);
            // Comparing names first spares a file system lookup for each other line of the list.
            if (listed.filename() != executable.filename()) continue;
            if (listed == executable || fs::equivalent(listed, executable, ec)) return true;
        }
    }
    return false;
}

std::mutex& runningMutex() {
    static std::mutex m;
    return m;
}

std::optional<Layout>& runningLayout() {
    static std::optional<Layout> layout;
    return layout;
}

}  // namespace

Layout of(const fs::path& executable, const fs::path& packageDatabase) {
    const fs::path folder = executable.parent_path();
    std::error_code ec;
    // Both signs are needed: /usr/bin/vantrel counts as installed under /usr only if
    // /usr/lib/vantrel is a folder. Otherwise a program that merely sits in a folder called bin is
    // taken as being in its own folder.
    if (folder.filename() == "bin" && fs::is_directory(folder.parent_path() / kLibraryFolder, ec)) {
        const fs::path prefix = folder.parent_path();
        const auto kind = listedByPackage(executable, packageDatabase) ? Layout::Kind::packageManager : Layout::Kind::prefix;
        return {kind, prefix / kLibraryFolder, prefix};
    }
    return {Layout::Kind::ownFolder, folder, {}};
}

const Layout& running() {
    // Held during the look as well, so threads that ask at the same time share one result.
    std::lock_guard lock(runningMutex());
    auto& layout = runningLayout();
    if (!layout) {
        const auto executable = Bundle::runningExecutable();
        layout = executable ? of(*executable) : Layout{};
    }
    // The reference outlives the lock, so setRunningForTesting must not be called while a caller
    // still uses it.
    return *layout;
}

void setRunningForTesting(std::optional<Layout> layout) {
    std::lock_guard lock(runningMutex());
    runningLayout() = std::move(layout);
}

}  // namespace Installation
