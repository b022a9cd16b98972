/*
 * Builds the material the update tests run on: gzip-compressed tar archives in memory, feed XML, a
 * comparable picture of a folder, and a fixture posing as an installed program. The fixture swaps
 * the process-wide bundle and user defaults for its own and puts the former ones back at the end.
 * Its publish step joins the parts: it builds a release, serves it, and serves a feed whose length
 * and signature are computed from those same bytes.
 */
#include "tests/application/updates/UpdateTestSupport.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace updates_test {

// libarchive hands its compressed output to a callback that appends it to a string, so no
// temporary file is needed. Entries are written as given, without checks on their paths or link
// targets, which lets a test describe unusual archives.
std::string archive(const std::vector<Entry>& entries) {
    std::string bytes;
    // The word struct is needed here, because this function's own name hides the library's type of
    // the same name.
    struct archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    // Turns off padding of the last block, so the string ends where the gzip data ends.
    archive_write_set_bytes_in_last_block(writer, 1);
    // The callback gets the string as its context and must return the number of bytes it took. It
    // captures nothing, as it has to convert to a plain function pointer.
    archive_write_open(
        writer, &bytes, nullptr,
        [](struct archive*, void* context, const void* data, std::size_t size) -> la_ssize_t {
            static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.type) {
            case Entry::Type::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                if (e.sparseLength > 0) {
                    // The header states the full length but declares data only at the start. With
                    // 3 bytes of content and a sparseLength of 1000000, the entry unpacks to
                    // 1000000 bytes though only 3 are stored.
                    archive_entry_set_size(entry, static_cast<la_int64_t>(e.sparseLength));
                    archive_entry_sparse_add_entry(entry, 0, static_cast<la_int64_t>(e.content.size()));
                } else {
                    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                }
                break;
            case Entry::Type::folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case Entry::Type::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case Entry::Type::hardlink:
                // A hard link is a regular file entry that names its target; it has no size set
                // and gets no data below.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
            case Entry::Type::fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        // Anything but ARCHIVE_OK counts as failure, a mere warning included.
        if (archive_write_header(writer, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(writer));
        // For links, content is the target and already sits in the header, so only files write it
        // as data.
        if (e.type == Entry::Type::file && !e.content.empty()) archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing sends the end of the archive and the last compressed bytes through the callback; the
    // string is complete only after this.
    archive_write_close(writer);
    archive_write_free(writer);
    return bytes;
}

// The marker is both what the program prints and what the notes hold, so a test can tell two
// releases apart by running one or by reading its files.
std::string release(const std::string& marker) {
    return archive({
        {Entry::Type::file, "vantrel", "#!/bin/sh\necho " + marker + "\n", 0755},
        {Entry::Type::file, "vantrel-release", "20\n", 0644},
        {Entry::Type::folder, "share", "", 0755},
        {Entry::Type::file, "share/notes.txt", marker, 0644},
    });
}

// Values go into the XML as they are, so a caller must escape characters such as & itself. The
// length is text, which lets a feed state one that is wrong or no number at all.
std::string feed(const std::vector<FeedItem>& items) {
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<rss version=\"2.0\" xmlns:vantrel=\"https://qoval.app/xmlns/vantrel-updates\">\n<channel>\n"
           "<title>Vantrel</title>\n";
    for (const auto& item : items) {
        xml << "<item>\n<title>Vantrel</title>\n<pubDate>Tue, 04 Jun 2024 10:00:00 +0000</pubDate>\n"
            << "<vantrel:version>" << item.version << "</vantrel:version>\n";
        // An unset optional leaves its element out altogether, which is not the same as an empty
        // element.
        if (item.displayVersion) xml << "<vantrel:displayVersion>" << *item.displayVersion << "</vantrel:displayVersion>\n";
        if (item.minimumSystemVersion) {
            xml << "<vantrel:minimumSystemVersion>" << *item.minimumSystemVersion << "</vantrel:minimumSystemVersion>\n";
        }
        xml << "<enclosure url=\"" << item.url << "\" length=\"" << item.length << "\" type=\"application/gzip\"";
        if (item.signature) xml << " vantrel:signature=\"" << *item.signature << "\"";
        xml << "/>\n</item>\n";
    }
    xml << "</channel>\n</rss>\n";
    return xml.str();
}

// The map sorts by relative path, so two snapshots compare equal whatever order the file system
// lists entries in. A folder that doesn't exist gives an empty map, not an exception.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto name = it->path().lexically_relative(folder).string();
        // Links must be tested first: is_directory follows them, so a link to a folder would
        // otherwise be recorded as a folder.
        if (it->is_symlink()) {
            entries[name] = "link:" + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            entries[name] = "folder";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            entries[name] = "file:" + std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return entries;
}

UpdateFixture::UpdateFixture() {
    // setStandard and setMain return what they replace; the destructor needs both values to
    // restore them.
    previousDefaults_ = UserDefaults::setStandard(std::make_shared<UserDefaults>(home.config() / "settings.plist"));
    installFolder = home.root() / "programs" / "Vantrel";
    fs::create_directories(installFolder);
    std::ofstream(installFolder / "vantrel") << "#!/bin/sh\necho old\n";
    fs::permissions(installFolder / "vantrel", fs::perms::owner_all);
    // release() has no such file, so its presence after an install tells whether old files were
    // left behind.
    std::ofstream(installFolder / "old-only.txt") << "old";
    // Matches CFBundleVersion below and is lower than the 20 of release(), which makes that one
    // the newer build.
    std::ofstream(installFolder / "vantrel-release") << "10\n";

    PropertyList::Dictionary info{
        {"CFBundleShortVersionString", std::string("1.0")},
        {"CFBundleVersion", std::string("10")},
        {"VantrelFeedURL", server.url("/feed.xml")},
        {"VantrelUpdatePublicKey", key.publicKey},
    };
    previousBundle_ = Bundle::setMain(std::make_shared<Bundle>(info, installFolder / "vantrel"));
}

UpdateFixture::~UpdateFixture() {
    // Pending work runs first, while the test's bundle, defaults and members are still in place.
    time.runUntilIdle();
    Bundle::setMain(previousBundle_);
    UserDefaults::setStandard(previousDefaults_);
}

// The system version is fixed so that minimum-version checks don't depend on the host. The
// relaunch callback holds this fixture's address, so it must not be called after the fixture is
// gone.
UpdaterConfiguration UpdateFixture::configuration() {
    auto configuration = UpdaterConfiguration::fromMainBundle();
    configuration.systemVersion = "6.1";
    configuration.relaunch = [this](const fs::path& executable) { relaunched.push_back(executable); };
    return configuration;
}

void UpdateFixture::publish(const std::string& marker) {
    // Kept in a member so that the served bytes, the stated length and the signature all come from
    // one string, which tests can also compare with.
    published = release(marker);
    server.serve("/vantrel-2.0.tar.gz", published);
    server.serve("/feed.xml", feed({{"20", "2.0", std::nullopt, server.url("/vantrel-2.0.tar.gz"),
                                     std::to_string(published.size()), UpdateSignature::sign(published, key.secretKey)}}));
}

std::vector<std::string> UpdateFixture::updateLines(const SystemLog::Capture& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
        if (line.starts_with("[updates] ")) lines.push_back(line);
    }
    return lines;
}

}  // namespace updates_test
