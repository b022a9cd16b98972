/*
 * Reads a tray's foreground colour straight from the X server, over a connection opened for each
 * call and closed on return. The steps depend on each other: the screen number names the tray's
 * selection, the selection's owner is the tray's window, and that window carries the colours. Any
 * step that finds nothing ends the search with no colour.
 */
#include "application/ui/TrayColors.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace TrayColors {

namespace {

// XCB allocates replies with malloc and leaves them to the caller, hence free as the deleter.
template <class Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// The 1 asks only for an atom that exists already, so a lookup creates none on the server. An
// unknown name and a failed request both give XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
    const Owned<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection,
                              xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data()),
                              nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

std::optional<QColor> foreground(const std::string& display) {
    int screen = 0;
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(display.c_str(), &screen), &xcb_disconnect);
    // xcb_connect returns an object even when it fails, so failure shows only here, and that
    // object still has to be disconnected.
    if (xcb_connection_has_error(connection.get())) return std::nullopt;
    const xcb_atom_t selection = atom(connection.get(), "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
    const xcb_atom_t colors = atom(connection.get(), "_NET_SYSTEM_TRAY_COLORS");
    if (selection == XCB_ATOM_NONE || colors == XCB_ATOM_NONE) return std::nullopt;
    const Owned<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection.get(), xcb_get_selection_owner(connection.get(), selection), nullptr),
        &std::free);
    if (!owner || owner->owner == XCB_WINDOW_NONE) return std::nullopt;
    const Owned<xcb_get_property_reply_t> property(
        xcb_get_property_reply(connection.get(),
                               xcb_get_property(connection.get(), 0, owner->owner, colors, XCB_ATOM_CARDINAL, 0, 12),
                               nullptr),
        &std::free);
    // Three 32-bit values are needed, 12 bytes. A property that is missing or of another type
    // comes back with no value and stops here too.
    if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 3 * 4) {
        return std::nullopt;
    }
    std::uint32_t rgb[3];
    std::memcpy(rgb, xcb_get_property_value(property.get()), sizeof(rgb));
    // Scales 16 bits to 8: 65535 / 257 is 255 and 32768 / 257 is 127. Larger values are capped
    // first, so a channel never passes 255.
    const auto channel = [](std::uint32_t value) { return static_cast<int>(std::min<std::uint32_t>(value, 65535) / 257); };
    return QColor(channel(rgb[0]), channel(rgb[1]), channel(rgb[2]));
}

std::optional<QColor> foregroundHere() {
    // DISPLAY may be set in a Wayland session as well, so the Qt platform is what decides.
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) return std::nullopt;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::nullopt;
    return foreground(display);
}

}  // namespace TrayColors
