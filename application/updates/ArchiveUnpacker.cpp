#include "application/updates/ArchiveUnpacker.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "application/updates/HTTPFetch.h"
#include "application/updates/UpdateError.h"
#include "application/updates/UpdateText.h"

namespace fs = std::filesystem;

namespace {

// A text of the archive's (a name, a link's target) as a message quotes it.
std::string quoted(const std::string& text) { return "\"" + UpdateText::printable(text) + "\""; }

[[noreturn]] void refuse(const std::string& why) {
    throw UpdateError(UpdateError::Code::archiveRefused, "The update archive is refused: " + why);
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Deeper than any release's folders go, and longer than any of its paths:
// what is nested deeper would take a descriptor per folder to check.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxPathBytes = 1024;
// What the file system takes at least for an entry, and the unit a file's
// length is counted in.
constexpr std::uint64_t kBlockBytes = 4096;

// The entry's path inside the folder, without "." components; refused when
// it is absolute, climbs with "..", or is too deep or too long. Empty for
// the folder itself.
std::string relativePath(const std::string& name, const char* role) {
    if (name.empty()) refuse(std::string("an entry has an empty ") + role);
    if (name.front() == '/') refuse(quoted(name) + " is an absolute " + role);
    if (name.size() > kMaxPathBytes) refuse(quoted(name) + " is longer than " + std::to_string(kMaxPathBytes) + " bytes");
    std::string result;
    std::size_t depth = 0;
    for (const auto& part : components(name)) {
        if (part == ".") continue;
        if (part == "..") refuse(quoted(name) + " climbs out with \"..\"");
        if (++depth > kMaxDepth) refuse(quoted(name) + " is more than " + std::to_string(kMaxDepth) + " folders deep");
        if (!result.empty()) result += '/';
        result += part;
    }
    return result;
}

// Whether a link at `entry` pointing to `target` stays inside the folder,
// read as written (a link through another link is checked once everything
// is unpacked).
void checkLinkTarget(const std::string& entry, const std::string& target) {
    if (target.empty()) refuse("the link " + quoted(entry) + " has no target");
    if (target.front() == '/') refuse("the link " + quoted(entry) + " points to the absolute path " + quoted(target));
    auto depth = components(entry);
    depth.pop_back();
    for (const auto& part : components(target)) {
        if (part == ".") continue;
        if (part != "..") {
            depth.push_back(part);
        } else if (depth.empty()) {
            refuse("the link " + quoted(entry) + " points outside the folder (" + quoted(target) + ")");
        } else {
            depth.pop_back();
        }
    }
}

bool isInside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Where `path` (absolute) leads on disk: every link on the way followed, the
// last one included, also when its target does not exist (which
// fs::weakly_canonical leaves unresolved). A step that cannot be looked at
// for another reason than that nothing is there (a folder that may not be
// entered, a name too long) is refused: what is behind it is unknown.
// `subject` names what is followed ("the link \"a\"").
fs::path resolved(const fs::path& path, const fs::path& root, const std::string& subject) {
    std::vector<fs::path> pending(path.begin(), path.end());
    std::reverse(pending.begin(), pending.end());
    fs::path current = "/";
    int links = 0;
    while (!pending.empty()) {
        const fs::path part = pending.back();
        pending.pop_back();
        if (part == "/" || part == "." || part.empty()) continue;
        if (part == "..") {
            current = current.parent_path();
            continue;
        }
        const fs::path next = current / part;
        std::error_code ec;
        const auto status = fs::symlink_status(next, ec);
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            refuse(subject + " cannot be followed: " + quoted(next.lexically_relative(root).string()) +
                   " cannot be looked at (" + ec.message() + ")");
        }
        if (!fs::is_symlink(status)) {
            current = next;
            continue;
        }
        if (++links > 40) refuse("the links at " + quoted(next.lexically_relative(root).string()) + " go round in a loop");
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) refuse("the link " + quoted(next.lexically_relative(root).string()) + " cannot be read (" + ec.message() + ")");
        if (target.is_absolute()) current = "/";
        std::vector<fs::path> parts(target.begin(), target.end());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    }
    return current;
}

// Links checked one at a time cannot see a chain ("a" → ".", "b" → "a/..")
// or a hard link that copies a link into another folder; following every
// link on disk does.
void checkLinksOnDisk(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto name = it->path().lexically_relative(root).string();
        const bool link = it->is_symlink(ec);
        if (ec) refuse(quoted(name) + " cannot be looked at (" + ec.message() + ")");
        if (!link) continue;
        if (!isInside(resolved(it->path(), root, "the link " + quoted(name)), root)) {
            refuse("the link " + quoted(name) + " leads outside the folder");
        }
    }
    if (ec) refuse("the unpacked folder cannot be read: " + ec.message());
}

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive's words, which may quote the entry's path.
std::string errorOf(archive* a) {
    const char* text = archive_error_string(a);
    return text ? UpdateText::printable(text) : "unknown error";
}

}  // namespace

namespace ArchiveUnpacker {

void unpack(const std::string& bytes, const fs::path& folder, const Limits& limits, const std::atomic<bool>* cancelled) {
    // A release of 256 MiB takes seconds to unpack: a program that quits
    // does not wait for it.
    const auto stopIfCancelled = [cancelled] {
        if (cancelled && cancelled->load(std::memory_order_relaxed)) {
            throw UpdateError(UpdateError::Code::cancelled, "The update was stopped as the program quits");
        }
    };
    // Entries are written by absolute path under the folder; without a link
    // on the way there, libarchive's own checks apply to the archive's part.
    std::error_code ec;
    const auto root = fs::canonical(folder, ec);
    if (ec) refuse("the folder to unpack it into, " + folder.string() + ", cannot be found (" + ec.message() + ")");

    std::unique_ptr<archive, ReadFree> reader(archive_read_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        refuse("it is not a gzip-compressed tar archive (" + errorOf(reader.get()) + ")");
    }
    std::unique_ptr<archive, WriteFree> writer(archive_write_disk_new());
    // Without ARCHIVE_EXTRACT_PERM and _OWNER, modes lose set-id bits and
    // follow the umask, and every file belongs to the user.
    archive_write_disk_set_options(writer.get(),
                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_TIME);

    std::uint64_t unpacked = 0;
    std::uint64_t entries = 0;
    for (;;) {
        stopIfCancelled();
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) refuse("it cannot be read after " + std::to_string(entries) + " entries (" + errorOf(reader.get()) + ")");
        if (++entries > limits.maxEntries) refuse("it has more than " + std::to_string(limits.maxEntries) + " entries");

        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        const auto path = relativePath(name, "path");
        const char* hardlink = archive_entry_hardlink(entry);
        const auto type = archive_entry_filetype(entry);
        if (path.empty()) {
            if (type == AE_IFDIR && !hardlink) continue;  // the folder itself ("./")
            refuse("the entry " + quoted(name) + " would replace the folder itself");
        }
        if (hardlink) {
            const auto target = relativePath(hardlink, "link target");
            if (target.empty()) refuse("the hard link " + quoted(name) + " points to the folder itself");
            // Its path may pass through links unpacked before it.
            if (!isInside(resolved(root / target, root, "the hard link " + quoted(name)), root)) {
                refuse("the hard link " + quoted(name) + " leads outside the folder");
            }
            archive_entry_set_hardlink(entry, (root / target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            checkLinkTarget(path, target ? target : "");
        } else if (type == AE_IFDIR) {
            // A folder its owner may not read and enter hides what is in it
            // from the link check (and from the program).
            const auto mode = static_cast<unsigned>(archive_entry_perm(entry));
            if ((mode & 0500) != 0500) {
                char octal[8];
                std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
                refuse("the folder " + quoted(path) + " has the mode " + octal + ", which does not let its owner read and enter it");
            }
        } else if (type != AE_IFREG) {
            refuse(quoted(name) + " is not a file, a folder or a link");
        }
        archive_entry_set_pathname(entry, (root / path).c_str());

        // Counted at the length the header declares, before anything is
        // written: a sparse entry's few bytes of data may stand for a file
        // of any length, and the holes take their room on many file systems.
        // And as the file system keeps it, in whole blocks, at least one for
        // every entry: many folders, links or empty files take room too.
        const std::uint64_t declared =
            type == AE_IFREG && archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                ? static_cast<std::uint64_t>(archive_entry_size(entry))
                : 0;
        const std::uint64_t counted = std::max(kBlockBytes, (declared + kBlockBytes - 1) / kBlockBytes * kBlockBytes);
        if (counted > limits.maxBytes - unpacked) {
            refuse("it unpacks to more than " + HTTPFetch::byteCount(limits.maxBytes) + " (at " + quoted(name) + ", which takes " +
                   HTTPFetch::byteCount(counted) + ")");
        }
        unpacked += counted;

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            refuse(quoted(name) + " cannot be unpacked (" + errorOf(writer.get()) + ")");
        }
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            stopIfCancelled();
            const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF) break;
            if (read != ARCHIVE_OK) refuse(quoted(name) + " cannot be read (" + errorOf(reader.get()) + ")");
            if (offset < 0 || static_cast<std::uint64_t>(offset) > declared || size > declared - static_cast<std::uint64_t>(offset)) {
                refuse(quoted(name) + " holds more than the " + HTTPFetch::byteCount(declared) + " it declares");
            }
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                refuse(quoted(name) + " cannot be written (" + errorOf(writer.get()) + ")");
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            refuse(quoted(name) + " cannot be finished (" + errorOf(writer.get()) + ")");
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) refuse("it cannot be completed (" + errorOf(writer.get()) + ")");
    checkLinksOnDisk(root);
}

}  // namespace ArchiveUnpacker
