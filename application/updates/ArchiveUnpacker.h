#pragma once
// ArchiveUnpacker: unpacks a gzip-compressed tar archive (libarchive) into an
// empty folder, refusing whatever could reach outside it: absolute paths,
// ".." components, links whose target lies outside (followed through other
// links), hard links to paths outside, folders their owner may not read and
// enter (whose links could not be checked), links whose way cannot be
// looked at, entries more than 64 folders deep or longer than 1 KiB, and
// anything that is not a file, a folder or a link. Nothing is ever written
// through a link. What it unpacks to is counted as the file system keeps
// it: each file at the full length its header declares (a sparse file
// counts its holes) in whole blocks of 4 KiB, every other entry as one
// block, checked against maxBytes before the entry is written. A refused
// or unreadable archive throws UpdateError (archiveRefused) naming the
// entry; what was already unpacked stays for the caller to remove. Any
// thread.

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
