#pragma once
// Installation: where the running program was put, read from the folders
// around its executable, never from where it was built.
//
//  - In a folder of its own (the build folder, a release folder) the
//    program's libraries (the privacy store's) lie beside the executable.
//  - Installed under a prefix (`cmake --install`, the .deb) the executable
//    is <prefix>/bin/vantrel and its libraries are in <prefix>/lib/vantrel.
//  - Installed by the system's package manager: installed under a prefix,
//    and the executable is one of the files dpkg lists for the package
//    "vantrel". Its updates come from the package manager.
//
// An installed program runs on the person's PipeWire unless told otherwise;
// one in a folder of its own is the demo and the tests' program, on the
// simulated Mac.
//
// Any thread. running() looks once and keeps what it found.

#include <filesystem>
#include <optional>
#include <string>

namespace Installation {

/// The program's own libraries below an installation's prefix.
inline constexpr const char* kLibraryFolder = "lib/vantrel";
/// The package the project's .deb installs.
inline constexpr const char* kPackageName = "vantrel";
/// Where dpkg keeps the file list of each installed package.
inline constexpr const char* kPackageDatabase = "/var/lib/dpkg/info";

struct Layout {
    enum class Kind { ownFolder, prefix, packageManager };
    Kind kind = Kind::ownFolder;
    /// The folder that holds the program's own libraries.
    std::filesystem::path libraryFolder;
    /// The installation's prefix; empty in a folder of its own.
    std::filesystem::path prefix;

    bool installed() const { return kind != Kind::ownFolder; }
};

/// The layout around `executable`, with the package lists of
/// `packageDatabase` (a dpkg info folder) for who installed it.
Layout of(const std::filesystem::path& executable,
          const std::filesystem::path& packageDatabase = kPackageDatabase);

/// The layout of the running executable (/proc/self/exe); a folder of its
/// own with no library folder known when that cannot be read.
const Layout& running();
/// Makes running() answer `layout` (none: look again).
void setRunningForTesting(std::optional<Layout> layout);

}  // namespace Installation
