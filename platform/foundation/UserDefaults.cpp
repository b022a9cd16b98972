#include "platform/foundation/UserDefaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <system_error>

#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"

namespace {

std::mutex& standardMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<UserDefaults>& standardInstance() {
    static std::shared_ptr<UserDefaults> instance;
    return instance;
}

// Writes all of `bytes` to `path` through a temporary file in the same folder
// that is flushed to disk and then renamed over the target.
bool replaceAtomically(const std::filesystem::path& path, const std::string& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool ok = done == bytes.size() && fsync(fd) == 0;
    close(fd);
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : path_(std::move(file)) { load(); }

std::filesystem::path UserDefaults::standardPath() {
    return Paths::configuration() / "Vantrel" / "app.qoval.vantrel.plist";
}

UserDefaults& UserDefaults::standard() {
    std::lock_guard lock(standardMutex());
    auto& instance = standardInstance();
    if (!instance) instance = std::make_shared<UserDefaults>(standardPath());
    return *instance;
}

std::shared_ptr<UserDefaults> UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
    std::lock_guard lock(standardMutex());
    return std::exchange(standardInstance(), std::move(defaults));
}

void UserDefaults::load() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;  // no settings yet
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    if (auto decoded = PropertyList::decode(bytes); decoded && decoded->dictionary()) {
        values_ = *decoded->dictionary();
        return;
    }
    const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    auto aside = path_;
    aside += ".unreadable-" + std::to_string(stamp);
    std::error_code ec;
    std::filesystem::rename(path_, aside, ec);
    if (ec) {
        SystemLog::log("[launch] Settings in " + path_.string() +
                       " could not be read and could not be moved aside (" + ec.message() +
                       "); starting with empty settings");
    } else {
        SystemLog::log("[launch] Settings in " + path_.string() + " could not be read; moved to " +
                       aside.string() + " and starting with empty settings");
    }
}

bool UserDefaults::save() {
    if (replaceAtomically(path_, PropertyList(values_).encodeXML())) return true;
    SystemLog::log("[launch] Could not write settings to " + path_.string() + ": " +
                   std::strerror(errno));
    return false;
}

std::optional<PropertyList> UserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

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

bool UserDefaults::set(const std::string& key, PropertyList value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    return save();
}

bool UserDefaults::removeObject(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (values_.erase(key) == 0) return true;
    return save();
}
