// The colours an XEmbed tray gives its icons, read from a tray manager of
// the test's own on an X server of its own.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QTest>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "application/ui/DisplayProbe.h"
#include "application/ui/TrayColors.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreeDisplay.h"

namespace {

// The 0 asks the server to create the name if no client has interned it yet, so a fresh server
// yields a usable atom too. A missing reply gives XCB_ATOM_NONE. The reply is the caller's to
// free, and freeing null is harmless.
xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return found;
}

// Owns the tray selection of screen 0 with a window of its own, as a tray
// manager does, and sets (or not) its colours there.
class TrayManager {
public:
    explicit TrayManager(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        // The window is never mapped. It exists to own the selection and to carry the colour
        // property, so it must be created before the selection is claimed for it.
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(connection_, window_, atom(connection_, "_NET_SYSTEM_TRAY_S0"), XCB_CURRENT_TIME);
        roundTrip();
    }
    // Closing the connection makes the server destroy the window and drop its selection, which is
    // how the test lets the tray go away.
    ~TrayManager() { xcb_disconnect(connection_); }
    TrayManager(const TrayManager&) = delete;
    TrayManager& operator=(const TrayManager&) = delete;

    // Replace mode discards the earlier list whole, so setting two values after three leaves two
    // and no old third one. The type is a parameter so that a list of the right length can be
    // stored under the wrong type.
    void setColors(const std::vector<std::uint32_t>& values, xcb_atom_t type = XCB_ATOM_CARDINAL) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom(connection_, "_NET_SYSTEM_TRAY_COLORS"),
                            type, 32, static_cast<std::uint32_t>(values.size()), values.data());
        roundTrip();
    }

private:
    // xcb buffers requests, and waiting for any reply flushes them. The server handles one
    // connection's requests in order, so once this reply is back the requests before it have taken
    // effect and a reader on another connection sees them.
    void roundTrip() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    xcb_connection_t* connection_;
    xcb_window_t window_ = 0;
};

TEST(TrayColors, TheTrayManagersForegroundWhereItSetsOne) {
    const std::string xvfb = "/usr/bin/Xvfb";
    if (access(xvfb.c_str(), X_OK) != 0) GTEST_SKIP() << xvfb << " is not installed (scripts/setup installs it)";
    const auto display = freeDisplay();
    // With -noreset the server keeps running unchanged when its last client disconnects, as can
    // happen between one probe and the next.
    ChildProcess server(xvfb, {display, "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    // Waits up to about ten seconds, 1000 rounds of 10 ms, and stops as soon as the display
    // answers.
    for (int i = 0; i < 1000 && DisplayProbe::xProblem(display); ++i) QTest::qWait(10);
    ASSERT_EQ(DisplayProbe::xProblem(display), std::nullopt);

    EXPECT_EQ(TrayColors::foreground(display), std::nullopt) << "no tray";
    {
        // This block bounds the manager's life: the check after it needs the connection closed.
        TrayManager tray(display);
        EXPECT_EQ(TrayColors::foreground(display), std::nullopt) << "a tray that sets no colours";
        // Foreground, error, warning, success; 0 to 65535 each.
        tray.setColors({0xEEEE, 0xEEEE, 0xECEC, 0xFFFF, 0, 0, 0xFFFF, 0xFFFF, 0, 0, 0xFFFF, 0});
        // Each 16-bit channel comes back as 8 bits, 0xEEEE as 0xEE and 0xECEC as 0xEC, and the
        // nine values after the first three do not affect the result.
        EXPECT_EQ(TrayColors::foreground(display), QColor(0xEE, 0xEE, 0xEC));
        tray.setColors({0x1919, 0x3131, 0x4949});
        EXPECT_EQ(TrayColors::foreground(display), QColor(0x19, 0x31, 0x49)) << "the foreground alone";
        tray.setColors({0x1919, 0x3131});
        EXPECT_EQ(TrayColors::foreground(display), std::nullopt) << "too short";
        tray.setColors({0x1919, 0x3131, 0x4949}, XCB_ATOM_INTEGER);
        EXPECT_EQ(TrayColors::foreground(display), std::nullopt) << "not cardinals";
    }
    EXPECT_EQ(TrayColors::foreground(display), std::nullopt) << "the tray went away";
    EXPECT_EQ(TrayColors::foreground(freeDisplay() + "9"), std::nullopt) << "no X server";
}

}  // namespace
