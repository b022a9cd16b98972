/*
 * Tries out platforms before Qt sees them and sorts them into usable entries and reasons. choose()
 * takes its candidates from QT_QPA_PLATFORM, or from WAYLAND_DISPLAY and DISPLAY when that is
 * empty, and passes them one by one to problemOf(), which connects to the server, looks for the
 * plugin file or opens the framebuffer. One usable candidate is enough for the problems of the
 * others to be dropped. No state is kept between calls, and test connections are closed before the
 * answer is returned.
 */
#include "application/ui/DisplayProbe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QLibraryInfo>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace DisplayProbe {

namespace {

std::string variable(const char* name) {
    // An unset variable and an empty one both come back as empty text, so callers need only test
    // empty().
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A QT_QPA_PLATFORM entry's platform: "xcb" of "xcb:display=:1".
std::string_view platformOf(std::string_view entry) { return entry.substr(0, entry.find(':')); }

bool isWayland(std::string_view platform) { return platform.starts_with("wayland"); }

// The value of an option ("fb" of "linuxfb:fb=/dev/fb1:size=800x600").
std::optional<std::string> optionOf(std::string_view entry, std::string_view name) {
    // `from` stands on the colon before an option and `to` on the next colon or the end. In
    // "linuxfb:fb=/dev/fb1:size=800x600" the first pass has from 7 and to 19 and reads
    // "fb=/dev/fb1"; the second starts at 19.
    for (std::size_t from = entry.find(':'); from != std::string_view::npos;) {
        const auto to = std::min(entry.find(':', from + 1), entry.size());
        const auto option = entry.substr(from + 1, to - from - 1);
        // The '=' must follow the name at once, so a search for "fb" passes over an option such as
        // "fbx=1".
        if (option.starts_with(name) && option.substr(name.size()).starts_with('=')) {
            return std::string(option.substr(name.size() + 1));
        }
        from = to < entry.size() ? to : std::string_view::npos;
    }
    return std::nullopt;
}

bool hasPlugin(const std::string& folder, const QString& pattern) {
    return !QDir(QString::fromStdString(folder)).entryList({pattern}, QDir::Files).isEmpty();
}

// Why the platform named by `entry` cannot show the interface; nothing
// when it can, or when it needs no display server of ours to find out.
// Qt meets a platform it does not have, or one whose device is missing,
// with warnings of its own and an abort.
std::optional<std::string> problemOf(std::string_view entry, const std::string& platforms, bool chosen) {
    const auto platform = platformOf(entry);
    const std::string chosenAs = chosen ? "QT_QPA_PLATFORM=" + std::string(platform) + " " : "";
    if (platform == "xcb") {
        const auto display = variable("DISPLAY");
        if (display.empty()) return chosenAs + "needs DISPLAY, which is unset";
        return xProblem(display);
    }
    if (isWayland(platform)) {
        const auto display = variable("WAYLAND_DISPLAY");
        if (display.empty()) return chosenAs + "needs WAYLAND_DISPLAY, which is unset";
        // The compositor is asked before the plugin is looked for, which is what lets the message
        // below say that the display answers.
        if (const auto problem = waylandProblem(display)) return problem;
        if (!hasPlugin(platforms, QStringLiteral("libqwayland-*.so"))) {
            return "WAYLAND_DISPLAY=" + display +
                   " answers, but Qt's Wayland platform is not installed (qt6-wayland)";
        }
        return std::nullopt;
    }
    const auto name = QString::fromUtf8(platform.data(), static_cast<qsizetype>(platform.size()));
    // Any other name is checked by its plugin file alone: "offscreen" needs libqoffscreen.so in
    // the folder.
    if (!hasPlugin(platforms, QStringLiteral("libq%1.so").arg(name))) {
        return chosenAs + "names no platform installed in " + platforms;
    }
    if (platform == "linuxfb") {
        const auto device = optionOf(entry, "fb").value_or("/dev/fb0");
        // Opened only to learn whether it can be, for reading and writing, and closed again at
        // once.
        const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return chosenAs + "needs a framebuffer, and " + device + " cannot be opened: " + std::strerror(errno);
        }
        close(fd);
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

}  // namespace

std::optional<std::string> xProblem(const std::string& display) {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(display.c_str(), &screen);
    std::optional<std::string> problem;
    // xcb_connect returns a connection object even when it fails, so failure shows only here, and
    // the object goes to xcb_disconnect whatever the outcome.
    switch (xcb_connection_has_error(connection)) {
        case 0:
            // The screen number comes from the display name: ":1.2" asks for screen 2, which a
            // server with a single screen does not have, since 2 >= 1.
            if (screen < 0 || screen >= xcb_setup_roots_length(xcb_get_setup(connection))) {
                problem = "the X server at DISPLAY=" + display + " has no screen " + std::to_string(screen);
            }
            break;
        case XCB_CONN_CLOSED_PARSE_ERR:
            problem = "DISPLAY=" + display + " names no X display";
            break;
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            problem = "the X server at DISPLAY=" + display + " has no screen " +
                      display.substr(display.rfind('.') + 1);
            break;
        default:  // no server there, or one that refused this program
            problem = "no X server can be reached at DISPLAY=" + display;
            break;
    }
    xcb_disconnect(connection);
    return problem;
}

std::optional<std::string> waylandProblem(const std::string& display) {
    const std::string unreachable = "no Wayland compositor can be reached at WAYLAND_DISPLAY=" + display;
    std::string path = display;
    if (!display.starts_with('/')) {
        const auto runtime = variable("XDG_RUNTIME_DIR");
        if (runtime.empty()) return unreachable + " (XDG_RUNTIME_DIR is unset)";
        path = runtime + "/" + display;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps one byte for the ending zero: with the 108 bytes of sun_path on Linux, the
    // longest path taken has 107. The copy below writes no terminator and relies on the zeroed
    // address.
    if (path.size() >= sizeof(address.sun_path)) return unreachable + " (" + path + ": the path is too long)";
    path.copy(address.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unreachable + " (" + std::strerror(errno) + ")";
    // Only the connection is tried and no Wayland message is sent, so whatever listens on that
    // socket counts as an answer.
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    // Kept before close(), which may overwrite errno.
    const int error = errno;
    close(fd);
    if (!connected) return unreachable + " (" + path + ": " + std::strerror(error) + ")";
    return std::nullopt;
}

std::string platformsFolder() {
    return (QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms")).toStdString();
}

Choice choose() { return choose(platformsFolder()); }

Choice choose(const std::string& platforms) {
    std::vector<std::string> candidates;
    const auto chosen = variable("QT_QPA_PLATFORM");
    if (!chosen.empty()) {
        // Empty entries are skipped. "wayland;;xcb" gives "wayland" (0 to 7), nothing at 8, then
        // "xcb" (9 to 12), and from = 13 ends the loop.
        for (std::size_t from = 0; from <= chosen.size();) {
            const auto to = std::min(chosen.find(';', from), chosen.size());
            if (to > from) candidates.push_back(chosen.substr(from, to - from));
            from = to + 1;
        }
    } else {
        if (variable("DISPLAY").empty() && variable("WAYLAND_DISPLAY").empty()) {
            return {"", "DISPLAY and WAYLAND_DISPLAY are unset"};
        }
        // Qt's own preference on a desktop that offers both.
        if (!variable("WAYLAND_DISPLAY").empty()) candidates.emplace_back("wayland");
        if (!variable("DISPLAY").empty()) candidates.emplace_back("xcb");
    }
    std::vector<std::string> usable;
    std::vector<std::string> problems;
    for (const auto& candidate : candidates) {
        if (auto problem = problemOf(candidate, platforms, !chosen.empty())) {
            problems.push_back(std::move(*problem));
        } else {
            usable.push_back(candidate);
        }
    }
    // Entries are kept whole and in their order, so options such as "linuxfb:fb=/dev/fb1" still
    // reach Qt.
    if (!usable.empty()) return {joined(usable, ";"), ""};
    return {"", joined(problems, "; ")};
}

}  // namespace DisplayProbe
