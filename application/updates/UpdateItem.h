#pragma once
// UpdateItem: one release offered by the update feed, as read from it.

#include <cstdint>
#include <optional>
#include <string>

struct UpdateItem {
    /// The release's build version, compared with the running program's
    /// CFBundleVersion.
    std::string version;
    /// What a person is shown ("2.1"); the version when the feed gives none.
    std::string displayVersion;
    std::optional<std::string> title;
    /// As the feed writes it (RFC 822 in RSS); only shown, never compared.
    std::optional<std::string> publicationDate;
    /// The oldest system version (see UpdateVersion::system) it runs on.
    std::optional<std::string> minimumSystemVersion;
    std::optional<std::string> releaseNotesURL;

    /// The signed archive.
    std::string archiveURL;
    std::uint64_t archiveLength = 0;
    /// Ed25519 signature of the archive, base64; absent when the feed has none.
    std::optional<std::string> signature;

    bool operator==(const UpdateItem&) const = default;
};
