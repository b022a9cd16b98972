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

// A key=value line of an entry, split; none for a line that is not one.
std::optional<std::pair<std::string_view, std::string_view>> keyValue(std::string_view text) {
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    return std::pair{trimmed(text.substr(0, equals)), trimmed(text.substr(equals + 1))};
}

bool switchesOff(std::string_view key, std::string_view value) {
    return (key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false");
}

// Calls `line` with each line of the entry and whether it is in the
// [Desktop Entry] group.
template <class Line>
void eachLine(const std::string& entry, Line line) {
    std::istringstream lines(entry);
    bool inMainGroup = false;
    for (std::string text; std::getline(lines, text);) {
        const auto trimmedText = trimmed(text);
        if (trimmedText.starts_with('[')) inMainGroup = trimmedText == "[Desktop Entry]";
        line(text, inMainGroup && !trimmedText.starts_with('['));
    }
}

enum class Found {
    nothing,
    /// The desktop starts it at login.
    on,
    /// It would start something, but switches itself off.
    switchedOff,
    /// Nothing would start from it: it cannot be read (a link to nowhere, a
    /// file the person may not read), is empty or has no command line.
    startsNothing,
};

struct Entry {
    Found found = Found::nothing;
    std::string text;
};

Entry readEntry(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (!std::filesystem::exists(status)) return {};
    // A folder of that name is in the entry's way: it is there, as far as
    // the program can tell, and cannot be replaced or removed.
    if (std::filesystem::is_directory(status)) return {Found::on, {}};
    Entry entry;
    try {
        entry.text = FileContents::read(path, {.limit = kEntryLimit, .regularFileOnly = true});
    } catch (const FileContents::Error&) {
        return {Found::startsNothing, {}};
    }
    bool starts = false;
    bool off = false;
    eachLine(entry.text, [&](std::string_view line, bool inMainGroup) {
        const auto pair = keyValue(trimmed(line));
        if (!inMainGroup || !pair) return;
        if (pair->first == "Exec" && !pair->second.empty()) starts = true;
        if (switchesOff(pair->first, pair->second)) off = true;
    });
    entry.found = !starts ? Found::startsNothing : off ? Found::switchedOff : Found::on;
    return entry;
}

// The person's entry without the lines that switch it off.
std::string switchedOn(const std::string& entry) {
    std::string kept;
    eachLine(entry, [&](std::string_view line, bool inMainGroup) {
        const auto pair = keyValue(trimmed(line));
        if (inMainGroup && pair && switchesOff(pair->first, pair->second)) return;
        kept.append(line).push_back('\n');
    });
    return kept;
}

// `text` as a desktop entry's string value: a backslash written twice, a
// line break as \n.
std::string asString(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '\n') escaped += "\\n";
        else escaped += c;
    }
    return escaped;
}

std::optional<std::string> failed(bool enabled, const std::string& why) {
    const std::string line =
        std::string("Start at Login could not be turned ") + (enabled ? "on" : "off") + ": " + why;
    SystemLog::log("[autostart] " + line);
    return line;
}

}  // namespace

std::filesystem::path entryPath() { return Paths::configuration() / "autostart" / kEntryName; }

bool isEnabled() { return readEntry(entryPath()).found == Found::on; }

std::optional<std::string> setEnabled(bool enabled, const std::filesystem::path& executable) {
    const auto path = entryPath();
    if (enabled) {
        const auto entry = readEntry(path);
        if (entry.found == Found::on) return std::nullopt;
        // The person's own entry, switched off, keeps its command line; it
        // is written in place of a link to it, never through the link.
        const bool theirs = entry.found == Found::switchedOff;
        if (!theirs && executable.empty()) return failed(true, "the program's own location is unknown");
        const auto text = theirs ? switchedOn(entry.text) : entryText(executable);
        if (const int error = FileContents::replaceAtomically(path, text); error != 0) {
            return failed(true, "cannot write " + path.string() + ": " + std::strerror(error));
        }
        SystemLog::log("[autostart] Start at Login is on: " + path.string() +
                       (theirs ? " no longer switches itself off" : " starts " + executable.string()));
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
           // A program removed since is not started.
           "TryExec=" + asString(executable.string()) + "\n"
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
    // A % starts a field code, so a path's own is written twice; the value
    // is then a string.
    std::string fieldCodesEscaped;
    for (const char c : value) {
        if (c == '%') fieldCodesEscaped += '%';
        fieldCodesEscaped += c;
    }
    return asString(fieldCodesEscaped);
}

}  // namespace Autostart
