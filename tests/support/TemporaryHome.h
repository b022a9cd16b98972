/*
 * Every change to the environment goes through set(), which notes what was there before, so the
 * destructor can undo it all before deleting the folder. The environment belongs to the whole
 * process, so objects with overlapping lifetimes must be destroyed in reverse order.
 */
#pragma once
// A fresh home folder for one test: HOME and the XDG folders point into a
// new temporary folder, which is removed (and the environment restored)
// when the test ends.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

class TemporaryHome {
public:
    TemporaryHome() {
        // mkdtemp writes the chosen name over the X's, so it needs a modifiable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        set("HOME", root_);
        set("XDG_DATA_HOME", root_ / "data");
        set("XDG_CONFIG_HOME", root_ / "config");
        set("XDG_STATE_HOME", root_ / "state");
    }
    ~TemporaryHome() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        std::error_code ec;
        // Gives back the owner's access to the root in case a test took it away; the error codes
        // keep the destructor from throwing.
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root_, ec);
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data() const { return root_ / "data"; }
    std::filesystem::path config() const { return root_ / "config"; }

    void set(const std::string& name, const std::filesystem::path& value) {
        // Only the first call for a name saves; a second would record the test's own value. An
        // empty optional means the variable was unset.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};
