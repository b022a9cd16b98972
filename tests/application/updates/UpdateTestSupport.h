#pragma once
// What the update tests share: release archives made in memory, feeds,
// a picture of a folder to compare before and after, a user driver and a
// delegate that record what they are told, and a fixture with a loopback
// server, a test bundle, its signing key and a temporary install folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/updates/UpdateSignature.h"
#include "application/updates/Updater.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/application/updates/LoopbackServer.h"
#include "tests/support/AsAnOrdinaryUser.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/VirtualTime.h"

namespace updates_test {

struct Entry {
    enum class Type { file, folder, symlink, hardlink, fifo } type = Type::file;
    std::string path;
    /// A file's content, or a link's target.
    std::string content;
    unsigned mode = 0644;
    /// A sparse file's full length: its content at its start, a hole after.
    std::uint64_t sparseLength = 0;
};

/// A gzip-compressed tar archive (pax) of `entries`, in their order.
std::string archive(const std::vector<Entry>& entries);

/// A release archive of version 20: an executable "vantrel" printing
/// `marker`, its release file, and a file.
std::string release(const std::string& marker);

struct FeedItem {
    std::string version = "20";
    std::optional<std::string> displayVersion = "2.0";
    std::optional<std::string> minimumSystemVersion;
    std::string url;
    std::string length;
    std::optional<std::string> signature;
};
std::string feed(const std::vector<FeedItem>& items);

/// Every entry below `folder`: path → "file:<content>", "folder" or "link:<target>".
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);

class RecordingDriver : public UserDriver {
public:
    struct Shown {
        UpdateItem item;
        UpdateState state;
    };

    /// The answer given at once to every offer; none keeps the offer open.
    std::optional<UserUpdateChoice> answer;
    std::vector<Shown> shown;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    std::vector<UpdateError> errors;
    int notFound = 0;
    int dismissed = 0;
    int installing = 0;
    std::function<void(UserUpdateChoice)> pendingReply;

    void showUpdateFound(const UpdateItem& item, const UpdateState& state,
                         std::function<void(UserUpdateChoice)> reply) override {
        shown.push_back({item, state});
        if (answer) {
            reply(*answer);
        } else {
            pendingReply = std::move(reply);
        }
    }
    void showUpdateNotFound(const UpdateError&) override { ++notFound; }
    void showUpdaterError(const UpdateError& error) override { errors.push_back(error); }
    void showDownloadProgress(std::uint64_t received, std::optional<std::uint64_t> total) override {
        progress.emplace_back(received, total);
    }
    void showInstallingUpdate(const UpdateItem&) override { ++installing; }
    void dismissUpdate() override { ++dismissed; }
};

class RecordingDelegate : public UpdaterDelegate {
public:
    std::vector<std::string> events;
    std::vector<std::optional<UpdateError>> cycles;

    void didFindValidUpdate(Updater&, const UpdateItem& item) override { events.push_back("found " + item.displayVersion); }
    void didNotFindUpdate(Updater&, const UpdateError&) override { events.push_back("none"); }
    void willInstallUpdate(Updater&, const UpdateItem&) override { events.push_back("will install"); }
    void userDidMakeChoice(Updater&, UserUpdateChoice choice, const UpdateItem&) override {
        events.push_back(choice == UserUpdateChoice::skip ? "skip" : choice == UserUpdateChoice::install ? "install" : "dismiss");
    }
    void didFinishUpdateCycle(Updater&, const std::optional<UpdateError>& error) override {
        events.push_back(error ? "ended: " + std::to_string(static_cast<int>(error->code())) : "ended");
        cycles.push_back(error);
    }
};

/// A program installed in a temporary folder, version 1.0 (build 10), whose
/// metadata names the loopback server's /feed.xml and a key of the test's.
class UpdateFixture : public ::testing::Test {
protected:
    UpdateFixture();
    ~UpdateFixture() override;

    /// The configuration the program would read, with its relaunch recorded.
    UpdaterConfiguration configuration();
    /// Serves a signed release `marker` at /vantrel-2.0.tar.gz and a feed
    /// offering it as 2.0 (build 20).
    void publish(const std::string& marker = "new");
    /// The lines of `log` that begin with "[updates] ".
    static std::vector<std::string> updateLines(const SystemLog::Capture& log);

    TemporaryHome home;
    VirtualTime time;
    LoopbackServer server;
    UpdateSignature::KeyPair key = UpdateSignature::generateKeyPair();
    std::filesystem::path installFolder;
    std::string published;
    std::vector<std::filesystem::path> relaunched;

private:
    std::shared_ptr<const Bundle> previousBundle_;
    std::shared_ptr<UserDefaults> previousDefaults_;
};

}  // namespace updates_test
