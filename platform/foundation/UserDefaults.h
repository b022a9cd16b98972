#pragma once
// UserDefaults: the user's settings, a property-list dictionary kept in one
// file. Every write replaces the file atomically (a temporary file renamed
// over it), so a crash leaves either the old or the new settings, never a
// mix. A file that cannot be read or parsed is moved aside under a name no
// other file has, never deleted, and the settings start empty, with one log
// line saying why and where the old file went. When the path is a folder (or
// anything else that is not a file), or an unreadable file could not be moved
// aside, the settings start empty and are never written there: what is at the
// path stays as it is.
//
// A write that fails (a full disk, a read-only folder) keeps the values in
// memory, and the file is written again with the next change, every 30 s on
// the main run loop while it keeps failing, and by synchronize() as the
// program quits; one "[settings]" line names the file and the reason when a
// stretch of failures begins, and another when it ends. Nothing is retried
// while writes succeed, nor where the file must not be written at all.
// unsavedReason() tells the interface that the user's choices are not saved.
//
// standard() is the program's instance, in the configuration folder; tests
// install their own with setStandard() or make separate instances. Any thread
// may use an instance.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/PropertyList.h"

class UserDefaults {
public:
    /// How long after a failed write the file is written again, unless a
    /// change writes it sooner.
    static constexpr Nanos kRetryInterval = std::chrono::seconds(30);

    explicit UserDefaults(std::filesystem::path file);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    static UserDefaults& standard();
    static std::filesystem::path standardPath();
    /// Replaces the standard instance and returns the one it replaces.
    static std::shared_ptr<UserDefaults> setStandard(std::shared_ptr<UserDefaults> defaults);

    const std::filesystem::path& path() const noexcept { return path_; }

    std::optional<PropertyList> object(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<PropertyList::Data> data(const std::string& key) const;
    std::optional<PropertyList::Dictionary> dictionary(const std::string& key) const;
    /// Every stored key with its value.
    PropertyList::Dictionary dictionaryRepresentation() const;

    /// Stores `value` and writes the file. Returns false when the file could
    /// not be written; the value is kept in memory either way.
    bool set(const std::string& key, PropertyList value);
    /// Removes `key` and writes the file. Returns true when the file holds
    /// what is in memory, which lacks `key`: a key already gone writes
    /// nothing, unless a write has failed since the file last held it all.
    bool removeObject(const std::string& key);

    /// Why values in memory are not in the file, while a write has failed
    /// and none has succeeded since; nothing while the file holds them all.
    std::optional<std::string> unsavedReason() const;
    /// Writes at once what is not saved yet (the last chance, as the program
    /// quits). True when the file holds every value.
    bool synchronize();

    /// `error` is asked before each write; a nonzero errno fails that write
    /// as though the file system had answered it. Empty: writes reach the
    /// file again.
    void failWritesForTesting(std::function<int()> error);

    /// Keeps `value`, a value of `key` the program cannot use, under a key of
    /// its own, "<key>.unreadable-<seconds>" (then "-2", "-3"…, so no value
    /// kept before is replaced), and writes the file. A value equal to one
    /// already kept for `key` is not kept again. Returns the key holding it.
    std::string keepAside(const std::string& key, const PropertyList& value);

private:
    /// What a scheduled retry reaches: the instance, until it goes.
    struct RetryTarget {
        std::mutex mutex;
        UserDefaults* defaults = nullptr;
    };

    void load();
    void moveAside(const std::string& reason);
    // save() and what it calls run with mutex_ held.
    bool save();
    void writeFailed(const std::string& reason, bool retries);
    void retry();

    const std::filesystem::path path_;
    mutable std::mutex mutex_;
    PropertyList::Dictionary values_;
    /// Why nothing may be written to path_, when that is so.
    std::optional<std::string> unwritable_;
    /// Why the last write failed, until one succeeds.
    std::optional<std::string> unsaved_;
    std::shared_ptr<RunLoop::Scheduled> retry_;
    const std::shared_ptr<RetryTarget> retryTarget_ = std::make_shared<RetryTarget>();
    std::function<int()> injectedFailure_;
};
