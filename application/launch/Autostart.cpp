#include "application/launch/Autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string_view>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"

namespace Autostart {

namespace {

// An autostart entry is a few lines; anything far larger is not one.
constexpr std::size_t kEntryLimit = 64 * 1024;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Whether the entry's [Desktop Entry] group switches it off.
bool switchesItselfOff(const std::string& entry) {
    std::istringstream lines(entry);
    bool inMainGroup = false;
    for (std::string line; std::getline(lines, line);) {
        const auto text = trimmed(line);
        if (text.starts_with('[')) {
            inMainGroup = text == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        const auto key = trimmed(text.substr(0, equals));
        const auto value = trimmed(text.substr(equals + 1));
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return true;
    }
    return false;
}

std::optional<std::string> failed(bool enabled, const std::string& why) {
    const std::string line =
        std::string("Start at Login could not be turned ") + (enabled ? "on" : "off") + ": " + why;
    SystemLog::log("[autostart] " + line);
    return line;
}

}  // namespace

std::filesystem::path entryPath() { return Paths::configuration() / "autostart" / kEntryName; }

bool isEnabled() {
    const auto path = entryPath();
    try {
        return !switchesItselfOff(FileContents::read(path, {.limit = kEntryLimit, .regularFileOnly = true}));
    } catch (const FileContents::Error&) {
        // An entry that is there but cannot be read is still the desktop's
        // to start, as far as the program can tell.
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    }
}

std::optional<std::string> setEnabled(bool enabled, const std::filesystem::path& executable) {
    const auto path = entryPath();
    if (enabled) {
        if (isEnabled()) return std::nullopt;
        if (executable.empty()) return failed(true, "the program's own location is unknown");
        if (const int error = FileContents::replaceAtomically(path, entryText(executable)); error != 0) {
            return failed(true, "cannot write " + path.string() + ": " + std::strerror(error));
        }
        SystemLog::log("[autostart] Start at Login is on: " + path.string() + " starts " + executable.string());
        return std::nullopt;
    }
    // unlink, not remove: a folder of that name is not the entry.
    if (unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return failed(false, "cannot remove " + path.string() + ": " + std::strerror(errno));
    }
    SystemLog::log("[autostart] Start at Login is off: " + path.string() + " is removed");
    return std::nullopt;
}

std::string entryText(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Vantrel\n"
           "Comment=Starts Vantrel when you log in (its panel's \"Start at Login\")\n"
           "Exec=" + execValue(executable) + "\n"
           "Icon=app.qoval.vantrel\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::string execValue(const std::filesystem::path& executable) {
    const std::string path = executable.string();
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string value;
    if (path.find_first_of(reserved) == std::string::npos) {
        value = path;
    } else {
        // Inside the quotes ", `, $ and \ take a backslash.
        value = "\"";
        for (const char c : path) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') value += '\\';
            value += c;
        }
        value += '"';
    }
    // A % starts a field code, so a path's own is written twice. The value
    // is a string, in which a backslash is written twice, and a line break
    // as \n.
    std::string escaped;
    for (const char c : value) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '\n') escaped += "\\n";
        else if (c == '%') escaped += "%%";
        else escaped += c;
    }
    return escaped;
}

}  // namespace Autostart
