#pragma once
// UpdaterConfiguration: what the updater works with, read from the program's
// metadata by fromMainBundle(); tests and other callers adjust it.
//
// The install folder is the folder holding the executable; the release
// archive replaces its whole content, and only in a folder of the program's
// own (UpdateInstaller). The system version is the running
// kernel's release (UpdateVersion::system), which a release's minimum
// system version is held against.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "application/updates/HTTPFetch.h"
#include "application/updates/UpdateInstaller.h"
#include "platform/dispatch/Time.h"
#include "platform/foundation/Installation.h"

struct UpdaterConfiguration {
    static constexpr const char* kFeedURLKey = "VantrelFeedURL";
    static constexpr const char* kPublicKeyKey = "VantrelUpdatePublicKey";

    /// The feed when the delegate names none.
    std::optional<std::string> feedURL;
    /// Base64 Ed25519 public key that every archive must be signed for.
    std::optional<std::string> publicKey;
    /// CFBundleVersion, else CFBundleShortVersionString.
    std::optional<std::string> runningVersion;
    std::string systemVersion;
    std::filesystem::path executable;
    /// Where the program was put (Installation::running()). Only one in a
    /// folder of its own is updated. One the system's package manager
    /// installed is left to it: nothing is checked, and a check says where
    /// updates come from. One installed under a prefix is checked, and a
    /// newer release is told with how to install it, not offered.
    Installation::Layout installation;
    /// Starts the program installed at `executable` in place of this one.
    std::function<void(const std::filesystem::path& executable)> relaunch;
    /// Whether the application is frontmost; a scheduled update found then
    /// is in immediate focus. Unset: never.
    std::function<bool()> isApplicationActive;

    /// Two minutes in all: a feed that stalls for a minute is said as slow.
    HTTPFetch::Limits feedLimits{std::uint64_t{1} << 20, 5, std::chrono::seconds(30), std::chrono::seconds(120)};
    /// The archive may be no larger than its announced length, nor than this.
    HTTPFetch::Limits archiveLimits{UpdateInstaller::kMaxReleaseBytes, 5, std::chrono::seconds(30),
                                    std::chrono::seconds(1800)};
    Nanos checkInterval = std::chrono::hours(24);
    HTTPFetch::NetworkForTesting networkForTesting;
    /// For tests that act between the steps of the background work: called
    /// on the background queue once the feed is fetched ("feed fetched"),
    /// and as an installation has its archive downloaded and verified
    /// ("verified"), is about to unpack it ("staging") and has unpacked it
    /// ("staged"). What it throws, that step throws.
    std::function<void(std::string_view step)> stepForTesting;

    /// From Bundle::main(), with the real system version and a relaunch that
    /// replaces this process (Relaunch::replaceProcess).
    static UpdaterConfiguration fromMainBundle();
};
