#pragma once
// ArchiveUnpacker: unpacks a gzip-compressed tar archive (libarchive) into an
// empty folder, refusing whatever could reach outside it: absolute paths,
// ".." components, links whose target lies outside (followed through other
// links), hard links to paths outside, folders their owner may not read and
// enter (whose links could not be checked), links whose way cannot be
// looked at, and anything that is not a file, a folder or a link. Nothing
// is ever written through a link. What it unpacks
// to is the files' full lengths as their headers declare them (a sparse
// file counts its holes), checked against maxBytes before each file is
// written. A refused or
// unreadable archive throws UpdateError (archiveRefused) naming the entry;
// what was already unpacked stays for the caller to remove. Any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace ArchiveUnpacker {

struct Limits {
    std::uint64_t maxBytes = std::uint64_t{1} << 30;
    std::uint64_t maxEntries = 100000;
};

/// When `cancelled` is given and set, unpacking ends between entries or
/// blocks with UpdateError (cancelled).
void unpack(const std::string& archive, const std::filesystem::path& folder, const Limits& limits = {},
            const std::atomic<bool>* cancelled = nullptr);

}  // namespace ArchiveUnpacker
