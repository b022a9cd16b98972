#pragma once
// UpdateInstaller: puts a verified update archive in place of the program's
// folder (the folder holding the executable; a release archive holds that
// folder's whole content, the executable at its top).
//
// Only a folder of the program's own is ever replaced: one that holds the
// release file, "vantrel-release", which every release carries with its
// version. A program run from a folder shared with other files (a download
// folder, a build folder) is never updated in place, and neither is a
// folder the person may not write: a read-only one, one on a read-only
// file system, another user's, or one in a folder the person may not
// write (where the new one is unpacked and renamed into its place). The
// release file in the signed archive also vouches for the version the
// feed offers, so a feed cannot pass off an older signed release as a
// newer one.
//
//  1. stage(): unpack into a new folder beside the install folder
//     (".<name>.update-XXXXXX", so both are on one file system) and check
//     that the executable is there; on any failure the staging folder is
//     removed and the install folder was never touched.
//  2. swap(): exchange the two folders in one step (renameat2 with
//     RENAME_EXCHANGE; where the file system cannot, two renames that are
//     undone when the second fails, and an error that says where the old
//     program is when even that fails), then remove the old program.
//
// Blocking file work: stage() runs on a background queue; swap() is quick.
// Failures throw UpdateError (archiveRefused or installFailed).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace UpdateInstaller {

inline constexpr const char* kReleaseFile = "vantrel-release";
/// The most a release may be: its archive as downloaded, and what it
/// unpacks to (every file at its full length, holes included).
inline constexpr std::uint64_t kMaxReleaseBytes = std::uint64_t{256} << 20;

/// Throws UpdateError (installFailed) saying why, when `installFolder` is
/// not a folder the update may replace (see above).
void checkReplaceable(const std::filesystem::path& installFolder);
/// `version` is the version the archive must declare in its release file.
/// When `cancelled` is given and set, it ends while unpacking with
/// UpdateError (cancelled), and the staging folder is removed.
std::filesystem::path stage(const std::string& archive, const std::filesystem::path& installFolder,
                            const std::string& executableName, const std::string& version,
                            const std::atomic<bool>* cancelled = nullptr);
void swap(const std::filesystem::path& staging, const std::filesystem::path& installFolder);
/// The renames swap() makes, each answering as rename(2) does: the
/// exchange of the two folders, and a plain rename.
struct RenamesForTesting {
    std::function<int(const char* from, const char* to)> exchange;
    std::function<int(const char* from, const char* to)> rename;
};
/// swap() with renames a test makes fail.
void swapForTesting(const std::filesystem::path& staging, const std::filesystem::path& installFolder,
                    const RenamesForTesting& renames);
/// Removes a staging folder that will not be swapped in (or the old
/// program after a swap), folders the archive locked included: each gets
/// its owner's permissions back first. What cannot be removed is said in
/// one "[updates] " line. Never throws; true when it is gone.
bool discard(const std::filesystem::path& staging) noexcept;
/// discard(), calling `beforeEntering` with each folder's path below the
/// top after it was found to be a folder and before it is made accessible
/// and entered: a test changes it there.
bool discardForTesting(const std::filesystem::path& staging,
                       const std::function<void(const std::string& below)>& beforeEntering) noexcept;

/// What a run that ended while it installed (killed, or out of power) left
/// beside a release folder: staging folders (".<name>.update-XXXXXX") and
/// old programs moved aside ("….old") of the person's own. A quick look at
/// the folder around it, in name order.
std::vector<std::filesystem::path> leftovers(const std::filesystem::path& installFolder);
/// Removes `folders` (from leftovers()), saying in one "[updates] " line
/// which went; what cannot go is said as discard() says it. Blocking file
/// work.
void removeLeftovers(const std::vector<std::filesystem::path>& folders) noexcept;

}  // namespace UpdateInstaller
