// Update archives (gzip-compressed tar, or plain tar) unpacked into an empty
// folder four levels down a scratch folder. Whatever the archive holds,
// nothing may appear outside the folder (an entry that climbs out lands in
// the scratch folder, where it is seen) and no link left inside may lead out
// of it; a refused archive is one UpdateError.
// The limits are small so that the limit checks are reached often and an
// input that inflates to its limit (a 4 KiB gzip stream can make megabytes)
// costs little to write; each entry counts a block of 4 KiB at least, so
// that eight fit.
#include <cstdint>
#include <filesystem>

#include "application/updates/ArchiveUnpacker.h"
#include "application/updates/UpdateError.h"
#include "fuzz/FuzzInput.h"

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& path, const fs::path& root) {
    const auto relative = fs::weakly_canonical(path).lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& scratch = fuzz::scratch();
    const auto parent = scratch / "1" / "2" / "3" / "4";
    const auto folder = parent / "unpacked";
    const auto outside = parent / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    try {
        ArchiveUnpacker::unpack(fuzz::text(data, size), folder, {.maxBytes = 64 << 10, .maxEntries = 8});
    } catch (const UpdateError&) {
    }
    // Nothing but the way down to the folder, the empty folder beside it
    // and what is inside the folder.
    const auto root = fs::canonical(folder);
    for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
        const auto& path = entry.path();
        const bool onTheWay = *parent.lexically_relative(path).begin() != "..";
        if (!onTheWay && path != outside && !inside(path, root)) fuzz::finding();
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_symlink() && !inside(entry.path(), root)) fuzz::finding();
    }
    return 0;
}
