// Update archives (gzip-compressed tar) unpacked into an empty folder.
// Whatever the archive holds, nothing may appear outside the folder and no
// link left inside may lead out of it; a refused archive is one UpdateError.
// The limits are small so that the limit checks are reached often and an
// input that inflates to its limit (a 4 KiB gzip stream can make megabytes)
// costs little to write.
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
    const auto folder = scratch / "unpacked";
    const auto outside = scratch / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    try {
        ArchiveUnpacker::unpack(fuzz::text(data, size), folder, {.maxBytes = 64 << 10, .maxEntries = 100});
    } catch (const UpdateError&) {
    }
    for (const auto& entry : fs::directory_iterator(scratch)) {
        if (entry.path() != folder && entry.path() != outside) fuzz::finding();
    }
    if (!fs::is_empty(outside)) fuzz::finding();
    const auto root = fs::canonical(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_symlink() && !inside(entry.path(), root)) fuzz::finding();
    }
    return 0;
}
