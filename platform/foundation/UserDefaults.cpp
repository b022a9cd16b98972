#include "platform/foundation/UserDefaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileContents.h"
#include "platform/foundation/MoveAside.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"

namespace {

// Far more than any settings the program writes; a larger file is moved
// aside rather than read into memory whole.
constexpr std::size_t kMaxSettingsBytes = std::size_t{64} << 20;

// A function-local static is built on first use, so standard() also works while the globals of
// other source files are still being constructed.
std::mutex& standardMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<UserDefaults>& standardInstance() {
    static std::shared_ptr<UserDefaults> instance;
    return instance;
}

// The main run loop's date, which tests hold still, in seconds.
long long secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(RunLoop::main().date().time_since_epoch()).count();
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : path_(std::move(file)) {
    retryTarget_->defaults = this;
    load();
}

UserDefaults::~UserDefaults() {
    {
        std::lock_guard lock(retryTarget_->mutex);
        retryTarget_->defaults = nullptr;
    }
    std::lock_guard lock(mutex_);
    if (retry_) retry_->cancel();
}

std::filesystem::path UserDefaults::standardPath() {
    return Paths::configuration() / "Vantrel" / "app.qoval.vantrel.plist";
}

// The reference does not share ownership. After setStandard() replaces the instance, a reference
// taken earlier is good only while someone still holds the old one.
UserDefaults& UserDefaults::standard() {
    std::lock_guard lock(standardMutex());
    auto& instance = standardInstance();
    if (!instance) instance = std::make_shared<UserDefaults>(standardPath());
    return *instance;
}

// Keep the returned pointer to put the old instance back later. It is null when standard() has not
// yet created one, and installing null makes the next standard() call create a new instance from
// standardPath().
std::shared_ptr<UserDefaults> UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
    std::lock_guard lock(standardMutex());
    return std::exchange(standardInstance(), std::move(defaults));
}

// values_ stays empty unless the file decodes to a dictionary. No lock is taken, since the
// constructor is the caller and no other thread can have the object yet.
void UserDefaults::load() {
    std::string bytes;
    try {
        // Not blocking keeps a pipe put at the path from holding up the start.
        bytes = FileContents::read(path_, {.limit = kMaxSettingsBytes, .regularFileOnly = true});
    } catch (const FileContents::Error& e) {
        using Cause = FileContents::Error::Cause;
        switch (e.cause()) {
            case Cause::missing:
                return;  // no settings yet
            case Cause::folder:
            // No move is tried in these two cases. unwritable_ is not cleared again, so save()
            // refuses for the life of this instance.
            case Cause::notAFile:
                unwritable_ = e.reason();
                SystemLog::log("[launch] Settings in " + path_.string() + " could not be read (" +
                               *unwritable_ +
                               "); starting with empty settings, which will not be saved there");
                return;
            case Cause::tooLarge:
            case Cause::failed:
                moveAside(e.reason());
                return;
        }
    }
    const auto decoded = PropertyList::decode(bytes);
    if (decoded && decoded->dictionary()) {
        values_ = *decoded->dictionary();
        return;
    }
    moveAside(decoded ? "it is not a dictionary" : "it is not a property list");
}

// After a successful move unwritable_ stays unset, so the next save() writes a new file at path_.
void UserDefaults::moveAside(const std::string& reason) {
    std::filesystem::path aside;
    try {
        aside = MoveAside::unreadable(path_, secondsNow());
    } catch (const std::system_error& e) {
        // Writing would replace what could not be read, so nothing is.
        unwritable_ = "the unreadable file there could not be moved aside";
        SystemLog::log("[launch] Settings in " + path_.string() + " could not be read (" + reason +
                       ") and could not be moved aside (" + std::strerror(e.code().value()) +
                       "); starting with empty settings, which will not be saved there");
        return;
    }
    SystemLog::log("[launch] Settings in " + path_.string() + " could not be read (" + reason + "); moved to " +
                   aside.string() + " and starting with empty settings");
}

bool UserDefaults::save() {
    if (unwritable_) {
        // What is at the path stays as it is for the whole run: no retry.
        writeFailed(*unwritable_, false);
        return false;
    }
    const std::string text = PropertyList(values_).encodeXML();
    int error = injectedFailure_ ? injectedFailure_() : 0;
    if (error == 0) error = FileContents::replaceAtomically(path_, text);
    if (error != 0) {
        writeFailed(std::strerror(error), true);
        return false;
    }
    // The file keeps dates to the second (a binary settings file of someone
    // else's may have held them finer): from now on the values are what the
    // file holds, so that a later start reads what this run goes on reading.
    if (const auto written = PropertyList::decode(text); written && written->dictionary()) {
        values_ = *written->dictionary();
    }
    if (unsaved_) {
        unsaved_.reset();
        SystemLog::log("[settings] Saved settings to " + path_.string() + " again");
    }
    if (retry_) {
        retry_->cancel();
        retry_.reset();
    }
    return true;
}

void UserDefaults::writeFailed(const std::string& reason, bool retries) {
    // One line for a stretch of failures, however many changes it holds.
    if (!unsaved_) {
        SystemLog::log("[settings] Could not write settings to " + path_.string() + ": " + reason +
                       (retries ? "; keeping them in memory and writing them again with the next change, "
                                  "every 30 s and at quit"
                                : "; keeping them in memory for this run only"));
    }
    unsaved_ = reason;
    if (!retries || retry_) return;
    auto& loop = RunLoop::main();
    retry_ = loop.schedule(loop.now() + kRetryInterval, [target = retryTarget_] {
        std::lock_guard lock(target->mutex);
        if (target->defaults) target->defaults->retry();
    });
}

void UserDefaults::retry() {
    std::lock_guard lock(mutex_);
    retry_.reset();
    if (unsaved_) save();
}

std::optional<std::string> UserDefaults::unsavedReason() const {
    std::lock_guard lock(mutex_);
    return unsaved_;
}

bool UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    return !unsaved_ || save();
}

void UserDefaults::failWritesForTesting(std::function<int()> error) {
    std::lock_guard lock(mutex_);
    injectedFailure_ = std::move(error);
}

// The value is copied out under the lock, so the caller can go on using it while another thread
// changes the settings.
std::optional<PropertyList> UserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

// A value of another type gives the same empty result as a missing key; object() can tell the two
// apart. The type check works on the copy object() returned, after the lock has been released.
std::optional<std::string> UserDefaults::string(const std::string& key) const {
    const auto value = object(key);
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

std::optional<PropertyList::Data> UserDefaults::data(const std::string& key) const {
    const auto value = object(key);
    if (!value || !value->data()) return std::nullopt;
    return *value->data();
}

std::optional<PropertyList::Dictionary> UserDefaults::dictionary(const std::string& key) const {
    const auto value = object(key);
    if (!value || !value->dictionary()) return std::nullopt;
    return *value->dictionary();
}

PropertyList::Dictionary UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    return values_;
}

// The complete dictionary is encoded and written on each call, even when `value` equals what was
// stored, so ten calls mean ten file replacements.
bool UserDefaults::set(const std::string& key, PropertyList value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    return save();
}

bool UserDefaults::removeObject(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Gone from memory is not gone from the file while a write has failed:
    // that is written again, and the answer is whether it could be.
    if (values_.erase(key) == 0 && !unsaved_) return true;
    return save();
}

std::string UserDefaults::keepAside(const std::string& key, const PropertyList& value) {
    std::lock_guard lock(mutex_);
    const auto prefix = key + ".unreadable-";
    // Looks for an equal value under any earlier suffix, so meeting the same unusable value at
    // every start does not pile up copies.
    for (const auto& [name, kept] : values_) {
        if (name.starts_with(prefix) && kept == value) return name;
    }
    // For the key "layout" at second 1000 the names tried are "layout.unreadable-1000",
    // "layout.unreadable-1000-2", "layout.unreadable-1000-3" and so on until one is free.
    const auto base = prefix + std::to_string(secondsNow());
    auto name = base;
    for (int n = 2; values_.contains(name); ++n) name = base + "-" + std::to_string(n);
    values_.emplace(name, value);
    save();
    // This key holds the value in memory whether or not the write succeeded.
    return name;
}
