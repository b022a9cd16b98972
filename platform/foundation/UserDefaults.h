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
// standard() is the program's instance, in the configuration folder; tests
// install their own with setStandard() or make separate instances. Any thread
// may use an instance.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/PropertyList.h"

class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);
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

    /// Stores `value` and writes the file. Returns false (and logs) when the
    /// file could not be written; the value is kept in memory either way.
    bool set(const std::string& key, PropertyList value);
    bool removeObject(const std::string& key);

    /// Keeps `value`, a value of `key` the program cannot use, under a key of
    /// its own, "<key>.unreadable-<seconds>" (then "-2", "-3"…, so no value
    /// kept before is replaced), and writes the file. A value equal to one
    /// already kept for `key` is not kept again. Returns the key holding it.
    std::string keepAside(const std::string& key, const PropertyList& value);

private:
    void load();
    void moveAside(const std::string& reason);
    bool save();

    const std::filesystem::path path_;
    mutable std::mutex mutex_;
    PropertyList::Dictionary values_;
    /// Why nothing may be written to path_, when that is so.
    std::optional<std::string> unwritable_;
};
