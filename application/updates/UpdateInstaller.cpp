#include "application/updates/UpdateInstaller.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "application/updates/ArchiveUnpacker.h"
#include "application/updates/UpdateError.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failed(const std::string& what, int error) {
    throw UpdateError(UpdateError::Code::installFailed, "The update could not be installed: " + what + " (" +
                                                            std::strerror(error) + ")");
}

// The first line of a release file, without surrounding blanks; empty when
// it cannot be read. Only the first 64 bytes count.
std::string releaseVersion(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text(64, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    text = text.substr(0, text.find('\n'));
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

namespace UpdateInstaller {

fs::path stage(const std::string& archive, const fs::path& installFolder, const std::string& executableName,
               const std::string& version) {
    std::error_code ec;
    if (!fs::is_directory(installFolder, ec)) {
        throw UpdateError(UpdateError::Code::installFailed,
                          "The update could not be installed: the program's folder " + installFolder.string() +
                              " is not a folder");
    }
    if (!fs::is_regular_file(installFolder / kReleaseFile, ec)) {
        throw UpdateError(UpdateError::Code::installFailed,
                          "The update could not be installed: the program's folder " + installFolder.string() +
                              " is not a release folder of its own (it has no " + kReleaseFile +
                              " file), so it is not replaced; install the update by hand");
    }
    std::string pattern = (installFolder.parent_path() / ("." + installFolder.filename().string() + ".update-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) failed("no staging folder can be made beside " + installFolder.string(), errno);
    const fs::path staging = pattern;
    try {
        ArchiveUnpacker::unpack(archive, staging, {.maxBytes = kMaxReleaseBytes});
        const auto executable = staging / executableName;
        const auto status = fs::status(executable, ec);
        if (!fs::is_regular_file(status) || (status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
            throw UpdateError(UpdateError::Code::archiveRefused,
                              "The update archive is refused: it has no executable \"" + executableName + "\" at its top");
        }
        const std::string declared = releaseVersion(staging / kReleaseFile);
        if (declared != version) {
            throw UpdateError(UpdateError::Code::archiveRefused,
                              "The update archive is refused: its " + std::string(kReleaseFile) + " file declares \"" +
                                  declared + "\", but the feed offers version \"" + version + "\"");
        }
        // The folder takes the install folder's place and its permissions.
        fs::permissions(staging, fs::status(installFolder).permissions(), ec);
    } catch (...) {
        discard(staging);
        throw;
    }
    return staging;
}

void swap(const fs::path& staging, const fs::path& installFolder) {
    if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, installFolder.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        if (error != EINVAL && error != ENOSYS) failed("the new program cannot take the place of " + installFolder.string(), error);
        // No exchange on this file system: move the old program aside, then
        // the new one in, and put the old one back if that fails.
        const fs::path aside = staging.string() + ".old";
        if (rename(installFolder.c_str(), aside.c_str()) != 0) failed("the old program cannot be moved aside", errno);
        if (rename(staging.c_str(), installFolder.c_str()) != 0) {
            const int second = errno;
            rename(aside.c_str(), installFolder.c_str());
            discard(staging);
            failed("the new program cannot take the place of " + installFolder.string(), second);
        }
        discard(aside);
        return;
    }
    // The staging path now holds the old program.
    discard(staging);
}

void discard(const fs::path& staging) noexcept {
    std::error_code ec;
    fs::remove_all(staging, ec);
}

}  // namespace UpdateInstaller
